// Background scheduling band for sidecars: SCHED_IDLE for the processor and the idle I/O
// class. Both are per thread on Linux, so every thread of the process is moved.

#include <dirent.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <system_error>

#include "korvelith_core/log.hpp"
#include "korvelith_core/sidecar.hpp"

namespace korvelith_core::sidecar {

namespace {

// From the kernel's uapi ioprio.h.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassNone = 0;
constexpr int kIoprioClassIdle = 3;

std::error_code set_thread_background(pid_t tid, bool background) {
  sched_param param{};
  param.sched_priority = 0;
  if (::sched_setscheduler(tid, background ? SCHED_IDLE : SCHED_OTHER, &param) != 0)
    return {errno, std::system_category()};
  int ioprio = (background ? kIoprioClassIdle : kIoprioClassNone) << kIoprioClassShift;
  if (::syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, ioprio) != 0) return {errno, std::system_category()};
  return {};
}

}  // namespace

std::atomic<bool> YIELD_TO_FOREGROUND{false};

void set_yield_to_foreground(bool on) { YIELD_TO_FOREGROUND.store(on, std::memory_order_relaxed); }
bool yield_to_foreground() { return YIELD_TO_FOREGROUND.load(std::memory_order_relaxed); }

void set_process_background(std::string_view name, uint32_t pid, bool background) {
  auto fail = [&](const std::error_code& ec) {
    log::info(name, "could not set background priority ({}) for pid {}: {}", background, pid, ec.message());
  };
  // pid 0 would name this very process.
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return fail(std::make_error_code(std::errc::invalid_argument));
  const pid_t main_thread = static_cast<pid_t>(pid);
  if (auto ec = set_thread_background(main_thread, background)) return fail(ec);
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long tid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || tid <= 0 || tid == main_thread) continue;
    // A thread that ends meanwhile is no failure.
    if (auto ec = set_thread_background(static_cast<pid_t>(tid), background); ec && ec != std::errc::no_such_process) {
      fail(ec);
      break;
    }
  }
  ::closedir(d);
}

void set_process_background(const ChildHandle& child, std::string_view name, bool background) {
  // Through the pidfd, a child reaped meanwhile is refused by the kernel itself.
  if (child.signal(0)) return;
  set_process_background(name, child.pid(), background);
}

void apply_yield_policy(std::string_view name, uint32_t pid) {
  if (yield_to_foreground()) set_process_background(name, pid, true);
}

}  // namespace korvelith_core::sidecar
