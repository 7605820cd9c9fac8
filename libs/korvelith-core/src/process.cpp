/*
 * Starts child processes, waits for them and sends them signals. Command gathers the settings;
 * Child::spawn turns them into the arguments of posix_spawnp and returns a Child that owns the
 * pid, a pidfd where the kernel gives one, and our ends of the pipes. Waiting goes through reap,
 * and a status once obtained is kept in status_. Later waits answer from there, because the system
 * may give a reaped pid to another process.
 */
#include "korvelith_core/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>
#include <map>

extern char** environ;

namespace korvelith_core::process {

namespace asio = boost::asio;

namespace {

// Call this directly after the failing call, before anything else can change errno.
std::error_code last_error() { return {errno, std::system_category()}; }

// pipe2 with close-on-exec, moving either end off 0..2 so that the child's dup2 onto
// its standard streams always makes a fresh, inheritable descriptor.
std::error_code make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return last_error();
  for (int& fd : fds) {
    if (fd <= 2) {
      int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      // Saved now because the close that follows may overwrite errno.
      int err = errno;
      ::close(fd);
      if (moved < 0) {
        ::close(fds[0] == fd ? fds[1] : fds[0]);
        return {err, std::system_category()};
      }
      fd = moved;
    }
  }
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return {};
}

// Frees the actions on each early return of spawn; Attrs does the same for the attributes.
struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct Attrs {
  posix_spawnattr_t a;
  Attrs() { posix_spawnattr_init(&a); }
  ~Attrs() { posix_spawnattr_destroy(&a); }
};

// Starts from our own environment, or from nothing if clear is set, and applies the changes in the
// order they were made, so the last one for a key wins: setting A and then removing it leaves no
// A. The map also gives each key a single entry.
std::vector<std::string> build_env(bool clear,
                                   const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  std::map<std::string, std::string> env;
  if (!clear) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      // Does not overwrite, so the first of two inherited entries with the same name is kept.
      env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
  }
  for (const auto& [k, v] : changes) {
    if (v)
      env[k] = *v;
    else
      env.erase(k);
  }
  std::vector<std::string> out;
  out.reserve(env.size());
  for (auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Has three outcomes: a status, nothing with ec unset (still running, possible only with WNOHANG),
// or nothing with ec set. Callers that pass WNOHANG must look at ec to tell the last two apart.
std::optional<ExitStatus> reap(pid_t pid, int flags, std::error_code& ec) {
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, flags);
    if (r == pid) return ExitStatus{st};
    if (r == 0) return std::nullopt;
    if (errno == EINTR) continue;
    ec = last_error();
    return std::nullopt;
  }
}

}  // namespace

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Command::Command(std::string program) : program_(std::move(program)) {}
Command& Command::arg(std::string a) {
  args_.push_back(std::move(a));
  return *this;
}
Command& Command::args(const std::vector<std::string>& as) {
  args_.insert(args_.end(), as.begin(), as.end());
  return *this;
}
Command& Command::env(std::string key, std::string value) {
  env_changes_.emplace_back(std::move(key), std::move(value));
  return *this;
}
Command& Command::env_remove(const std::string& key) {
  env_changes_.emplace_back(key, std::nullopt);
  return *this;
}
// Also forgets changes made so far, so call it before env(): a variable set earlier is lost.
Command& Command::env_clear() {
  env_clear_ = true;
  env_changes_.clear();
  return *this;
}
Command& Command::current_dir(std::filesystem::path dir) {
  cwd_ = std::move(dir);
  return *this;
}
Command& Command::std_in(Stdio s) {
  stdin_ = s;
  return *this;
}
Command& Command::std_out(Stdio s) {
  stdout_ = s;
  return *this;
}
Command& Command::std_err(Stdio s) {
  stderr_ = s;
  return *this;
}
// A pgid of 0 makes the child the leader of a new group whose id is its own pid.
Command& Command::process_group(pid_t pgid) {
  pgroup_ = pgid;
  return *this;
}
Command& Command::new_session(bool on) {
  new_session_ = on;
  return *this;
}

Command& Command::kill_on_drop(bool on) {
  kill_on_drop_ = on;
  return *this;
}

