#pragma once

// The app's core without its windows: the shared state and the command dispatcher with
// every built command installed. The desktop shell, korvelithctl and the tests build one
// the same way, so they drive the same commands.

#include "korvelith_lib/app_state.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"

namespace korvelith_lib {

// Registers the app's shared state objects, in start-up order.
void install_shared_state(AppState& app);

class Core {
 public:
  Core();
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  AppState& app() { return app_; }
  ipc::Dispatcher& dispatcher() { return dispatcher_; }

  // Runs the app's shut-down steps (once); the runtime itself is the caller's to stop.
  void shutdown() { app_.shutdown(); }

 private:
  AppState app_;
  ipc::Dispatcher dispatcher_;
};

}  // namespace korvelith_lib
