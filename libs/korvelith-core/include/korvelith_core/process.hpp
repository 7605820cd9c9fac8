#pragma once

// Child processes, created with posix_spawn. Every descriptor above 2 is closed in the
// child whatever its close-on-exec flag says, the signal mask is emptied and the common
// signals are reset to their defaults, so a child inherits nothing of ours but what the
// Command names. Every descriptor made here is close-on-exec.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "korvelith_core/runtime.hpp"

namespace korvelith_core::process {

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// What one of the child's standard streams is connected to.
enum class Stdio { Inherit, Null, Piped };

class Command {
 public:
  // `program` is run as given when it contains a slash, else looked up in PATH.
  explicit Command(std::string program);

  Command& arg(std::string a);
  Command& args(const std::vector<std::string>& as);
  Command& env(std::string key, std::string value);
  Command& env_remove(const std::string& key);
  // Starts the child's environment empty instead of from ours.
  Command& env_clear();
  Command& current_dir(std::filesystem::path dir);
  Command& std_in(Stdio s);
  Command& std_out(Stdio s);
  Command& std_err(Stdio s);
  // 0: the child leads a new group of its own; otherwise the id of the group to join.
  Command& process_group(pid_t pgid);
  // The child starts a new session (setsid), so it leads a new process group whose id is
  // its pid; a failing setsid fails the spawn.
  Command& new_session(bool on);
  // SIGKILL (and reap) the child when its Child object is destroyed before reaping it.
  Command& kill_on_drop(bool on);

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  std::optional<pid_t> group() const { return pgroup_; }
  bool kills_on_drop() const { return kill_on_drop_; }

 private:
  friend class Child;
  std::string program_;
  std::vector<std::string> args_;
  bool env_clear_ = false;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_changes_;
  std::optional<std::filesystem::path> cwd_;
  Stdio stdin_ = Stdio::Inherit;
  Stdio stdout_ = Stdio::Inherit;
  Stdio stderr_ = Stdio::Inherit;
  std::optional<pid_t> pgroup_;
  bool new_session_ = false;
  bool kill_on_drop_ = false;
};

// A wait status as waitpid(2) reports it.
struct ExitStatus {
  int raw = 0;
  std::optional<int> code() const;    // exited normally
  std::optional<int> signal() const;  // terminated by a signal
  // "exit status: N" or "signal: N".
  std::string describe() const;
};

class Child {
 public:
  static std::expected<Child, std::error_code> spawn(const Command& cmd);

  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // -1 when the kernel has no pidfds, and once the child has been reaped.
  int pidfd() const { return pidfd_.get(); }
  Fd take_stdin() { return std::move(stdin_); }
  Fd take_stdout() { return std::move(stdout_); }
  Fd take_stderr() { return std::move(stderr_); }

  // Reaps the child, blocking the calling thread.
  std::expected<ExitStatus, std::error_code> wait();
  // Reaps the child when it has exited; nothing while it runs.
  std::expected<std::optional<ExitStatus>, std::error_code> try_wait();
  // Reaps the child without blocking a runtime thread (a pidfd readiness wait).
  rt::Task<std::expected<ExitStatus, std::error_code>> async_wait();
  bool reaped() const { return status_.has_value(); }

 private:
  Child() = default;
  void drop();

  pid_t pid_ = -1;
  Fd pidfd_;
  Fd stdin_, stdout_, stderr_;
  bool kill_on_drop_ = false;
  std::optional<ExitStatus> status_;
};

// Sends `sig` to one process; refuses pids of 0 and below, which would reach a whole
// process group or every process we may signal.
std::error_code send_signal(pid_t pid, int sig);

// Sends `sig` to the process group `pgid`. Refuses ids of 1 and below, which would reach
// every process we may signal (-1) or our own group (0). Signal a group only while its
// leader is unreaped: until then no other process can be given its id.
std::error_code kill_group(pid_t pgid, int sig);

}  // namespace korvelith_core::process
