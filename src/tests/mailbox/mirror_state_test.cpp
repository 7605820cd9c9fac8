// The app's mirror states in one process: their roots, a refused Google base, the
// progress bridges under a burst, a forget that waits for an index write, and the
// assistant's host handing out the same stores.

#include "korvelith_lib/assistant/assistant.hpp"
#include "korvelith_lib/calendar/calendar.hpp"
#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_lib/core/core.hpp"
#include "korvelith_lib/core/event_bridge.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"
#include "korvelith_lib/mailbox/mailbox.hpp"
#include "korvelith_lib/shell/setup.hpp"
#include "korvelith_testing/testing.hpp"
#include "support/event_recorder.hpp"
#include "support/fake_main_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace ipc = korvelith_lib::ipc;
namespace agent_mailbox = korvelith_agent::mailbox;
using korvelith_testing::ScopedEnv;
using korvelith_testing::TempDir;
using namespace std::chrono_literals;

// Reads the environment through freshly made states: first with the variable absent, where the
// built-in Google addresses apply, then with a plain http address to a remote host.
TEST(MirrorState, RootsAndARefusedGoogleBase) {
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  {
    // This override lives in its own block, so the default addresses are checked and the override
    // is gone before the refused value is set further down.
    ScopedEnv base{"KORVELITH_GOOGLE_BASE", std::nullopt};
    auto mail = korvelith_lib::mailbox::new_state();
    auto cal = korvelith_lib::calendar::new_state();
    EXPECT_EQ(mail->mailboxes->root(), home / ".config/korvelith/integrations/gmail");
    EXPECT_EQ(cal->calendars->root(), home / ".config/korvelith/integrations/calendar");
    EXPECT_EQ(mail->mailboxes->gmail_base(), "https://gmail.googleapis.com/gmail/v1/users/me");
    EXPECT_EQ(cal->calendars->base(), "https://www.googleapis.com/calendar/v3");
    EXPECT_FALSE(mail->refused || cal->refused);
    EXPECT_FALSE(fs::exists(home / ".config")) << "nothing is made at start";
  }

  // A base the app refuses: every sync fails with its text, and Google's own hosts are
  // not put in its place.
  ScopedEnv base{"KORVELITH_GOOGLE_BASE", "http://example.com"};
  // The dispatcher and the command installers take the app by reference, so it is declared first
  // and outlives the dispatcher.
  korvelith_lib::AppState app;
  ipc::Dispatcher d(app);
  app.manage(korvelith_lib::mailbox::new_state());
  app.manage(korvelith_lib::calendar::new_state());
  korvelith_lib::mailbox::install_mailbox_commands(d, app);
  korvelith_lib::calendar::install_calendar_commands(d, app);
  // The expected text quotes the rejected value as it was given, so the owner can see which
  // setting to change.
  const std::string refused =
      R"(KORVELITH_GOOGLE_BASE "http://example.com" is refused: only https, or http to 127.0.0.1, ::1 or localhost)";
  // Comparing whole replies checks the error text too. A sync that fell through to the network
  // would fail with some other text.
  for (const char* command : {"gmail_sync", "calendar_sync"})
    EXPECT_EQ(d.call_blocking(command, ipc::Json{{"accountId", "a"}, {"email", "a@x"}}),
              ipc::Reply(std::unexpected(refused)))
        << command;
  // A refused base is kept as an empty string, so no usable address is left in the store for a
  // request to be built on.
  EXPECT_EQ(app.state<korvelith_lib::mailbox::MailboxState>()->mailboxes->gmail_base(), "");
  EXPECT_EQ(app.state<korvelith_lib::calendar::CalendarState>()->calendars->base(), "");
  // The failed syncs must not have created account folders either; the home is still as empty as
  // after construction.
  EXPECT_FALSE(fs::exists(home / ".config"));
}

