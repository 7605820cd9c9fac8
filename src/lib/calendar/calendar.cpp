/*
 * Connects the calendar store to the page. new_state builds one CalendarState around the store,
 * and the IPC commands sync an account, cancel its sync or forget it through that shared state. A
 * sync first checks for a refused endpoint, then claims the storage root for the account, and only
 * then runs. Its result is the command's answer, while progress goes out separately as events
 * through spawn_progress_bridge.
 */
#include "korvelith_lib/calendar/calendar.hpp"

#include "korvelith_agent/http.hpp"
#include "korvelith_agent/tools/google/endpoints.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_lib/core/event_bridge.hpp"
#include "korvelith_lib/core/event_names.hpp"
#include "korvelith_lib/google/google_tokens.hpp"
#include "korvelith_lib/mailbox/mailbox.hpp"

#include <cstdint>
#include <expected>
#include <utility>

namespace korvelith_lib::calendar {

namespace rt = korvelith_core::rt;
namespace store = korvelith_agent::calendar_store;
using korvelith_agent::tools::google::GoogleEndpoints;

// Returns a state even when the endpoints are refused. cancel and forget do not look at refused,
// so they still need a store to call.
std::shared_ptr<CalendarState> new_state() {
  auto state = std::make_shared<CalendarState>();
  std::string base;
  if (auto endpoints = GoogleEndpoints::from_environment())
    base = std::move(endpoints->calendar_base);
  else
    state->refused = std::move(endpoints.error());
  // Read once here; each sync passes the same answer on to claim_root.
  state->temporary_root = mailbox::root_is_temporary();
  state->calendars = store::Calendars::create(mailbox::integrations_root("calendar"), std::move(base),
                                              korvelith_agent::http::client(), google_tokens::VaultTokens::shared());
  return state;
}

// The subscriber moves into the bridge and the conversion captures nothing, so the bridge does not
// depend on CalendarState staying alive.
void spawn_progress_bridge(AppState& app, korvelith_core::Subscriber<store::SyncProgress> progress) {
  BridgeSpec spec{std::string(event_names::kCalendarSyncProgress), "calendar"};
  spec.report_lag = false;
  spawn_event_bridge(app, std::move(progress), std::move(spec),
                     [](const store::SyncProgress& p) { return store::to_json(p); });
}

namespace {

rt::Task<std::expected<ipc::Json, std::string>> sync(ipc::Call&, std::shared_ptr<CalendarState> state,
                                                     std::string account_id, std::string email,
                                                     std::optional<bool> force,
                                                     std::optional<std::int64_t> skip_if_recent_secs) {
  // Checked before the claim, so a refused endpoint leaves the root unclaimed.
  if (state->refused) co_return std::unexpected(*state->refused);
  auto calendars = state->calendars;
  // account_id is not moved here because the sync below still needs it. It stays in the coroutine
  // frame until the claim has finished.
  auto claiming = mailbox::claim_root(calendars->root(), state->temporary_root, account_id);
  if (auto claimed = co_await std::move(claiming); !claimed) co_return std::unexpected(std::move(claimed.error()));
  // A missing force means false, but skip_if_recent_secs goes on as an optional, so the store can
  // tell a missing value from 0.
  auto run = calendars->sync(std::move(account_id), std::move(email), force.value_or(false), skip_if_recent_secs);
  auto result = co_await std::move(run);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return store::to_json(*result);
}

// Answers with neither a value nor an error, so the page cannot tell from it whether a sync was
// running.
void cancel(ipc::Call&, std::shared_ptr<CalendarState> state, std::string account_id) {
  state->calendars->cancel(account_id);
}

// Closing the account waits for a write of its files in progress, each fsynced: off the
// main thread, answered once the account is closed, since the page moves its folder to
// the Trash only then.
rt::Task<std::expected<void, std::string>> forget(ipc::Call&, std::shared_ptr<CalendarState> state,
                                                  std::string account_id) {
  auto calendars = state->calendars;
  // The bool only gives off_runtime a value to return. An error below therefore means that the job
  // itself failed, not that forget() reported something. The captured shared pointer keeps the
  // store alive for the job.
  auto closed = rt::off_runtime<bool>([calendars, id = std::move(account_id)] {
    calendars->forget(id);
    return true;
  });
  auto done = co_await std::move(closed);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::expected<void, std::string>{};
}

}  // namespace

void install_calendar_commands(ipc::Dispatcher& dispatcher, AppState&) {
  // The page may leave out force and skipIfRecentSecs; sync then decides what their absence means.
  dispatcher.handle("calendar_sync", sync, ipc::state<CalendarState>("calendar"), ipc::arg<std::string>("accountId"),
                    ipc::arg<std::string>("email"), ipc::opt<bool>("force"),
                    ipc::opt<std::int64_t>("skipIfRecentSecs"));
  dispatcher.handle("calendar_sync_cancel", cancel, ipc::state<CalendarState>("calendar"),
                    ipc::arg<std::string>("accountId"));
  dispatcher.handle("calendar_forget", forget, ipc::state<CalendarState>("calendar"),
                    ipc::arg<std::string>("accountId"));
}

}  // namespace korvelith_lib::calendar
