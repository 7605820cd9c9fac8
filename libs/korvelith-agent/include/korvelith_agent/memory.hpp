#pragma once

#include <korvelith_core/atomic_file.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "korvelith_agent/util.hpp"

namespace korvelith_agent::memory {

// The temporary sibling through which `atomic_write` writes `target`: its extension
// replaced by "md.tmp" (a name without one gets ".md.tmp" appended).
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

// Replaces `target` as a whole: readers see the old content or the new, never a mix.
// A new file is owner-only; a replaced one keeps its mode. The folder must exist.
std::expected<void, util::IoError> atomic_write(
    const std::filesystem::path& target, std::string_view content,
    korvelith_core::atomic_file::Mode mode = korvelith_core::atomic_file::Mode::PrivateNew);

// The persona used while `persona.md` is missing, unreadable or blank.
extern const std::string_view kDefaultPersona;
// What `seed` writes into `MEMORY.md` and `USER.md`.
extern const std::string_view kSeedMemory;
extern const std::string_view kSeedUser;

// The assistant's Markdown memory: `persona.md`, `USER.md`, `MEMORY.md` and the daily
// notes `memory/%Y-%m-%d.md`, all in one folder. Reads never fail: what cannot be read
// reads as nothing.
class MemoryStore {
 public:
  explicit MemoryStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  const std::filesystem::path& dir() const { return dir_; }

  std::string read_persona() const;
  std::string read_user() const;
  std::string read_core() const;
  std::optional<std::string> read_daily(std::chrono::year_month_day date) const;
  std::filesystem::path daily_path(std::chrono::year_month_day date) const;

  // Writes the starting files that do not exist yet.
  std::expected<void, util::IoError> seed() const;

 private:
  std::filesystem::path dir_;
};

}  // namespace korvelith_agent::memory
