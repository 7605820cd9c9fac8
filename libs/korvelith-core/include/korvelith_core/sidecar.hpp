#pragma once

// Supervision of helper server processes ("sidecars"): the process-wide spawn lock and
// free-port probe, the per-manager start gate, the supervised spawn with its output
// forwarding and life record, the readiness wait, and background scheduling priority.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "korvelith_core/process.hpp"
#include "korvelith_core/runtime.hpp"

namespace korvelith_core::sidecar {

// ---------------------------------------------------------------------------------------
// Spawn lock and free ports

// A blocking reader-writer lock whose shared side is recursive: a shared request is
// granted at once while other shared holders are present, even with an exclusive request
// waiting. The supervised spawn takes the shared side a second time when it starts the
// watchdog; a writer-preferring lock would deadlock there.
class SpawnLock {
 public:
  void lock_shared();
  void unlock_shared();
  void lock();
  void unlock();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int readers_ = 0;
  int writers_waiting_ = 0;
  bool writer_ = false;
};

// Held shared around every child-process creation (sidecars, tool servers, shell
// commands), exclusively for the life of every free-port probe socket: no child is ever
// created while a probe socket is open, so none can inherit it or race for its port.
extern SpawnLock PROBE_VS_SPAWN;

using SpawnGuard = std::shared_lock<SpawnLock>;

// Blocks until the calling thread holds the shared side; drop the guard right after the
// creation call returns.
SpawnGuard spawn_guard();

// A TCP port on 127.0.0.1 that the OS reported free; errors "port probe: {}" and
// "port probe addr: {}".
std::expected<uint16_t, std::string> bind_ephemeral_port();

// One start of a manager's server at a time. Waiters are served in arrival order; a
// waiter whose task is cancelled gives up its place.
class SpawnGate {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : gate_(std::move(o.gate_)) {}
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    void release();

   private:
    friend class SpawnGate;
    struct Impl;
    explicit Guard(std::shared_ptr<Impl> gate) : gate_(std::move(gate)) {}
    std::shared_ptr<Impl> gate_;
  };

  SpawnGate();
  SpawnGate(const SpawnGate&) = delete;
  SpawnGate& operator=(const SpawnGate&) = delete;

  rt::Task<Guard> acquire();

 private:
  std::shared_ptr<Guard::Impl> impl_;
};

// ---------------------------------------------------------------------------------------
// Supervised processes

// The shared life record of one sidecar process.
class SidecarLife {
 public:
  static constexpr std::size_t kRingLines = 8;
  static constexpr std::size_t kLineChars = 300;

  static std::shared_ptr<SidecarLife> create();

  // Keeps the first 300 characters (Unicode scalar values) of `line`; 8 lines at most.
  void record_output(std::string_view line);
  bool is_alive() const { return alive_.load(std::memory_order_acquire); }
  // Absent while alive, and after a death by signal or without a status.
  std::optional<int32_t> exit_code() const;
  void mark_dead(std::optional<int32_t> code, std::optional<int32_t> signal);
  // How the child ended, e.g. "exited with status 3", "was killed by SIGTERM", or
  // "was stopped by Korvelith" when its handle killed it.
  std::string death_note() const;
  // Set by the handle before it kills the child: a SIGKILL that follows is the app's own.
  void note_stop_requested() { stop_requested_.store(true, std::memory_order_release); }
  bool stop_requested() const { return stop_requested_.load(std::memory_order_acquire); }
  // "{name} {note} {context}" plus ". Last output: a | b | c" when lines were kept.
  std::string death_report(std::string_view name, std::string_view context) const;
  std::deque<std::string> last_lines() const;

 private:
  mutable std::mutex ring_m_;
  std::deque<std::string> ring_;
  mutable std::mutex status_m_;
  std::optional<int32_t> code_;
  std::optional<int32_t> signal_;
  std::atomic<bool> alive_{true};
  std::atomic<bool> stop_requested_{false};
};

// The Linux name of a signal from the short list the death note names ("SIGTERM"), or
// nothing.
std::optional<std::string_view> signal_name(int sig);

// Called with each output line; true consumes it (neither logged nor kept).
using LineObserver = std::shared_ptr<std::function<bool(std::string_view)>>;
// Runs once after the child has been reaped, drained and marked dead.
using ExitCallback = std::move_only_function<void()>;

