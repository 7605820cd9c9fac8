/*
 * Reads a memory directory and sets it up for first use: three files at its top and dated notes
 * under memory/. The readers turn a missing file into a fallback, which is the default persona,
 * empty text or, for a daily note, no value; seed() reports its errors instead. It makes the
 * directories before it writes into them and leaves existing files alone, so running it again
 * keeps edits.
 */
#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "korvelith_agent/memory.hpp"

namespace korvelith_agent::memory {

namespace fs = std::filesystem;

const std::string_view kDefaultPersona =
    "# Persona\n\nYou are the owner's personal assistant, running on their own machine.\n\n"
    "- Be direct and brief. Lead with the answer.\n"
    "- Say what you did and what you found; never invent what you didn't check.\n"
    "- Use your tools to look before you answer questions about files, mail or the web.\n"
    "- Remember what matters: when the owner states a preference, a fact about\n"
    "  themselves, or a decision, save it with `remember`.\n"
    "- When something needs the owner's go-ahead, ask once, plainly.\n";

const std::string_view kSeedMemory = "# Memory\n\nDurable facts and decisions, one per line.\n";
const std::string_view kSeedUser = "# Owner\n\nWhat the assistant knows about the owner.\n";

namespace {

// Only ASCII white space counts as blank; an empty string is blank too.
bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

std::expected<void, util::IoError> write_new(const fs::path& path, std::string_view text) {
  std::error_code ec;
  if (fs::exists(path, ec)) return {};
  return atomic_write(path, text);
}

}  // namespace

std::string MemoryStore::read_persona() const {
  auto text = util::read_utf8_file(dir_ / "persona.md");
  // The default only replaces the returned text; a blank persona.md stays as it is on disk.
  if (!text || blank(*text)) return std::string(kDefaultPersona);
  return *text;
}

std::string MemoryStore::read_user() const { return util::read_utf8_file(dir_ / "USER.md").value_or(""); }

std::string MemoryStore::read_core() const { return util::read_utf8_file(dir_ / "MEMORY.md").value_or(""); }

fs::path MemoryStore::daily_path(std::chrono::year_month_day date) const {
  // 5 March 2024 gives memory/2024-03-05.md.
  return dir_ / "memory" /
         fmt::format("{:04}-{:02}-{:02}.md", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

std::optional<std::string> MemoryStore::read_daily(std::chrono::year_month_day date) const {
  return util::read_utf8_file(daily_path(date));
}

std::expected<void, util::IoError> MemoryStore::seed() const {
  std::error_code ec;
  fs::create_directories(dir_ / "memory", ec);
  if (ec) return std::unexpected(util::IoError{ec, ec.message()});
  // Stops at the first failure; files written before it stay and are skipped by the next run.
  if (auto r = write_new(dir_ / "persona.md", kDefaultPersona); !r) return r;
  if (auto r = write_new(dir_ / "MEMORY.md", kSeedMemory); !r) return r;
  return write_new(dir_ / "USER.md", kSeedUser);
}

}  // namespace korvelith_agent::memory
