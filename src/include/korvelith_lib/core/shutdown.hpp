#pragma once

// The end of a process that hosts the core (the desktop app, korvelithctl): everything it
// does on the way out runs under one deadline, so that a step that never returns (a hook
// joining a thread that hangs, a blocking job stuck in a call) cannot keep the process
// alive. When the deadline passes, the step still running is logged by name and the
// process ends at once with the status it would have had.

#include "korvelith_lib/core/app_state.hpp"

#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

namespace korvelith_lib {

inline constexpr std::chrono::seconds kShutdownLimit{5};

// A step of the process's own, run before the core's steps.
struct ShutdownStage {
  std::string_view name;
  std::function<void()> run;
};

// Runs `first` in order, then the core's steps (AppState::shutdown), then the stop of the
// runtime their tasks ran on, all on the calling thread. Returns once all have ended; a
// deadline passed first ends the process with `exit_status` instead.
void shut_down_within(AppState& app, std::chrono::steady_clock::duration limit, int exit_status,
                      std::vector<ShutdownStage> first = {});

}  // namespace korvelith_lib
