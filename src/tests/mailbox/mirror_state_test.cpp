// The app's mirror states in one process: their roots, a refused Google base, the
// progress bridges under a burst, a forget that waits for an index write, and the
// assistant's host handing out the same stores.

#include "korvelith_lib/assistant/assistant.hpp"
#include "korvelith_lib/calendar/calendar.hpp"
#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_lib/core/core.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"
#include "korvelith_lib/mailbox/mailbox.hpp"
#include "korvelith_lib/shell/setup.hpp"
#include "korvelith_testing/testing.hpp"
#include "support/event_recorder.hpp"
#include "support/fake_main_loop.hpp"

#include <gtest/gtest.h>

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

TEST(MirrorState, RootsAndARefusedGoogleBase) {
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  {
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
  korvelith_lib::AppState app;
  ipc::Dispatcher d(app);
  app.manage(korvelith_lib::mailbox::new_state());
  app.manage(korvelith_lib::calendar::new_state());
  korvelith_lib::mailbox::install_mailbox_commands(d, app);
  korvelith_lib::calendar::install_calendar_commands(d, app);
  const std::string refused =
      R"(KORVELITH_GOOGLE_BASE "http://example.com" is refused: only https, or http to 127.0.0.1, ::1 or localhost)";
  for (const char* command : {"gmail_sync", "calendar_sync"})
    EXPECT_EQ(d.call_blocking(command, ipc::Json{{"accountId", "a"}, {"email", "a@x"}}),
              ipc::Reply(std::unexpected(refused)))
        << command;
  EXPECT_EQ(app.state<korvelith_lib::mailbox::MailboxState>()->mailboxes->gmail_base(), "");
  EXPECT_EQ(app.state<korvelith_lib::calendar::CalendarState>()->calendars->base(), "");
  EXPECT_FALSE(fs::exists(home / ".config"));
}

TEST(MirrorState, ABurstCostsOnlyItsOldestAndTheBridgesEndWithTheirStores) {
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  korvelith_lib::AppState app;
  app.manage(korvelith_lib::mailbox::new_state());
  app.manage(korvelith_lib::calendar::new_state());
  EventRecorder recorder(app, /*hold_first=*/true);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(korvelith_lib::setup::run(app, {}));

  auto boxes = app.state<korvelith_lib::mailbox::MailboxState>()->mailboxes;
  agent_mailbox::Account account(home / "acct", "a@x", {});
  boxes->announce("first", account);
  // The bridge is held in its first emit while 300 more arrive; 256 are kept.
  ASSERT_TRUE(recorder.wait_held());
  for (int i = 0; i < 300; ++i) boxes->announce("burst-" + std::to_string(i), account);
  recorder.release();
  auto events = recorder.wait_for(257);
  ASSERT_EQ(events.size(), 257u);
  EXPECT_EQ(events[0].name, "gmail:sync-progress");
  EXPECT_EQ(events[0].payload["account_id"], "first");
  for (std::size_t i = 1; i < events.size(); ++i)
    EXPECT_EQ(events[i].payload["account_id"], "burst-" + std::to_string(44 + i - 1)) << i;
  EXPECT_EQ(events[1].payload,
            (korvelith_core::json::OrderedJson{{"account_id", "burst-44"}, {"email", "a@x"}, {"held", 0},
                                               {"total", nullptr}, {"downloading", false},
                                               {"backfill_complete", false}, {"last_error", nullptr},
                                               {"last_synced_at", nullptr}, {"index_revision", 0}}));

  // A calendar record reaches the page as its own event.
  auto calendars = app.state<korvelith_lib::calendar::CalendarState>()->calendars;
  auto cal_account = calendars->account("acct", "a@x");
  ASSERT_TRUE(cal_account) << cal_account.error();
  calendars->announce("acct", **cal_account);
  events = recorder.wait_for(258);
  ASSERT_EQ(events.size(), 258u);
  EXPECT_EQ(events.back().name, "calendar:sync-progress");
  EXPECT_EQ(events.back().payload["account_id"], "acct");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "lost records are skipped silently";

  // A store that goes away closes its broadcast, which ends its subscribers.
  auto mine = korvelith_lib::mailbox::new_state();
  auto subscriber = mine->mailboxes->subscribe();
  mine.reset();
  auto next = subscriber.try_recv();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind, korvelith_core::BroadcastError::Kind::Closed);
  app.shutdown();
}

TEST(MirrorState, ForgettingWaitsForTheIndexWriteOffTheMainThread) {
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  korvelith_lib::AppState app;
  ipc::Dispatcher d(app);
  FakeMainLoop loop;
  d.set_main_thread({[&] { return std::this_thread::get_id() == loop.id(); },
                     [&](std::function<void()> job) { loop.post(std::move(job)); }});
  auto state = korvelith_lib::mailbox::new_state();
  app.manage(state);
  korvelith_lib::mailbox::install_mailbox_commands(d, app);

  // The index write of a large mailbox, held at its start until the test lets it go.
  std::promise<void> writing, release;
  auto released = release.get_future().share();
  state->mailboxes->set_file_probe([&, released](std::string_view step) {
    if (step != "index.json") return;
    writing.set_value();
    released.wait();
  });
  auto account = state->mailboxes->account("acct", "a@x");
  ASSERT_TRUE(account) << account.error();
  auto saving = std::async(std::launch::async, [a = *account] { return a->persist_index(); });
  ASSERT_EQ(writing.get_future().wait_for(60s), std::future_status::ready);

  auto call = [&](std::string command) {
    auto promise = std::make_shared<std::promise<ipc::Reply>>();
    auto reply = promise->get_future();
    EXPECT_TRUE(d.dispatch_invoke(ipc::Invocation{std::move(command), ipc::Json{{"accountId", "acct"}}, "main", {},
                                                  ipc::ReplyHandle([promise](ipc::Reply r) {
                                                    promise->set_value(std::move(r));
                                                  })}));
    return reply;
  };
  auto forget_reply = call("gmail_mailbox_forget");
  // Posted to the main loop after the forget: answered while the write still holds it.
  auto cancel_reply = call("gmail_sync_cancel");
  EXPECT_EQ(cancel_reply.wait_for(20s), std::future_status::ready) << "the main loop is not held by the forget";
  EXPECT_EQ(forget_reply.wait_for(200ms), std::future_status::timeout) << "answered only once the account is closed";
  release.set_value();
  ASSERT_EQ(forget_reply.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(forget_reply.get(), ipc::Reply(nullptr));
  EXPECT_TRUE(saving.get());
  EXPECT_FALSE(state->mailboxes->is_open("acct", **account));
  // A closed account writes nothing more.
  EXPECT_EQ((*account)->persist_state(), std::unexpected(std::string(agent_mailbox::kSyncCancelled)));
}

TEST(MirrorState, TheAssistantsHostHandsOutTheAppsStores) {
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv state_dir{"KORVELITH_ASSISTANT_STATE_DIR", (home / "assistant").string()};
  ScopedEnv no_bus{"DBUS_SESSION_BUS_ADDRESS", "disabled:"};
  korvelith_lib::Core core;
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
