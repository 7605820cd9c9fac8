#pragma once

// The one shell runner: `/bin/sh -c` in a new session with both outputs captured up to a
// cap, under a time limit that stops the whole process group. The assistant's
// `bash_exec` tool and the app's `bash_exec` command both run through it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <korvelith_core/channel.hpp>
#include <korvelith_core/cancel.hpp>
#include <korvelith_core/json.hpp>
#include <korvelith_core/process.hpp>
#include <korvelith_core/runtime.hpp>

namespace korvelith_agent::tools::bash {

inline constexpr size_t kCaptureBytes = 262'144;
inline constexpr size_t kReadBytes = 8'192;
inline constexpr std::chrono::milliseconds kDefaultTimeout{30'000};
inline constexpr std::chrono::milliseconds kMaxTimeout{300'000};
inline constexpr std::chrono::seconds kDrainWait{2};

struct BashResult {
  std::string stdout_text;  // invalid UTF-8 replaced by U+FFFD
  std::string stderr_text;
  std::optional<int32_t> exit_code;  // a normal exit only; none for a signal or the time limit
  bool timed_out = false;
  bool truncated_stdout = false;
  bool truncated_stderr = false;
  uint64_t duration_ms = 0;  // from the spawn until both streams were collected

  // "stdout", "stderr", "exit_code", "timed_out", "truncated_stdout", "truncated_stderr",
  // "duration_ms", in this order.
  korvelith_core::json::OrderedJson to_json() const;
};

inline void to_json(korvelith_core::json::OrderedJson& j, const BashResult& r) { j = r.to_json(); }

class Error {
 public:
  enum class Kind { CommandEmpty, CwdMissing, BadCwd, SpawnFailed, Wait, Cancelled };
  static Error command_empty() { return {Kind::CommandEmpty, "command is empty"}; }
  static Error cwd_missing() { return {Kind::CwdMissing, "cwd is required"}; }
  static Error bad_cwd(std::string_view cwd) {
    return {Kind::BadCwd, "cwd does not exist or is not a directory: " + std::string(cwd)};
  }
  static Error spawn_failed(const std::error_code& ec) { return {Kind::SpawnFailed, "spawn failed: " + ec.message()}; }
  static Error wait_failed(const std::error_code& ec) { return {Kind::Wait, "io: " + ec.message()}; }
  static Error cancelled() { return {Kind::Cancelled, "cancelled"}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

 private:
  Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

// What a capture task has kept of one stream.
struct Capture {
  std::mutex mu;
  std::string bytes;
  bool truncated = false;
};

// A running capture task: it ends at the end of its stream, or when stopped.
struct CaptureTask {
  korvelith_core::CancelToken stop;
  korvelith_core::Channel<char> done{1};  // closed when the task has ended
};

// Starts reading `pipe` on the runtime in 8 KiB pieces, keeping at most `cap` bytes and
// reading on past the cap so the writer never blocks.
std::pair<CaptureTask, std::shared_ptr<Capture>> spawn_capped(korvelith_core::process::Fd pipe, size_t cap);

// Waits up to 2 s for the task to end (a process left in the background may hold the
// pipe), stops it if it has not, and takes the kept bytes and the truncation flag.
korvelith_core::rt::Task<std::pair<std::string, bool>> drain(CaptureTask task, std::shared_ptr<Capture> capture);

// Runs `command` (untrimmed) with `/bin/sh -c` in `cwd`, for at most `timeout` (absent:
// 30 s; capped at 300 s). A caller that abandons the run (drops the task) has the whole
// process group killed, not only the shell. Cancelling `stop` ends the run as the time
// limit does, the whole group killed, and the run answers Cancelled.
korvelith_core::rt::Task<std::expected<BashResult, Error>> run_bash(std::string command, std::string cwd,
                                                                   std::optional<std::chrono::milliseconds> timeout,
                                                                   korvelith_core::CancelToken stop = {});

}  // namespace korvelith_agent::tools::bash
