#include "korvelith_lib/ipc/commands.hpp"

#include "korvelith_lib/access.hpp"
#include "korvelith_lib/secrets.hpp"

// One include and one call per area; keep both lists in the same order.

namespace korvelith_lib::ipc {

void install_commands([[maybe_unused]] Dispatcher& dispatcher, [[maybe_unused]] AppState& app) {
  access::install_commands(dispatcher);
  secrets::install_commands(dispatcher);
}

}  // namespace korvelith_lib::ipc
