#pragma once

// The page's ways to throw away and show the owner's files: each goes through the owner's
// folder grants first, so a page can only trash or reveal what the owner granted, and
// nothing is deleted outright.

#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"

namespace korvelith_lib::trash {

// Installs `move_to_trash`, `move_to_trash_many` and `reveal_in_finder`.
void install_trash_commands(ipc::Dispatcher& dispatcher, AppState& app);

}  // namespace korvelith_lib::trash