// Follows progress records from a store's announce through the bridge started by setup to the
// recorder, first with more records than the broadcast keeps, then past the end of two stores.
TEST(MirrorState, ABurstCostsOnlyItsOldestAndTheBridgesEndWithTheirStores) {
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  korvelith_lib::AppState app;
  app.manage(korvelith_lib::mailbox::new_state());
  app.manage(korvelith_lib::calendar::new_state());
  // The recorder is in place before setup starts the bridges, so the very first emit is caught and
  // can be held.
  EventRecorder recorder(app, /*hold_first=*/true);
  // Capture starts before setup and ends after the calendar event, so a line logged anywhere in
  // the burst would show up in the comparison with the empty string.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(korvelith_lib::setup::run(app, {}));

  auto boxes = app.state<korvelith_lib::mailbox::MailboxState>()->mailboxes;
  // This account is built directly instead of being opened through the store. The id is passed to
  // announce separately, so one account can stand behind every made-up id here.
  agent_mailbox::Account account(home / "acct", "a@x", {});
  boxes->announce("first", account);
  // The bridge is held in its first emit while 300 more arrive; 256 are kept.
  ASSERT_TRUE(recorder.wait_held());
  // With the first record already taken by the held bridge, 300 records compete for 256 places.
  // The oldest 44, burst-0 to burst-43, are dropped, and 1 + 256 = 257 events come out.
  for (int i = 0; i < 300; ++i) boxes->announce("burst-" + std::to_string(i), account);
  recorder.release();
  auto events = recorder.wait_for(257);
  ASSERT_EQ(events.size(), 257u);
  EXPECT_EQ(events[0].name, "gmail:sync-progress");
  EXPECT_EQ(events[0].payload["account_id"], "first");
  // Checks that the survivors are the newest ones, in order and without gaps: i = 1 gives burst-44
  // and i = 256 gives burst-299.
  for (std::size_t i = 1; i < events.size(); ++i)
    EXPECT_EQ(events[i].payload["account_id"], "burst-" + std::to_string(44 + i - 1)) << i;
  // Pins the full payload the page receives for an account that has never synced: values not yet
  // known are sent as null and are not left out.
  EXPECT_EQ(events[1].payload,
            (korvelith_core::json::OrderedJson{{"account_id", "burst-44"}, {"email", "a@x"}, {"held", 0},
                                               {"total", nullptr}, {"downloading", false},
                                               {"backfill_complete", false}, {"last_error", nullptr},
                                               {"last_synced_at", nullptr}, {"index_revision", 0}}));

  // A calendar record reaches the page as its own event.
  auto calendars = app.state<korvelith_lib::calendar::CalendarState>()->calendars;
  // The lookup returns a result that holds a pointer, hence the double dereference below: one for
  // the result, one for the account.
  auto cal_account = calendars->account("acct", "a@x");
  ASSERT_TRUE(cal_account) << cal_account.error();
  calendars->announce("acct", **cal_account);
  // The recorder counts from its start, so this waits for the 257 mail events plus one from the
  // calendar.
  events = recorder.wait_for(258);
  ASSERT_EQ(events.size(), 258u);
  EXPECT_EQ(events.back().name, "calendar:sync-progress");
  EXPECT_EQ(events.back().payload["account_id"], "acct");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "lost records are skipped silently";

  // A store that goes away closes its broadcast, which ends a bridge of its records while
  // the app runs on. Bridges of the same kind whose ends can be seen: each task holds
  // `alive` while it runs.
  auto mail_alive = std::make_shared<int>(0), calendar_alive = std::make_shared<int>(0);
  // The weak pointers are taken before the shared ones are moved into the converters. From then on
  // the converter owns the count, so expiry means the bridge has let go of it.
  std::weak_ptr<int> mail_running = mail_alive, calendar_running = calendar_alive;
  auto mine = korvelith_lib::mailbox::new_state();
  auto my_calendars = korvelith_lib::calendar::new_state();
  // The bridge is given a subscription and not the store, so it does not keep the store alive.
  // That is what lets the reset below end it.
  korvelith_lib::spawn_event_bridge(
      app, mine->mailboxes->subscribe(), korvelith_lib::BridgeSpec{"test:mail", "test"},
      [alive = std::move(mail_alive)](const agent_mailbox::SyncProgress& p) { return agent_mailbox::to_json(p); });
  korvelith_lib::spawn_event_bridge(app, my_calendars->calendars->subscribe(),
                                    korvelith_lib::BridgeSpec{"test:calendar", "test"},
                                    [alive = std::move(calendar_alive)](const korvelith_agent::calendar_store::SyncProgress& p) {
                                      return korvelith_agent::calendar_store::to_json(p);
                                    });
  mine->mailboxes->announce("mine", account);
  my_calendars->calendars->announce("acct", **cal_account);
  // One record from each new store brings the total from 258 to 260. Without this, an expired
  // pointer could also mean a bridge that never ran.
  events = recorder.wait_for(260);
  ASSERT_EQ(events.size(), 260u) << "both bridges run";
  // The stores are dropped one at a time, so the calendar bridge shows that the end of the mail
  // store does not reach its neighbour. The end comes from another task, so it is polled for.
  mine.reset();
  EXPECT_TRUE(korvelith_testing::eventually([&] { return mail_running.expired(); }));
  EXPECT_FALSE(calendar_running.expired()) << "a bridge runs on while its store does";
  my_calendars.reset();
  EXPECT_TRUE(korvelith_testing::eventually([&] { return calendar_running.expired(); }));
  app.shutdown();
}

