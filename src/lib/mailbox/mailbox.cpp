/*
 * Mirrors Gmail accounts into a local folder on request and reports the progress to the pages.
 * new_state picks the folder and the service address once, and the commands then share that state.
 * A sync first passes the stored refusal, then the claim of a temporary folder, and only then
 * reaches the mailboxes. Cancelling and forgetting skip both checks, so they still work when
 * syncing is refused.
 */
#include "korvelith_lib/mailbox/mailbox.hpp"

#include "korvelith_agent/http.hpp"
#include "korvelith_agent/tools/google/endpoints.hpp"
#include "korvelith_core/fsguard.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_lib/core/event_bridge.hpp"
#include "korvelith_lib/core/event_names.hpp"
#include "korvelith_lib/google/google_tokens.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <system_error>
#include <utility>

namespace korvelith_lib::mailbox {

namespace fs = std::filesystem;
namespace rt = korvelith_core::rt;
namespace agent_mailbox = korvelith_agent::mailbox;
using korvelith_agent::tools::google::GoogleEndpoints;

// With a config root, "gmail" gives integrations/gmail below it. Without one it gives
// korvelith-integrations-gmail in the system's temporary folder, or in /tmp if that cannot be
// found either.
fs::path integrations_root(std::string_view kind) {
  if (auto config = korvelith_core::fsguard::config_root()) return *config / "integrations" / std::string(kind);
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / ("korvelith-integrations-" + std::string(kind));
}

// Asks the same question as integrations_root, so the two must keep the same condition: this
// answer decides whether the folder is claimed before a sync.
bool root_is_temporary() { return !korvelith_core::fsguard::config_root(); }

// Makes the folder with access for its owner alone, or accepts one already there if it passes the
// checks below. A folder that exists is no error for mkdir, so what is found there is always
// examined. Only the last part of the path is created; its parent must exist.
std::expected<void, std::string> claim_temporary_root(const fs::path& root) {
  // No chmod of what is there: it would follow a link, and quietly take over a folder
  // someone else may have filled.
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("cannot create {}: {}", root.string(), std::error_code(errno, std::system_category()).message()));
  struct stat st {};
  // lstat looks at the entry itself; stat would follow a link and describe its target, and the
  // link test below could never match.
  if (::lstat(root.c_str(), &st) != 0)
    return std::unexpected(fmt::format("cannot read {}: {}", root.string(), std::error_code(errno, std::system_category()).message()));
  // The first reason that fits is reported. The last test looks at the group and other bits: mode
  // 0750 leaves 050 and is refused, 0700 leaves 0 and passes.
  const char* why = nullptr;
  if (S_ISLNK(st.st_mode))
    why = "it is a link";
  else if (!S_ISDIR(st.st_mode))
    why = "it is not a folder";
  else if (st.st_uid != ::geteuid())
    why = "it belongs to another user";
  else if ((st.st_mode & 077) != 0)
    why = "other users may open it";
  if (why) return std::unexpected(fmt::format("{} is refused as the mirror folder: {}", root.string(), why));
  return {};
}

// Succeeds without touching the disk when the root is not temporary or the account id is unusable.
// The id is only a view, so the caller has to keep the string alive and unmoved until this task is
// done.
rt::Task<std::expected<void, std::string>> claim_root(fs::path root, bool temporary, std::string_view account_id) {
  if (!temporary || !agent_mailbox::usable_account_id(account_id)) co_return std::expected<void, std::string>{};
  auto claiming = rt::off_runtime_expected([root = std::move(root)] { return claim_temporary_root(root); });
  co_return co_await std::move(claiming);
}

std::shared_ptr<MailboxState> new_state() {
  auto state = std::make_shared<MailboxState>();
  std::string base;
  // A bad endpoint setting does not stop the state from being built: its text is kept in refused,
  // which sync returns each time it is called.
  if (auto endpoints = GoogleEndpoints::from_environment())
    base = std::move(endpoints->gmail_base);
  else
    state->refused = std::move(endpoints.error());
  state->temporary_root = root_is_temporary();
  state->mailboxes = agent_mailbox::Mailboxes::create(integrations_root("gmail"), std::move(base),
                                                      korvelith_agent::http::client(),
                                                      google_tokens::VaultTokens::shared());
  return state;
}

void spawn_progress_bridge(AppState& app) {
  auto state = app.state<MailboxState>();
  if (!state) return;
  BridgeSpec spec{std::string(event_names::kGmailSyncProgress), "mailbox"};
  spec.report_lag = false;
  spawn_event_bridge(app, state->mailboxes->subscribe(), std::move(spec),
                     [](const agent_mailbox::SyncProgress& p) { return agent_mailbox::to_json(p); });
}

namespace {

rt::Task<std::expected<ipc::Json, std::string>> sync(ipc::Call&, std::shared_ptr<MailboxState> state,
                                                     std::string account_id, std::string email,
                                                     std::optional<bool> force,
                                                     std::optional<std::int64_t> skip_if_recent_secs) {
  if (state->refused) co_return std::unexpected(*state->refused);
  auto boxes = state->mailboxes;
  // Claimed again for each sync, not once at start-up, so a folder that was removed or replaced in
  // between is noticed.
  auto claiming = claim_root(boxes->root(), state->temporary_root, account_id);
  if (auto claimed = co_await std::move(claiming); !claimed) co_return std::unexpected(std::move(claimed.error()));
  // The account id is moved away only here, after the claim that held a view of it has been
  // awaited.
  auto run = boxes->sync(std::move(account_id), std::move(email), force.value_or(false), skip_if_recent_secs);
  auto result = co_await std::move(run);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return agent_mailbox::to_json(*result);
}

void cancel(ipc::Call&, std::shared_ptr<MailboxState> state, std::string account_id) {
  state->mailboxes->cancel(account_id);
}

// Closing the account waits for a write of it in progress, and a large mailbox's index
// takes about a second to write: off the main thread, answered once the account is
// closed, since the page moves its folder to the Trash only then.
rt::Task<std::expected<void, std::string>> forget(ipc::Call&, std::shared_ptr<MailboxState> state,
                                                  std::string account_id) {
  auto boxes = state->mailboxes;
  // The job holds its own reference to the mailboxes, so they outlive it. The true it returns is a
  // filler; only whether done holds an error matters.
  auto closed = rt::off_runtime<bool>([boxes, id = std::move(account_id)] {
    boxes->forget(id);
    return true;
  });
  auto done = co_await std::move(closed);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::expected<void, std::string>{};
}

}  // namespace

void install_mailbox_commands(ipc::Dispatcher& dispatcher, AppState&) {
  dispatcher.handle("gmail_sync", sync, ipc::state<MailboxState>("mailbox"), ipc::arg<std::string>("accountId"),
                    ipc::arg<std::string>("email"), ipc::opt<bool>("force"),
                    ipc::opt<std::int64_t>("skipIfRecentSecs"));
  dispatcher.handle("gmail_sync_cancel", cancel, ipc::state<MailboxState>("mailbox"),
                    ipc::arg<std::string>("accountId"));
  dispatcher.handle("gmail_mailbox_forget", forget, ipc::state<MailboxState>("mailbox"),
                    ipc::arg<std::string>("accountId"));
}

}  // namespace korvelith_lib::mailbox
