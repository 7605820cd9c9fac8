#pragma once

// The parsers that read outside files in a process of their own (PDF, legacy workbooks):
// the file's bytes go to the helper's standard input, its text comes back on its standard
// output, and whatever the parser does to itself stays in that process.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvelith_agent::tools::extract::helper {

struct Run {
  std::string spawn_error;   // the helper could not be started
  std::string out;           // at most `keep` bytes of its output
  bool cut_short = false;    // more than `keep` bytes came: it was stopped there
  bool timed_out = false;    // it ran past the wall-clock limit and was killed
  bool signalled = false;    // it died by a signal (a crash, or a limit it hit)
  std::optional<int> code;   // its exit status, when it exited
};

// Runs `program max_text_bytes` with `input` on its standard input, reading back at most
// max_text_bytes + 1 bytes (one past the limit shows the text was cut).
Run run(const std::filesystem::path& program, std::string_view input, std::uint64_t max_text_bytes);

}  // namespace korvelith_agent::tools::extract::helper