// Sends `forget` while a write of account "acct" is held at its start, then `cancel`,
// which the dispatcher posts to the main loop behind the forget. `start_write` sets the
// store's file probe and starts the write; `written_after_close` tries one more write.
template <class StartWrite, class WriteAfterClose>
void forget_waits_for_the_held_write_off_the_main_thread(const std::string& forget, const std::string& cancel,
                                                         std::string_view held_step, StartWrite start_write,
                                                         WriteAfterClose written_after_close) {
  // Names the command in failure messages, as both callers run the same checks.
  SCOPED_TRACE(forget);
  korvelith_lib::AppState app;
  ipc::Dispatcher d(app);
  FakeMainLoop loop;
  // The dispatcher gets two hooks: one tells whether the current thread is the loop's, the other
  // queues a job there. The loop is a real separate thread, so a blocked loop shows as a late
  // cancel reply.
  d.set_main_thread({[&] { return std::this_thread::get_id() == loop.id(); },
                     [&](std::function<void()> job) { loop.post(std::move(job)); }});
  korvelith_lib::mailbox::install_mailbox_commands(d, app);
  korvelith_lib::calendar::install_calendar_commands(d, app);
  auto state_mail = korvelith_lib::mailbox::new_state();
  auto state_cal = korvelith_lib::calendar::new_state();
  app.manage(state_mail);
  app.manage(state_cal);

  std::promise<void> writing, release;
  // The exchange lets just the first matching step block. Later writes pass straight through, and
  // the promise is not set a second time, which would throw.
  std::atomic<bool> held = false;
  // A shared future can be copied, so the probe that captures it by value can be copied as well.
  auto released = release.get_future().share();
  auto saving = start_write(*state_mail, *state_cal, [&, released](std::string_view step) {
    if (step != held_step || held.exchange(true)) return;
    writing.set_value();
    released.wait();
  });
  // Waits until the writer is inside the probe. If the forget were sent earlier, it could close
  // the account before the write began and the test would prove nothing.
  ASSERT_EQ(writing.get_future().wait_for(60s), std::future_status::ready);

  auto call = [&](std::string command) {
    // The reply may come long after this lambda has returned, so the reply handle shares ownership
    // of the promise.
    auto promise = std::make_shared<std::promise<ipc::Reply>>();
    auto reply = promise->get_future();
    EXPECT_TRUE(d.dispatch_invoke(ipc::Invocation{std::move(command), ipc::Json{{"accountId", "acct"}}, "main", {},
                                                  ipc::ReplyHandle([promise](ipc::Reply r) {
                                                    promise->set_value(std::move(r));
                                                  })}));
    return reply;
  };
  auto forget_reply = call(forget);
  // Posted to the main loop after the forget: answered while the write still holds it.
  auto cancel_reply = call(cancel);
  EXPECT_EQ(cancel_reply.wait_for(20s), std::future_status::ready) << "the main loop is not held by the forget";
  // The short wait is expected to run out: it shows the forget still pending after the cancel has
  // been answered. Only then is the write released.
  EXPECT_EQ(forget_reply.wait_for(200ms), std::future_status::timeout) << "answered only once the account is closed";
  release.set_value();
  ASSERT_EQ(forget_reply.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(forget_reply.get(), ipc::Reply(nullptr));
  // The held write must succeed, which shows that the forget waited for it and did not abort it.
  EXPECT_TRUE(saving.get());
  // A closed account writes nothing more.
  EXPECT_EQ(written_after_close(), std::unexpected(std::string(agent_mailbox::kSyncCancelled)));
}

// Closing an account waits for a write in progress (a large mail index, the calendar's
// fsynced files): the forget must not hold the main loop meanwhile.
TEST(MirrorState, ForgettingWaitsForTheWriteOffTheMainThread) {
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  // Kept outside the helper so that the account object is still there after the forget, when a
  // late write is tried on it.
  std::shared_ptr<agent_mailbox::Account> mail;
  forget_waits_for_the_held_write_off_the_main_thread(
      "gmail_mailbox_forget", "gmail_sync_cancel", "index.json",
      [&](korvelith_lib::mailbox::MailboxState& state, auto&, agent_mailbox::FileProbe probe) {
        state.mailboxes->set_file_probe(std::move(probe));
        auto account = state.mailboxes->account("acct", "a@x");
        EXPECT_TRUE(account) << account.error();
        mail = *account;
        // The write needs its own thread because the probe blocks it until the helper has checked
        // both replies. The task holds its own reference to the account.
        return std::async(std::launch::async, [a = mail] { return bool(a->persist_index()); });
      },
      [&] { return mail->persist_state(); });

  // The same sequence for the calendar store, whose probe names the step to hold `persist`, where
  // the mail store names the file being written.
  std::shared_ptr<korvelith_agent::calendar_store::Account> cal;
  forget_waits_for_the_held_write_off_the_main_thread(
      "calendar_forget", "calendar_sync_cancel", "persist",
      [&](auto&, korvelith_lib::calendar::CalendarState& state, agent_mailbox::FileProbe probe) {
        state.calendars->set_file_probe(std::move(probe));
        auto account = state.calendars->account("acct", "a@x");
        EXPECT_TRUE(account) << account.error();
        cal = *account;
        return std::async(std::launch::async, [a = cal] { return bool(a->persist(true)); });
      },
      [&] { return cal->persist(false); });
}

// The comparisons are of shared pointers, not contents: a second store opened over the same
// folders would have its own accounts and broadcasts, and closing an account in one would not stop
// writes by the other.
TEST(MirrorState, TheAssistantsHostHandsOutTheAppsStores) {
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv state_dir{"KORVELITH_ASSISTANT_STATE_DIR", (home / "assistant").string()};
  // Not a usable bus address, so the test does not depend on, or touch, the desktop session it
  // runs in.
  ScopedEnv no_bus{"DBUS_SESSION_BUS_ADDRESS", "disabled:"};
  korvelith_lib::Core core;
  // The agent is fetched after the open command has succeeded; the checks below dereference it.
  auto opened = core.call_blocking("assistant_open");
  ASSERT_TRUE(opened) << opened.error();
  auto agent = core.app().state<korvelith_lib::assistant::AssistantState>()->agent();
  ASSERT_NE(agent, nullptr);
  auto mail = core.app().state<korvelith_lib::mailbox::MailboxState>();
  auto cal = core.app().state<korvelith_lib::calendar::CalendarState>();
  ASSERT_TRUE(mail && cal);
  EXPECT_EQ(agent->host().mailboxes(), mail->mailboxes);
  EXPECT_EQ(agent->host().calendars(), cal->calendars);
  EXPECT_TRUE(core.call_blocking("assistant_close"));
}

}  // namespace
