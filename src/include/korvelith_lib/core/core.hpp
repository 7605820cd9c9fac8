#pragma once

// The app's core without its windows: the shared state and the command dispatcher with
// every built command installed. The desktop shell, korvelithctl and the tests build one
// the same way, so they drive the same commands.

#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"
#include "korvelith_lib/plugins/plugins.hpp"

#include <stdexcept>

namespace korvelith_lib {

// Start-up cannot go on (no llama-server); the text is the one line to show.
class StartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Registers the app's shared state objects, in start-up order.
void install_shared_state(AppState& app);

class Core {
 public:
  // Throws StartupError when a state object the app cannot run without cannot be made.
  Core();
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  AppState& app() { return app_; }
  ipc::Dispatcher& dispatcher() { return dispatcher_; }
  plugins::Plugins& plugins() { return plugins_; }

  // One command by name, the app's own or a plugin's, waiting for its reply (not on the
  // runtime's threads). For callers that are not pages: the app's commands are not
  // limited by window here, the plugins' grants still apply.
  ipc::Reply call_blocking(std::string_view command, ipc::Json args = ipc::Json::object(),
                           std::string window = "main", ipc::ChannelOpener open_channel = {});

  // Runs the app's shut-down steps (once); the runtime itself is the caller's to stop.
  void shutdown() { app_.shutdown(); }

 private:
  AppState app_;
  ipc::Dispatcher dispatcher_;
  plugins::Plugins plugins_;
};

}  // namespace korvelith_lib
