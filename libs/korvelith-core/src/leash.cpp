#include "korvelith_core/leash.hpp"

#include <mutex>
#include <string>

#include "korvelith_core/log.hpp"
#include "korvelith_core/sidecar.hpp"

namespace korvelith_core::leash {

namespace imp {

struct Watchdog {
  process::Child shell;  // owns the write end of the shell's standard input
  pid_t group = 0;
};

// Never destroyed: at exit the kernel closes the pipe, which is what sets the watchdog off.
std::mutex& WATCHDOG_MUTEX = *new std::mutex;
std::optional<Watchdog>& WATCHDOG = *new std::optional<Watchdog>;

constexpr const char* kScript = "trap '' HUP INT; while read -r _; do :; done; kill -9 0";

}  // namespace imp

namespace {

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

}  // namespace

void attach(process::Command& command) {
  using namespace imp;
  std::lock_guard lock(WATCHDOG_MUTEX);
  if (WATCHDOG) {
    auto state = WATCHDOG->shell.try_wait();
    if (state && !*state) {
      command.process_group(WATCHDOG->group);
      return;
    }
    forget_watchdog(state);
  }
  process::Command shell("/bin/sh");
  shell.arg("-c").arg(kScript);
  shell.std_in(process::Stdio::Piped).std_out(process::Stdio::Null).std_err(process::Stdio::Null);
  shell.process_group(0);
  std::expected<process::Child, std::error_code> child = std::unexpected(std::error_code());
  {
    // Recursive: the caller already holds the shared side.
    sidecar::SpawnGuard again = sidecar::spawn_guard();
    child = process::Child::spawn(shell);
  }
  if (!child) {
    log::info("leash", "could not start the sidecar watchdog: {}", child.error().message());
    return;
  }
  pid_t group = child->pid();
  WATCHDOG.emplace(Watchdog{std::move(*child), group});
  command.process_group(group);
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

std::optional<pid_t> watchdog_group() {
  std::lock_guard lock(imp::WATCHDOG_MUTEX);
  if (!imp::WATCHDOG) return std::nullopt;
  return imp::WATCHDOG->group;
}

}  // namespace korvelith_core::leash
