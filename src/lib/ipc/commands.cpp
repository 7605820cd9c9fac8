#include "korvelith_lib/ipc/commands.hpp"

// One include and one call per area; keep both lists in the same order.

namespace korvelith_lib::ipc {

void install_commands([[maybe_unused]] Dispatcher& dispatcher, [[maybe_unused]] AppState& app) {
}

}  // namespace korvelith_lib::ipc
