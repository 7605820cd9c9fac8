#pragma once

// The system message of every request of a run, rebuilt from disk and live state each
// time, and the quiet answer of an unattended run.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvelith_agent/clock.hpp"
#include "korvelith_agent/memory.hpp"
#include "korvelith_agent/organizer.hpp"
#include "korvelith_agent/run.hpp"
#include "korvelith_agent/run/skills.hpp"

namespace korvelith_agent::prompt {

// The whole answer of an unattended run that has nothing to report.
inline constexpr std::string_view NO_REPLY = "NO_REPLY";
inline constexpr unsigned kHeartbeatProposalLimit = 3;
inline constexpr size_t kUserFileLimit = 4096;
inline constexpr size_t kMemoryFileLimit = 12288;
inline constexpr size_t kListLines = 20;

// What a prompt shows of the memory store, read once: the text that decides whether a
// request counts as exposed to outside content is the text that request carries.
struct MemorySnapshot {
  std::string persona{memory::kDefaultPersona};  // the default when the file is missing or blank
  std::string user;
  std::string core;
  std::optional<std::string> yesterday;  // the daily notes
  std::optional<std::string> today;

  static MemorySnapshot read(const memory::MemoryStore& store, const clock::LocalTime& now);
  // Holds more than the seeds: text saved from whatever the assistant read.
  bool beyond_seeds() const;
};

struct PromptInputs {
  run::Origin origin;
  MemorySnapshot memory;
  std::vector<skills::Skill> skills;
  std::vector<std::filesystem::path> roots;
  clock::LocalTime now;
  std::vector<organizer::Item> items;
  bool memory_rules = false;  // tools are offered
  bool can_write = true;      // the run may use tools that act
};

std::string build_system_prompt(const PromptInputs& inputs);

// A memory file's block, cut at `limit` bytes (on a character boundary) with a note.
std::string bounded(std::string_view text, size_t limit, std::string_view file_name);

std::string time_and_roots(const clock::LocalTime& now, const std::vector<std::filesystem::path>& roots);

bool is_no_reply(std::string_view text);

}  // namespace korvelith_agent::prompt
