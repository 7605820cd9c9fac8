// The pages' shell command: the assistant's shell runner, behind the owner's folder grants,
// a size limit on the command line and the command's own time-out bounds. Each run is its
// window's: the page stops it by its id, a page reset stops it, and a stopped run kills
// the command's whole process group.

#include "korvelith_lib/workspace/bash.hpp"
#include <korvelith_core/utf8.hpp>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "korvelith_agent/tools/bash.hpp"
#include "korvelith_agent/tools/workspace.hpp"
#include "korvelith_lib/access/access.hpp"
#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"

namespace korvelith_lib::bash {

namespace rt = korvelith_core::rt;
namespace runner = korvelith_agent::tools::bash;

std::string Error::message() const {
  switch (kind_) {
    case Kind::Tool:
      return detail_;
    case Kind::CommandTooLarge:
      return "command too large";
    case Kind::CwdOutsideRoots:
      return "cwd is not inside a folder you have opened in Korvelith: " + detail_;
    case Kind::BadRunId:
      return "runId must be 1 to 64 letters, digits, \"-\" or \"_\"";
    case Kind::RunIdInUse:
      return "a shell command with this runId is already running";
    case Kind::Cancelled:
      return "bash_exec cancelled";
  }
  return detail_;
}

bool valid_run_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::uint64_t BashRuns::ticket(const std::string& window) {
  std::lock_guard lock(mutex_);
  return windows_[window].resets;
}

std::expected<std::string, Error> BashRuns::add(const std::string& window, std::optional<std::string> id,
                                                korvelith_core::CancelToken stop, std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  auto& w = windows_[window];
  if (w.resets != ticket) return std::unexpected(Error::cancelled());
  if (id) {
    if (auto early = std::find(w.early_stops.begin(), w.early_stops.end(), *id); early != w.early_stops.end()) {
      w.early_stops.erase(early);
      return std::unexpected(Error::cancelled());
    }
  }
  // "#" never passes valid_run_id: no page can name, or take, an anonymous run.
  std::string key = id ? std::move(*id) : "#" + std::to_string(next_++);
  if (!w.runs.emplace(key, std::move(stop)).second) return std::unexpected(Error::run_id_in_use());
  return key;
}

void BashRuns::remove(const std::string& window, const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  if (it != windows_.end()) it->second.runs.erase(id);
}

bool BashRuns::cancel(const std::string& window, const std::string& id) {
  korvelith_core::CancelToken stop;
  {
    std::lock_guard lock(mutex_);
    auto& w = windows_[window];
    auto run = w.runs.find(id);
    if (run == w.runs.end()) {
      if (std::find(w.early_stops.begin(), w.early_stops.end(), id) == w.early_stops.end()) {
        if (w.early_stops.size() == kEarlyStopsKept) w.early_stops.pop_front();
        w.early_stops.push_back(id);
      }
      return false;
    }
    stop = run->second;
  }
  // Outside the lock: the run, ending, takes the lock to leave the table.
  stop.cancel();
  return true;
}

void BashRuns::cancel_window(std::string_view window) {
  std::vector<korvelith_core::CancelToken> stops;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end()) it = windows_.emplace(std::string(window), Window{}).first;
    auto& w = it->second;
    ++w.resets;
    // The new page names its own runs; what the old one stopped early is settled by the reset.
    w.early_stops.clear();
    for (const auto& [id, stop] : w.runs) stops.push_back(stop);
  }
  for (const auto& stop : stops) stop.cancel();
}

void cancel_bash_runs(AppState& app, std::string_view window) {
  if (auto runs = app.state<BashRuns>()) runs->cancel_window(window);
}

namespace {

rt::Task<std::expected<runner::BashResult, Error>> bash_exec(ipc::Call& call, std::shared_ptr<access::AccessState> grants,
                                                            std::shared_ptr<BashRuns> runs, std::string command,
                                                            std::string cwd, std::optional<std::uint64_t> timeout_ms,
                                                            std::optional<std::string> run_id) {
  // A page reset from here on stops this run too, however long the checks below take.
  const auto ticket = runs->ticket(call.window);
  // Every refusal comes before anything starts, in this order.
  if (run_id && !valid_run_id(*run_id)) co_return std::unexpected(Error::bad_run_id());
  if (cwd.empty()) co_return std::unexpected(Error::tool(runner::Error::cwd_missing().message()));
  auto folder = grants->ensure_root(cwd);
  if (!folder) co_return std::unexpected(Error::cwd_outside_roots(folder.error().message()));
  if (korvelith_core::utf8::trim_space(command).empty())
    co_return std::unexpected(Error::tool(runner::Error::command_empty().message()));
  if (command.size() > kMaxCommandBytes) co_return std::unexpected(Error::command_too_large());
  std::error_code ec;
  if (!std::filesystem::is_directory(*folder, ec))
    co_return std::unexpected(Error::tool(runner::Error::bad_cwd(cwd).message()));
  const auto timeout = std::chrono::milliseconds(
      std::min<std::uint64_t>(timeout_ms.value_or(runner::kDefaultTimeout.count()), runner::kMaxTimeout.count()));
  korvelith_core::CancelToken stop;
  auto key = runs->add(call.window, std::move(run_id), stop, ticket);
  if (!key) co_return std::unexpected(std::move(key.error()));
  struct Forget {
    std::shared_ptr<BashRuns> runs;
    std::string window, key;
    ~Forget() { runs->remove(window, key); }
  } forget{runs, call.window, *key};
  auto run = runner::run_bash(std::move(command), folder->string(), timeout, stop);
  auto ran = co_await std::move(run);
  if (!ran && ran.error().kind() == runner::Error::Kind::Cancelled) co_return std::unexpected(Error::cancelled());
  if (!ran) co_return std::unexpected(Error::tool(ran.error().message()));
  co_return std::move(*ran);
}

bool bash_cancel(ipc::Call& call, std::shared_ptr<BashRuns> runs, std::string run_id) {
  // Only a name a page could have given: the runs it named none of are not its to stop.
  return valid_run_id(run_id) && runs->cancel(call.window, run_id);
}

}  // namespace

void install_bash_commands(ipc::Dispatcher& d, AppState&) {
  auto grants = ipc::state<access::AccessState>("access");
  auto runs = ipc::state<BashRuns>("runs");
  d.handle("bash_exec", bash_exec, grants, runs, ipc::arg<std::string>("command"), ipc::arg<std::string>("cwd"),
           ipc::opt<std::uint64_t>("timeoutMs"), ipc::opt<std::string>("runId"));
  d.handle("bash_cancel", bash_cancel, runs, ipc::arg<std::string>("runId"));
}

}  // namespace korvelith_lib::bash
