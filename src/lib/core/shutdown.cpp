#include "korvelith_lib/core/shutdown.hpp"

#include "korvelith_core/log.hpp"
#include "korvelith_core/runtime.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

namespace korvelith_lib {

void shut_down_within(AppState& app, std::chrono::steady_clock::duration limit, int exit_status,
                      std::vector<ShutdownStage> first) {
  static constexpr std::string_view kCore = "core";
  static constexpr std::string_view kRuntime = "runtime";
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::string_view stage;  // under `mutex`

  // The watchdog reads the name of what runs when the deadline passes; the steps run here,
  // on the caller's thread, which a step that never returns keeps.
  std::thread watchdog([&, deadline = std::chrono::steady_clock::now() + limit] {
    std::unique_lock lock(mutex);
    if (cv.wait_until(lock, deadline, [&] { return done; })) return;
    std::string_view running = stage;
    if (running == kCore)
      if (const auto step = app.running_step()) running = step_name(*step);
    korvelith_core::log::line(
        "korvelith",
        fmt::format("shut-down step \"{}\" still running after {:g} s ({} blocking job(s) running); exiting anyway",
                    running, std::chrono::duration<double>(limit).count(),
                    korvelith_core::rt::blocking_jobs_running()));
    std::_Exit(exit_status);
  });
  auto enter = [&](std::string_view name) {
    std::lock_guard lock(mutex);
    stage = name;
  };
  for (auto& step : first) {
    enter(step.name);
    // Every step runs, as the core's do, and the watchdog is always joined.
    try {
      if (step.run) step.run();
    } catch (const std::exception& e) {
      korvelith_core::log::info("korvelith", "shut-down step {} failed: {}", step.name, e.what());
    } catch (...) {
      korvelith_core::log::info("korvelith", "shut-down step {} failed", step.name);
    }
  }
  // Whatever escapes, the watchdog is joined: a joinable thread destroyed would abort
  // instead of ending with the app's status.
  try {
    enter(kCore);
    app.shutdown();
    enter(kRuntime);
    korvelith_core::rt::shutdown();
  } catch (...) {
    korvelith_core::log::info("korvelith", "shut-down step {} failed", stage);
  }
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
}

}  // namespace korvelith_lib