// The handle of a supervised child. Destroying it (or killing it) closes the child's
// standard input and SIGKILLs the child unless it has already been reaped.
class ChildHandle {
 public:
  ChildHandle(ChildHandle&&) noexcept = default;
  ChildHandle& operator=(ChildHandle&& o) noexcept;
  ChildHandle(const ChildHandle&) = delete;
  ChildHandle& operator=(const ChildHandle&) = delete;
  ~ChildHandle() { kill(); }

  void kill();
  // Sends `sig` to the child unless it has been reaped (its pid may then belong to
  // another process): no_such_process in that case.
  std::error_code signal(int sig) const;

  const std::string& name() const { return name_; }
  uint32_t pid() const { return pid_; }
  const std::shared_ptr<SidecarLife>& life() const { return life_; }
  bool exited() const { return exited_ && exited_->load(std::memory_order_acquire); }

 private:
  friend std::expected<ChildHandle, std::string> spawn_supervised(std::string, process::Command,
                                                                  std::shared_ptr<SidecarLife>, LineObserver,
                                                                  ExitCallback);
  struct StdinSlot {
    std::mutex m;
    process::Fd fd;
  };
  ChildHandle() = default;

  std::string name_;
  std::shared_ptr<SidecarLife> life_;
  std::shared_ptr<std::atomic<bool>> killed_;
  std::shared_ptr<std::atomic<bool>> exited_;
  std::unique_ptr<StdinSlot> stdin_;
  process::Fd pidfd_;  // absent on kernels without pidfds
  uint32_t pid_ = 0;
};

// Longer output lines are cut to their first kMaxLineBytes (the cut is logged).
inline constexpr std::size_t kMaxLineBytes = 1u << 20;

// Starts `command` in the watchdog's process group with its standard streams piped,
// forwards each output line to the log as "[name] line", and reaps it in a supervisor
// task that then calls `on_exit`. Error: "spawn {name}: {os text}". Call on the runtime.
std::expected<ChildHandle, std::string> spawn_supervised(std::string name, process::Command command,
                                                         std::shared_ptr<SidecarLife> life, LineObserver observer,
                                                         ExitCallback on_exit);

// Waits until 127.0.0.1:port accepts a TCP connection. Errors: the child's death report
// with "before becoming ready", or "{name} did not become ready within {N}s".
rt::Task<std::expected<void, std::string>> wait_for_ready(std::string name, uint16_t port,
                                                          std::shared_ptr<SidecarLife> life,
                                                          std::chrono::steady_clock::duration limit);

// ---------------------------------------------------------------------------------------
// Background priority

// When set, managers put the sidecars they start into the background band.
extern std::atomic<bool> YIELD_TO_FOREGROUND;

void set_yield_to_foreground(bool on);
bool yield_to_foreground();

// Moves every thread of `pid` into (SCHED_IDLE with the idle I/O class) or out of
// (SCHED_OTHER, no I/O class) the background band. Failures are logged, not reported.
void set_process_background(std::string_view name, uint32_t pid, bool background);

// set_process_background for a supervised child, through its handle: a child that has
// been reaped is left alone, its pid may already belong to another process.
void set_process_background(const ChildHandle& child, std::string_view name, bool background);

// set_process_background(name, pid, true) while YIELD_TO_FOREGROUND is set.
void apply_yield_policy(std::string_view name, uint32_t pid);

// ---- where a helper executable is ------------------------------------------------------

// The path of the helper executable `name` ("llama-server", "whisper-server", ...), for
// the app and the standalone daemon alike: for "llama-server" the variable
// KORVELITH_LLAMA_SERVER when set (unchecked); else beside `current_exe`; else, for a
// development build run from its build tree, in the folder the build stages them in.
// Errors: the current-executable error, "no parent dir for {}", "could not find the {}
// sidecar next to {} or in binaries/".
std::expected<std::filesystem::path, std::string> locate(
    std::string_view name, const std::expected<std::filesystem::path, std::string>& current_exe);

// The running executable's path ("current_exe: {error}" when it cannot be read).
std::expected<std::filesystem::path, std::string> current_executable();

namespace detail {
// `locate` with the staged folder given (empty: none).
std::expected<std::filesystem::path, std::string> resolve_from(
    std::string_view name, const std::expected<std::filesystem::path, std::string>& current_exe,
    const std::filesystem::path& staged);
}  // namespace detail

}  // namespace korvelith_core::sidecar
