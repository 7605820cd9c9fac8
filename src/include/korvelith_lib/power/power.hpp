#pragma once

// When local inference pauses: while the machine runs on battery with its lid closed and
// the owner has not switched the pause off, every language-model server is stopped
// (SIGSTOP) and continued (SIGCONT) as soon as one of the three ends. Also the owner's
// choice to run the helper servers at background priority.

#include "korvelith_lib/core/app_state.hpp"

namespace korvelith_lib::ipc {
class Dispatcher;
}

namespace korvelith_lib::power {

// Starts the battery/lid watch once per process; when it cannot start, one line says so
// and inference never pauses.
void start();
// Ends the watch (the app's shut-down).
void stop();

// The watch's callback: stores the state and re-evaluates the pause.
void on_power(bool on_battery, bool lid_closed);
// Pauses or resumes by the rule above; logs "[power] inference ..." when that changes.
void apply();
// The owner's setting (on at start), then `apply`.
void set_pause_option(bool enabled);

// Installs `set_pause_inference_on_battery_lid_closed` and `set_sidecar_yield_to_foreground`.
void install_power_commands(ipc::Dispatcher& dispatcher, AppState& app);

}  // namespace korvelith_lib::power
