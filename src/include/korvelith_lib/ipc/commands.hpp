#pragma once

#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"

namespace korvelith_lib::ipc {

// Installs the real body of every built command: one call per area, each area's
// install function living beside its commands (for example install_model_commands in
// the local-models area). Commands no area has installed keep answering "not built yet".
void install_commands(Dispatcher& dispatcher, AppState& app);

}  // namespace korvelith_lib::ipc
