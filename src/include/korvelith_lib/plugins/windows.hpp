#pragma once

// The plugins' view of the desktop shell's windows: each call is handed to the main
// thread and waited for, so the plugins (which run off the main thread) may call it. The
// file and message dialogs are the app's one set of native dialogs (the DialogHost's).

#include "korvelith_lib/plugins/plugins.hpp"
#include "korvelith_native/web_shell.hpp"

#include <memory>

namespace korvelith_lib::desktop {

std::shared_ptr<plugins::WindowHost> plugin_windows(korvelith_native::WebShell& shell, AppState& app);

}  // namespace korvelith_lib::desktop
