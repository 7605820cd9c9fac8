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
  // Every step runs, whatever an earlier one threw, and the watchdog is always joined: a
  // joinable thread destroyed would abort instead of ending with the app's status.
  auto run = [&](std::string_view name, auto&& step) {
    {
      std::lock_guard lock(mutex);
      stage = name;
    }
    try {
      step();
    } catch (const std::exception& e) {
      korvelith_core::log::info("korvelith", "shut-down step {} failed: {}", name, e.what());
    } catch (...) {
      korvelith_core::log::info("korvelith", "shut-down step {} failed", name);
    }
  };
  for (auto& step : first)
    if (step.run) run(step.name, step.run);
  run(kCore, [&] { app.shutdown(); });
  // Its own step: the runtime stops even when the core's steps threw.
  run(kRuntime, [] { korvelith_core::rt::shutdown(); });
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
}

}  // namespace korvelith_lib
