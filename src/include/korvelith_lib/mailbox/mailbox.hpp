#pragma once

// The app's side of the Gmail mirror: the one `Mailboxes` of the process, the commands
// with which the pages sync, stop and forget an account, and the bridge that hands the
// mirror's progress to the pages as `gmail:sync-progress`. Only the pages start syncs.

#include "korvelith_agent/mail/mailbox.hpp"
#include "korvelith_core/broadcast.hpp"
#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvelith_lib::mailbox {

// Where the mirrors of one kind ("gmail", "calendar") keep their account folders:
// `integrations/<kind>` under the configuration folder, or, with no home folder, the
// temporary folder's "korvelith-integrations-<kind>". Nothing is created.
std::filesystem::path integrations_root(std::string_view kind);

struct MailboxState {
  std::shared_ptr<korvelith_agent::mailbox::Mailboxes> mailboxes;
  // The text of a refused KORVELITH_GOOGLE_BASE: every sync fails with it rather than
  // reaching Google's own hosts with a test's tokens.
  std::optional<std::string> refused;
};

// Built once at start-up; creates nothing on disk.
std::shared_ptr<MailboxState> new_state();
// Subscribes to the registered mirror now and forwards each record to every window; lost
// records are skipped without a word. Nothing when no mirror is registered.
void spawn_progress_bridge(AppState& app);

void install_mailbox_commands(ipc::Dispatcher& dispatcher, AppState& app);

}  // namespace korvelith_lib::mailbox
