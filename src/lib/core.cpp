#include "korvelith_lib/core.hpp"

#include "korvelith_core/log.hpp"
#include "korvelith_lib/access.hpp"
#include "korvelith_lib/ipc/commands.hpp"
#include "korvelith_lib/llama_server.hpp"

#include <stdexcept>

namespace korvelith_lib {

// One line per state object, in the order start-up registers them.
void install_shared_state([[maybe_unused]] AppState& app) {
  app.manage(access::AccessState::new_state());
  auto llama = llama_server::new_state();
  if (!llama) {
    // Without its model server the app cannot do its main work: start-up stops here.
    korvelith_core::log::line("korvelith", llama.error());
    throw std::runtime_error(llama.error());
  }
  app.manage(*llama);
  app.on_shutdown([server = *llama] { server->shutdown(); });
}

Core::Core() : dispatcher_(app_) {
  install_shared_state(app_);
  ipc::install_commands(dispatcher_, app_);
}

Core::~Core() { shutdown(); }

}  // namespace korvelith_lib
