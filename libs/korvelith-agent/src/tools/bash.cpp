#include "korvelith_agent/tools/bash.hpp"

#include <signal.h>

#include <cerrno>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <vector>

#include <korvelith_core/leash.hpp>
#include <korvelith_core/sidecar.hpp>
#include <korvelith_core/utf8.hpp>


namespace korvelith_agent::tools::bash {

namespace asio = boost::asio;
namespace process = korvelith_core::process;
using korvelith_core::CancelToken;
using korvelith_core::rt::Task;
using Clock = std::chrono::steady_clock;

korvelith_core::json::OrderedJson BashResult::to_json() const {
  korvelith_core::json::OrderedJson j = korvelith_core::json::OrderedJson::object();
  j["stdout"] = stdout_text;
  j["stderr"] = stderr_text;
  j["exit_code"] = exit_code ? korvelith_core::json::OrderedJson(*exit_code) : korvelith_core::json::OrderedJson();
  j["timed_out"] = timed_out;
  j["truncated_stdout"] = truncated_stdout;
  j["truncated_stderr"] = truncated_stderr;
  j["duration_ms"] = duration_ms;
  return j;
}

namespace {

Task<size_t> read_some(asio::posix::stream_descriptor& sd, std::vector<char>& buf) {
  boost::system::error_code ec;
  const size_t n = co_await sd.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
  co_return ec ? 0 : n;
}

Task<void> capture(int fd, std::shared_ptr<Capture> kept, size_t cap, CancelToken stop, korvelith_core::Channel<char> done) {
  struct Close {
    korvelith_core::Channel<char> done;
    ~Close() { done.close(); }
  } close{done};
  asio::posix::stream_descriptor sd(co_await asio::this_coro::executor, fd);
  std::vector<char> buf(kReadBytes);
  for (;;) {
    auto piece = korvelith_core::until_cancelled(stop, read_some(sd, buf));
    auto n = co_await std::move(piece);
    if (!n || *n == 0) break;
    std::lock_guard lock(kept->mu);
    const size_t room = cap - std::min(cap, kept->bytes.size());
    if (*n > room) kept->truncated = true;
    kept->bytes.append(buf.data(), std::min(*n, room));
  }
  co_return;
}

// Ties the shell's group to the app's life through the watchdog, and kills the group if
// the run is abandoned while the shell is unreaped (its group id cannot be taken by
// another process before that).
struct GroupGuard {
  std::optional<pid_t> pgid;
  explicit GroupGuard(pid_t group) : pgid(group) { korvelith_core::leash::watch_group(group); }
  GroupGuard(const GroupGuard&) = delete;
  GroupGuard& operator=(const GroupGuard&) = delete;
  // Once the shell is reaped its id may be handed to someone else: the group is neither
  // killed nor watched any more.
  void release() {
    if (pgid) korvelith_core::leash::forget_group(*pgid);
    pgid.reset();
  }
  ~GroupGuard() {
    if (!pgid) return;
    (void)process::kill_group(*pgid, SIGKILL);
    korvelith_core::leash::forget_group(*pgid);
  }
};

}  // namespace

std::pair<CaptureTask, std::shared_ptr<Capture>> spawn_capped(process::Fd pipe, size_t cap) {
  CaptureTask task;
  auto kept = std::make_shared<Capture>();
  korvelith_core::rt::spawn("shell output", capture(pipe.release(), kept, cap, task.stop, task.done));
  return {std::move(task), std::move(kept)};
}

Task<std::pair<std::string, bool>> drain(CaptureTask task, std::shared_ptr<Capture> capture) {
  auto ended = korvelith_core::within(kDrainWait, task.done.recv());
  if (!co_await std::move(ended)) {
    task.stop.cancel();
    auto stopped = task.done.recv();
    (void)co_await std::move(stopped);
  }
  std::lock_guard lock(capture->mu);
  co_return std::pair{std::exchange(capture->bytes, {}), capture->truncated};
}

Task<std::expected<BashResult, Error>> run_bash(std::string command, std::string cwd,
                                               std::optional<std::chrono::milliseconds> timeout, CancelToken stop) {
  if (korvelith_core::utf8::trim_space(command).empty()) co_return std::unexpected(Error::command_empty());
  if (cwd.empty()) co_return std::unexpected(Error::cwd_missing());
  std::error_code ec;
  const auto folder = std::filesystem::canonical(cwd, ec);
  if (ec || !std::filesystem::is_directory(folder, ec)) co_return std::unexpected(Error::bad_cwd(cwd));
  const auto limit = std::min(timeout.value_or(kDefaultTimeout), kMaxTimeout);

  process::Command cmd("/bin/sh");
  cmd.args({"-c", command})
      .current_dir(folder)
      .std_in(process::Stdio::Null)
      .std_out(process::Stdio::Piped)
      .std_err(process::Stdio::Piped)
      .new_session(true)
      .kill_on_drop(true);
  // The shell is tied to the app only once the watchdog is told of its group: have one
  // running first, so that is a single line through a pipe.
  korvelith_core::leash::ready();
  // A stop that came while the folder was checked: nothing of the command may run.
  if (stop.is_cancelled()) co_return std::unexpected(Error::cancelled());
  auto spawned = [&] {
    auto guard = korvelith_core::sidecar::spawn_guard();
    return process::Child::spawn(cmd);
  }();
  if (!spawned) co_return std::unexpected(Error::spawn_failed(spawned.error()));
  process::Child child = std::move(*spawned);
  // Its own group, so that a time-out can kill everything it started; the watchdog kills
  // that group too if the app dies first.
  GroupGuard group(child.pid());
  auto [out_task, out] = spawn_capped(child.take_stdout(), kCaptureBytes);
  auto [err_task, err] = spawn_capped(child.take_stderr(), kCaptureBytes);
  const auto started = Clock::now();

  BashResult result;
  auto waited = korvelith_core::within(stop, limit, child.async_wait());
  auto status = co_await std::move(waited);
  if (!child.reaped()) {
    // Not reaped: the limit passed (the wait was cut short), or waiting itself failed.
    const bool cut = !status || (!*status && status->error().value() == ECANCELED);
    if (!cut) co_return std::unexpected(Error::wait_failed(status->error()));
    (void)process::kill_group(child.pid(), SIGKILL);
    (void)process::send_signal(child.pid(), SIGKILL);
    auto reaped = child.async_wait();
    (void)co_await std::move(reaped);
    result.timed_out = true;
  } else if (status && *status) {
    result.exit_code = (*status)->code();
  }
  // The shell is reaped: its pid, and so its group id, may now belong to someone else.
  group.release();

  auto drained_out = drain(std::move(out_task), out);
  auto [out_bytes, out_cut] = co_await std::move(drained_out);
  auto drained_err = drain(std::move(err_task), err);
  auto [err_bytes, err_cut] = co_await std::move(drained_err);
  result.stdout_text = korvelith_core::utf8::lossy(out_bytes);
  result.stderr_text = korvelith_core::utf8::lossy(err_bytes);
  result.truncated_stdout = out_cut;
  result.truncated_stderr = err_cut;
  result.duration_ms =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  // Stopped, not timed out: the caller asked for the end, and the group is gone.
  if (result.timed_out && stop.is_cancelled()) co_return std::unexpected(Error::cancelled());
  co_return result;
}

}  // namespace korvelith_agent::tools::bash
