#include "korvelith_core/leash.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "korvelith_core/log.hpp"
#include "korvelith_core/sidecar.hpp"

namespace korvelith_core::leash {

namespace imp {

struct Watchdog {
  process::Child shell;
  pid_t group = 0;
  process::Fd pipe;  // the write end of the shell's standard input
};

// Never destroyed: at exit the kernel closes the pipe, which is what sets the watchdog off.
std::mutex& WATCHDOG_MUTEX = *new std::mutex;
std::optional<Watchdog>& WATCHDOG = *new std::optional<Watchdog>;
// The groups of their own handed to the watchdog, told again to a replacement.
std::set<pid_t>& GROUPS = *new std::set<pid_t>;

// Each line names a group to kill at the end ("123") or one to forget again ("-123");
// other lines are ignored. At the end of the pipe the named groups go first, then the
// watchdog's own.
constexpr const char* kScript =
    "trap '' HUP INT; g=' '; "
    "while read -r l; do case $l in ''|-|*[!0-9-]*|?*-*) ;; "
    "-*) n=${l#-}; case $g in *\" $n \"*) g=\"${g%% $n *} ${g#* $n }\";; esac;; "
    "*) case $g in *\" $l \"*) ;; *) g=\"$g$l \";; esac;; esac; done; "
    "for n in $g; do kill -9 -$n 2>/dev/null; done; kill -9 0";

}  // namespace imp

namespace {

// One line to the watchdog. The pipe does not block: a line that does not fit now (a
// watchdog that stopped reading) is lost and logged rather than holding up a spawn.
// WATCHDOG_MUTEX is held.
void tell(const std::string& line) {
  using namespace imp;
  if (!WATCHDOG || !WATCHDOG->pipe) return;
  const std::string text = line + "\n";
  ssize_t n;
  do n = ::write(WATCHDOG->pipe.get(), text.data(), text.size());
  while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(text.size()))
    log::info("leash", "could not tell the watchdog \"{}\": {}", line,
              n < 0 ? std::string(std::strerror(errno)) : std::string("short write"));
}

// Forgets the recorded watchdog, reaping it when it has ended. WATCHDOG_MUTEX is held.
void forget_watchdog(const std::expected<std::optional<process::ExitStatus>, std::error_code>& state) {
  using namespace imp;
  std::string outcome = !state ? state.error().message() : *state ? (*state)->describe() : "its group is gone";
  log::info("leash",
            "watchdog pid {} is gone ({}); starting a new one — sidecars spawned before now are no longer tied "
            "to this process",
            WATCHDOG->group, outcome);
  WATCHDOG.reset();
}

// The live watchdog's group, starting one when there is none (nothing when it cannot be
// started; the line is logged). WATCHDOG_MUTEX is held; so is the shared side of the
// spawn lock, by the caller or here.
std::optional<pid_t> live_watchdog() {
  using namespace imp;
  if (WATCHDOG) {
    auto state = WATCHDOG->shell.try_wait();
    if (state && !*state) return WATCHDOG->group;
    forget_watchdog(state);
  }
  process::Command shell("/bin/sh");
  shell.arg("-c").arg(imp::kScript);
  shell.std_in(process::Stdio::Piped).std_out(process::Stdio::Null).std_err(process::Stdio::Null);
  shell.process_group(0);
  std::expected<process::Child, std::error_code> child = std::unexpected(std::error_code());
  {
    // Recursive: the caller may already hold the shared side.
    sidecar::SpawnGuard again = sidecar::spawn_guard();
    child = process::Child::spawn(shell);
  }
  if (!child) {
    log::info("leash", "could not start the sidecar watchdog: {}", child.error().message());
    return std::nullopt;
  }
  pid_t group = child->pid();
  process::Fd pipe = child->take_stdin();
  if (pipe) {
    int flags = ::fcntl(pipe.get(), F_GETFL);
    if (flags >= 0) ::fcntl(pipe.get(), F_SETFL, flags | O_NONBLOCK);
  }
  WATCHDOG.emplace(Watchdog{std::move(*child), group, std::move(pipe)});
  for (pid_t g : GROUPS) tell(std::to_string(g));
  return group;
}

}  // namespace

void attach(process::Command& command) {
  std::lock_guard lock(imp::WATCHDOG_MUTEX);
  if (auto group = live_watchdog()) command.process_group(*group);
}

std::expected<process::Child, std::error_code> spawn(process::Command& command, const Create& create) {
  attach(command);
  auto child = create(command);
  const auto group = command.group();
  if (child || child.error() != std::errc::operation_not_permitted || !group || *group == 0) return child;
  // The watchdog ended after attach() found it running, taking its group along.
  {
    std::lock_guard lock(imp::WATCHDOG_MUTEX);
    if (imp::WATCHDOG && imp::WATCHDOG->group == *group) forget_watchdog(imp::WATCHDOG->shell.try_wait());
  }
  attach(command);
  return create(command);
}

void watch_group(pid_t pgid) {
  if (pgid <= 1) return;
  std::lock_guard lock(imp::WATCHDOG_MUTEX);
  if (!imp::GROUPS.insert(pgid).second) return;
  const pid_t before = imp::WATCHDOG ? imp::WATCHDOG->group : 0;
  // A watchdog started now was told every group, this one included.
  if (live_watchdog() == before) tell(std::to_string(pgid));
}

void ready() {
  std::lock_guard lock(imp::WATCHDOG_MUTEX);
  (void)live_watchdog();
}

void forget_group(pid_t pgid) {
  std::lock_guard lock(imp::WATCHDOG_MUTEX);
  if (imp::GROUPS.erase(pgid) == 0) return;
  tell("-" + std::to_string(pgid));
}

std::optional<pid_t> watchdog_group() {
  std::lock_guard lock(imp::WATCHDOG_MUTEX);
  if (!imp::WATCHDOG) return std::nullopt;
  return imp::WATCHDOG->group;
}

}  // namespace korvelith_core::leash