// Exit code and signal exclude each other: on Linux a raw 256 is exit code 1, while a raw 9 is
// death by signal 9 and has no code.
std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  return std::nullopt;
}
std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw)) return WTERMSIG(raw);
  return std::nullopt;
}
std::string ExitStatus::describe() const {
  if (auto c = code()) return "exit status: " + std::to_string(*c);
  if (auto s = signal()) return "signal: " + std::to_string(*s);
  return "status " + std::to_string(raw);
}

// The file actions run in the child in the order they are added here. The dup2 calls must
// therefore come before the closing of everything from 3 up, which would otherwise close the pipe
// ends they copy. On an early return the pipe ends opened so far are closed by their Fd owners.
std::expected<Child, std::error_code> Child::spawn(const Command& cmd) {
  FileActions fa;
  Child child;
  Fd child_ends[3];  // the child's ends of the pipes; ours are closed once it runs
  Stdio modes[3] = {cmd.stdin_, cmd.stdout_, cmd.stderr_};
  Fd* ours[3] = {&child.stdin_, &child.stdout_, &child.stderr_};
  for (int i = 0; i < 3; ++i) {
    switch (modes[i]) {
      case Stdio::Inherit:
        break;
      case Stdio::Null:
        if (int rc = posix_spawn_file_actions_addopen(&fa.fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0))
          return std::unexpected(std::error_code(rc, std::system_category()));
        break;
      case Stdio::Piped: {
        Fd r, w;
        if (auto ec = make_pipe(r, w)) return std::unexpected(ec);
        // The child reads from its standard input but writes to the other two, so the pipe ends
        // swap roles.
        if (i == 0) {
          child_ends[i] = std::move(r);
          *ours[i] = std::move(w);
        } else {
          child_ends[i] = std::move(w);
          *ours[i] = std::move(r);
        }
        if (int rc = posix_spawn_file_actions_adddup2(&fa.fa, child_ends[i].get(), i))
          return std::unexpected(std::error_code(rc, std::system_category()));
        break;
      }
    }
  }
  // A descriptor inherited by accident (the watchdog's pipe above all) would outlive us
  // in the child; nothing above the three standard streams goes along.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3))
    return std::unexpected(std::error_code(rc, std::system_category()));
  if (cmd.cwd_) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&fa.fa, cmd.cwd_->c_str()))
      return std::unexpected(std::error_code(rc, std::system_category()));
  }

  Attrs attrs;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  // Worker threads of the runtime may block signals and the app may ignore SIGPIPE;
  // neither should carry over into a helper server.
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM, SIGTSTP,
                  SIGTTIN, SIGTTOU})
    sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attrs.a, &empty);
  posix_spawnattr_setsigdefault(&attrs.a, &defaults);
  if (cmd.pgroup_) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attrs.a, *cmd.pgroup_);
  }
  if (cmd.new_session_) flags |= POSIX_SPAWN_SETSID;
  // The mask, default signals and process group set above take effect only through their flag
  // bits, so the flags are stored once all bits are known.
  posix_spawnattr_setflags(&attrs.a, flags);

  std::vector<std::string> env = build_env(cmd.env_clear_, cmd.env_changes_);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  // envp points into the strings of env, which must stay unchanged until posix_spawnp has
  // returned.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_store;
  argv_store.reserve(cmd.args_.size() + 1);
  argv_store.push_back(cmd.program_);
  // All strings are stored before the first pointer is taken, since growth of the vector could
  // move them. The program name comes first, as argv[0].
  for (const auto& a : cmd.args_) argv_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cmd.program_.c_str(), &fa.fa, &attrs.a, argv.data(), envp.data());
  // posix_spawnp returns its error code directly instead of leaving it in errno.
  if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));
  child.pid_ = pid;
  child.kill_on_drop_ = cmd.kill_on_drop_;
  // Through the raw call: glibc 2.36 declares its wrapper without C linkage.
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // A failure here is not an error of spawn: pidfd_ stays empty and async_wait takes its other
  // route.
  if (pfd >= 0) child.pidfd_ = Fd(pfd);
  return child;
}

