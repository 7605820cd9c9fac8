#pragma once

// The pages' shell command: its errors as the page receives them, and the table of the
// runs each window's page has going, by which a page stops its own run (bash_cancel) and
// a page reset stops every run its window still had.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "korvelith_core/cancel.hpp"

namespace korvelith_lib {
class AppState;
}
namespace korvelith_lib::ipc {
class Dispatcher;
}

namespace korvelith_lib::bash {

// Commands longer than this many bytes are refused before they reach the shell tool.
inline constexpr std::size_t kMaxCommandBytes = 8192;

class Error {
 public:
  enum class Kind { Tool, CommandTooLarge, CwdOutsideRoots, BadRunId, RunIdInUse, Cancelled };

  // The shell tool refused or failed; shown as the tool's own text.
  static Error tool(std::string tool_error_text) { return Error(Kind::Tool, std::move(tool_error_text)); }
  static Error command_too_large() { return Error(Kind::CommandTooLarge, {}); }
  // The working folder is not inside a granted folder; carries the grant refusal's text.
  static Error cwd_outside_roots(std::string grant_error_text) {
    return Error(Kind::CwdOutsideRoots, std::move(grant_error_text));
  }
  static Error bad_run_id() { return Error(Kind::BadRunId, {}); }
  static Error run_id_in_use() { return Error(Kind::RunIdInUse, {}); }
  // Stopped by its page (bash_cancel) or by the page going; the process group is gone.
  static Error cancelled() { return Error(Kind::Cancelled, {}); }

  Kind kind() const { return kind_; }
  std::string message() const;

 private:
  Error(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// A run id a page may give: 1 to 64 letters, digits, "-" or "_".
bool valid_run_id(std::string_view id);

// The runs going on, by window and run id. A run the page gave no id is still its
// window's, under an id no page can name. A stop can overtake its run: the page may stop a
// command it has just approved while the core still checks its folder, so a stop that finds
// no run is remembered and refuses the run when it comes, as does a page reset since the
// run's call began.
class BashRuns {
 public:
  // How many stops that found no run a window keeps; the oldest goes first. A page stops
  // one run at a time, so this only bounds a page that names runs it never starts.
  static constexpr std::size_t kEarlyStopsKept = 32;

  // Taken when a call begins, before its checks: a page reset after it refuses the run.
  std::uint64_t ticket(const std::string& window);
  // The id of the new run; RunIdInUse when the window has a run by that id already,
  // Cancelled when the run was stopped before it got here.
  std::expected<std::string, Error> add(const std::string& window, std::optional<std::string> id,
                                        korvelith_core::CancelToken stop, std::uint64_t ticket);
  void remove(const std::string& window, const std::string& id);
  // Stops the window's run by that id; false when it has none running (a run by that id
  // that comes later is refused).
  bool cancel(const std::string& window, const std::string& id);
  // Stops every run of the window: its page is loading again, or the window is gone.
  void cancel_window(std::string_view window);

 private:
  struct Window {
    std::map<std::string, korvelith_core::CancelToken, std::less<>> runs;
    std::deque<std::string> early_stops;  // ids stopped before their run was added
    std::uint64_t resets = 0;             // page resets so far
  };
  std::mutex mutex_;
  std::uint64_t next_ = 1;
  std::map<std::string, Window, std::less<>> windows_;
};

// Stops every shell run of the window (see BashRuns::cancel_window).
void cancel_bash_runs(AppState& app, std::string_view window);

// Installs bash_exec and bash_cancel.
void install_bash_commands(ipc::Dispatcher& dispatcher, AppState& app);

}  // namespace korvelith_lib::bash
