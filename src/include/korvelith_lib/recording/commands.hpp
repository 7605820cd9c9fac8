#pragma once

// The recorder's own commands: `recording_start` and `recording_stop`.

#include "korvelith_lib/core/app_state.hpp"

namespace korvelith_lib::ipc {
class Dispatcher;
}

namespace korvelith_lib::recording {

void install_recording_commands(ipc::Dispatcher& dispatcher, AppState& app);

}  // namespace korvelith_lib::recording