// The source is left with pid -1, so its destructor neither kills nor reaps the child that now
// belongs to the new object.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::move(o.pidfd_)),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)),
      kill_on_drop_(o.kill_on_drop_),
      status_(o.status_) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // The child held so far is dealt with first; with kill_on_drop_ set this kills it and blocks
    // until it is reaped.
    drop();
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::move(o.pidfd_);
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
    kill_on_drop_ = o.kill_on_drop_;
    status_ = o.status_;
  }
  return *this;
}

Child::~Child() { drop(); }

void Child::drop() {
  // A child with a known status is already reaped, and its pid must not be signalled again. The
  // blocking reap after the kill keeps the child from staying behind as a zombie.
  if (pid_ > 0 && kill_on_drop_ && !status_) {
    ::kill(pid_, SIGKILL);
    std::error_code ec;
    status_ = reap(pid_, 0, ec);
  }
  pid_ = -1;
}

std::expected<ExitStatus, std::error_code> Child::wait() {
  if (status_) return *status_;
  std::error_code ec;
  auto st = reap(pid_, 0, ec);
  if (!st) return std::unexpected(ec);
  status_ = st;
  pidfd_.reset();
  return *st;
}

// An empty optional means the child is still running; an error means waitpid itself failed.
std::expected<std::optional<ExitStatus>, std::error_code> Child::try_wait() {
  if (status_) return status_;
  std::error_code ec;
  auto st = reap(pid_, WNOHANG, ec);
  if (ec) return std::unexpected(ec);
  if (st) {
    status_ = st;
    pidfd_.reset();
  }
  return st;
}

// A pidfd becomes readable when its process ends, so the coroutine can wait for it without holding
// a thread.
rt::Task<std::expected<ExitStatus, std::error_code>> Child::async_wait() {
  if (status_) co_return *status_;
  if (!pidfd_) {
    // No pidfd (a kernel before 5.3): wait on the blocking pool instead.
    pid_t pid = pid_;
    // The job gets a copy of the pid and does not touch this Child from the pool thread; the
    // status is stored after the coroutine resumes.
    auto r = co_await rt::blocking([pid]() -> std::expected<ExitStatus, std::error_code> {
      std::error_code ec;
      auto st = reap(pid, 0, ec);
      if (!st) return std::unexpected(ec);
      return *st;
    });
    if (r) status_ = *r;
    co_return r;
  }
  asio::posix::stream_descriptor sd(co_await asio::this_coro::executor, pidfd_.get());
  // The descriptor stays ours (pidfd_) even if this frame is destroyed mid-wait.
  struct Release {
    asio::posix::stream_descriptor& sd;
    ~Release() {
      if (sd.is_open()) sd.release();
    }
  } release{sd};
  for (;;) {
    boost::system::error_code bec;
    co_await sd.async_wait(asio::posix::stream_descriptor::wait_read,
                           asio::redirect_error(asio::use_awaitable, bec));
    std::error_code ec;
    // Reaping is tried before bec is looked at, so a child that has ended is still reported when
    // the wait itself failed. With neither a status nor an error the loop waits again.
    auto st = reap(pid_, WNOHANG, ec);
    if (st) {
      // The stream lets go of the descriptor before pidfd_ closes it; otherwise both would close
      // the same number.
      sd.release();
      status_ = st;
      pidfd_.reset();
      co_return *st;
    }
    if (ec || bec) {
      sd.release();
      co_return std::unexpected(ec ? ec : std::error_code(bec.value(), std::system_category()));
    }
  }
}

std::error_code send_signal(pid_t pid, int sig) {
  // kill reads 0 and negative numbers as groups or as all processes, so they are refused.
  if (pid <= 0) return std::make_error_code(std::errc::invalid_argument);
  if (::kill(pid, sig) != 0) return last_error();
  return {};
}

std::error_code kill_group(pid_t pgid, int sig) {
  // A pgid of 1 would become kill(-1), which reaches every process we may signal, and 0 would mean
  // our own group.
  if (pgid <= 1) return std::make_error_code(std::errc::invalid_argument);
  if (::kill(-pgid, sig) != 0) return last_error();
  return {};
}

}  // namespace korvelith_core::process
