#pragma once

// The app's side of the Gmail mirror: the one `Mailboxes` of the process, the commands
// with which the pages sync, stop and forget an account, and the bridge that hands the
// mirror's progress to the pages as `gmail:sync-progress`. Only the pages start syncs.

#include "korvelith_agent/mail/mailbox.hpp"
#include "korvelith_core/broadcast.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"

#include <expected>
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
// Whether that root is the temporary folder's, for want of a home folder.
bool root_is_temporary();
// The temporary folder is every user's: a root someone else made there first, or a link
// planted under its name, would receive this user's mail. Creates the root owner-only and
// answers why it is refused when it is a link, not a folder, another user's or open to
// others. Blocking.
std::expected<void, std::string> claim_temporary_root(const std::filesystem::path& root);
// `claim_temporary_root` on the blocking pool when `temporary` and `account_id` could name a
// folder in it, else nothing: an id the mirror refuses must not create the root first.
korvelith_core::rt::Task<std::expected<void, std::string>> claim_root(std::filesystem::path root, bool temporary,
                                                                    std::string_view account_id);

struct MailboxState {
  std::shared_ptr<korvelith_agent::mailbox::Mailboxes> mailboxes;
  // The text of a refused KORVELITH_GOOGLE_BASE: every sync fails with it rather than
  // reaching Google's own hosts with a test's tokens.
  std::optional<std::string> refused;
  // The root is in the temporary folder: every sync first claims it.
  bool temporary_root = false;
};

// Built once at start-up; creates nothing on disk.
std::shared_ptr<MailboxState> new_state();
// Subscribes to the registered mirror now and forwards each record to every window; lost
// records are skipped without a word. Nothing when no mirror is registered.
void spawn_progress_bridge(AppState& app);

void install_mailbox_commands(ipc::Dispatcher& dispatcher, AppState& app);

}  // namespace korvelith_lib::mailbox
