#include "korvelith_lib/core.hpp"

#include "korvelith_lib/access.hpp"
#include "korvelith_lib/ipc/commands.hpp"

namespace korvelith_lib {

// One line per state object, in the order start-up registers them.
void install_shared_state([[maybe_unused]] AppState& app) {
  app.manage(access::AccessState::new_state());
}

Core::Core() : dispatcher_(app_) {
  install_shared_state(app_);
  ipc::install_commands(dispatcher_, app_);
}

Core::~Core() { shutdown(); }

}  // namespace korvelith_lib
