// The owner's actions on the organizer's inbox through the agent API, on an agent opened
// on a temporary state folder: what each action announces, the watch checked at once
// after an accept, the organizer's pass of each tick against the tracking stand-in, the
// notices that delivery hands to the owner's channels, and the reply follow-ups that the
// owner's sent mail closes.

#include <gtest/gtest.h>
#include <korvelith_agent_testing/rename_hold.hpp>

#include <fmt/chrono.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "korvelith_agent/agent/background.hpp"
#include "korvelith_agent/api/memory.hpp"
#include "korvelith_agent/mail/mailbox.hpp"
#include "korvelith_agent/organizer/tracking.hpp"
#include "korvelith_agent_testing/run_fixture.hpp"
#include "tracking_standin/tracking_standin.hpp"

namespace {

using namespace korvelith_agent;
using korvelith_core::json::Json;
using organizer::Item;
using organizer::ItemAction;
using organizer::ItemKind;
using std::chrono::minutes;
using std::chrono::seconds;

// A tracking service that answers every check with `outcome`, counting the checks.
struct ScriptedTracker : tracking::Tracker {
  korvelith_core::rt::Task<organizer::CheckOutcome> check(std::shared_ptr<const organizer::Organizer>, const Item&,
                                                         clock::LocalTime, korvelith_core::CancelToken) const override {
    ++calls;
    if (on_check) on_check();
    co_return outcome;
  }
  organizer::CheckOutcome outcome = organizer::Observation{"In transit", "transit", "Your boots are on their way."};
  std::function<void()> on_check;
  mutable std::atomic<int> calls{0};
};

class InboxAction : public ::testing::Test {
 protected:
  void SetUp() override { w.host->clock = now; }
  // Opens the agent on the inbox file holding the items seeded so far.
  void start() {
    w.seed_inbox(seeded);
    w.open(run_fixture::no_heartbeat());
    w.agent->organizer_work().set_tracker(tracker);
    sub.emplace(w.agent->subscribe());
  }

  Item item(std::string id, ItemKind watch, bool proposed = false, std::optional<clock::LocalTime> due = std::nullopt) {
    Item it;
    it.id = std::move(id);
    it.title = "Title of " + it.id;
    it.watch = std::move(watch);
    it.proposed = proposed;
    it.status = proposed ? "Proposed" : "Waiting";
    it.created_at = now.plus(-std::chrono::hours(48));
    it.due_at = due;
    seeded.push_back(it);
    return it;
  }
  // Opens the agent again on what the last one left on disk, as the next start does.
  void restart() {
    std::weak_ptr<agent::Agent> old = w.agent;
    sub.reset();
    w.organizer.reset();
    w.main_session.reset();
    w.agent.reset();
    ASSERT_TRUE(korvelith_testing::eventually([&] { return old.expired(); }));
    w.open(run_fixture::no_heartbeat());
    w.agent->organizer_work().set_tracker(tracker);
    sub.emplace(w.agent->subscribe());
  }
  api::Result act(const std::string& id, ItemAction::Value action) {
    return korvelith_core::rt::block_on(api::inbox_action(w.agent, id, ItemAction{std::move(action)}));
  }
  // The organizer's announcements since the last call: "notice", or "inbox:{change}:{id}".
  std::vector<std::string> announced() {
    std::vector<std::string> out;
    while (auto e = sub->try_recv()) {
      auto j = Json::parse(e->to_line());
      EXPECT_FALSE(j.contains("run_id")) << j;
      if (j["type"] == "notice") out.push_back("notice:" + j["title"].get<std::string>());
      if (j["type"] == "inbox") {
        EXPECT_FALSE(j.contains("session")) << j;
        out.push_back("inbox:" + j["change"].get<std::string>() + ":" + j["id"].get<std::string>());
        last_inbox = j;
      }
    }
    return out;
  }
  std::vector<std::string> main_texts() const {
    std::vector<std::string> out;
    for (const auto& row : w.rows()) out.push_back(row.content);
    return out;
  }
  Json listed(const api::Result& r, const std::string& id) {
    EXPECT_TRUE(r.has_value()) << r.error().message;
    for (const auto& it : (*r)["items"])
      if (it["id"] == id) return it;
    return nullptr;
  }

  clock::LocalTime now = *clock::parse_rfc3339("2026-03-10T12:00:00Z");
  run_fixture::World w;
  std::shared_ptr<ScriptedTracker> tracker = std::make_shared<ScriptedTracker>();
  std::optional<korvelith_core::Subscriber<events::AgentEvent>> sub;
  std::vector<Item> seeded;
  Json last_inbox;
};

TEST_F(InboxAction, AcceptingAnOrderChecksItOnceAndDeliversWhatCameDueBeforeItIsAnnounced) {
  item("order", ItemKind{ItemKind::Order{.merchant = "Shop"}}, true);
  item("yesterday", ItemKind{ItemKind::Commitment{}}, false, now.plus(-std::chrono::hours(26)));
  item("lunch", ItemKind{ItemKind::Commitment{}}, false, now.plus(-minutes(60)));
  start();
  auto channel = std::make_shared<run_fixture::RecordingChannel>();
  w.agent->router().register_owner(channel);

  auto r = act("order", ItemAction::Accept{true, std::nullopt, std::nullopt});
  EXPECT_EQ(tracker->calls, 1);
  EXPECT_EQ(announced(), (std::vector<std::string>{"inbox:observed:order", "inbox:changed:yesterday",
                                                   "notice:Title of order", "inbox:noticed:order",
                                                   "notice:Title of lunch", "inbox:noticed:lunch",
                                                   "inbox:accepted:order"}));
  EXPECT_EQ(last_inbox["item"]["status"], "In transit");

  auto order = listed(r, "order");
  EXPECT_EQ(order["proposed"], false);
  EXPECT_EQ(order["watch"]["track_wanted"], true);
  EXPECT_EQ(order["fingerprint"], "transit");
  EXPECT_EQ(order["pending_notice"], nullptr);
  EXPECT_EQ(order["notified_at"], now.rfc3339());
  EXPECT_EQ(listed(r, "yesterday")["status"], "Expired");
  EXPECT_EQ(listed(r, "lunch")["pending_notice"], nullptr);

  ASSERT_EQ(channel->sent().size(), 2u);
  EXPECT_EQ(channel->sent()[0].title, "Title of order");
  EXPECT_EQ(channel->sent()[0].text, "Your boots are on their way.");
  EXPECT_EQ(channel->sent()[0].session, "main");
  EXPECT_EQ(channel->sent()[1].text, "Reminder: Title of lunch");
  EXPECT_EQ(main_texts(), (std::vector<std::string>{"Your boots are on their way.", "Reminder: Title of lunch"}));
  EXPECT_TRUE(w.host->notified().empty());
}

TEST_F(InboxAction, AcceptingAFollowUpChecksNothingAndAnnouncesOnlyTheAccept) {
  item("reply", ItemKind{ItemKind::FollowUp{.follow_up = organizer::FollowUpKind::Reply}}, true);
  start();
  auto r = act("reply", ItemAction::Accept{});
  EXPECT_EQ(tracker->calls, 0);
  EXPECT_EQ(announced(), std::vector<std::string>{"inbox:accepted:reply"});
  auto accepted = listed(r, "reply");
  EXPECT_EQ(accepted["status"], "Open");
  EXPECT_EQ(accepted["next_check"], nullptr);
  EXPECT_EQ(accepted["revision"], 1);
  EXPECT_EQ(last_inbox["item"], accepted);
}

TEST_F(InboxAction, TheOtherActionsAnnounceTheirChangeWithTheItemAsStored) {
  struct Row {
    ItemAction::Value action;
    std::string change;
    bool proposal;
  };
  const auto later = now.plus(std::chrono::hours(3));
  const std::vector<Row> rows = {{ItemAction::Complete{}, "changed", false}, {ItemAction::Reopen{}, "changed", false},
                                 {ItemAction::Snooze{later}, "changed", false},
                                 {ItemAction::Remind{later}, "changed", false},
                                 {ItemAction::Dismiss{}, "dismissed", true}, {ItemAction::Delete{}, "deleted", false}};
  for (size_t i = 0; i < rows.size(); ++i)
    item("item-" + std::to_string(i),
         rows[i].proposal ? ItemKind{ItemKind::Order{.merchant = "Shop"}} : ItemKind{ItemKind::Commitment{}},
         rows[i].proposal);
  start();
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string id = "item-" + std::to_string(i);
    auto r = act(id, rows[i].action);
    EXPECT_EQ(announced(), std::vector<std::string>{"inbox:" + rows[i].change + ":" + id}) << i;
    if (rows[i].change == "deleted") {
      EXPECT_FALSE(last_inbox.contains("item")) << last_inbox;
      EXPECT_EQ(listed(r, id), nullptr);
    } else {
      EXPECT_EQ(last_inbox["item"], listed(r, id)) << i;
      EXPECT_EQ(last_inbox["item"]["revision"], 1) << i;
    }
  }
  EXPECT_EQ(tracker->calls, 0);
}

TEST_F(InboxAction, ARefusedActionIsTheOrganizersTextAndAnnouncesNothing) {
  item("commitment", ItemKind{ItemKind::Commitment{}});
  item("proposal", ItemKind{ItemKind::Order{.merchant = "Shop"}}, true);
  start();
  struct Row {
    std::string id;
    ItemAction::Value action;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"missing", ItemAction::Complete{}, "No such inbox item"},
      {"proposal", ItemAction::Snooze{now.plus(minutes(5))}, "Accept or dismiss this proposal first"},
      {"commitment", ItemAction::Accept{}, "This item is not a proposal"},
      {"commitment", ItemAction::Dismiss{}, "Only a proposal can be dismissed"},
      {"commitment", ItemAction::Remind{now}, "Choose a reminder within the next year"},
      {"commitment", ItemAction::Snooze{now.plus(seconds(31'622'401))}, "Choose a reminder within the next year"},
      {"proposal", ItemAction::Accept{false, organizer::Date::parse("2026-04-01"), std::nullopt},
       "Supply both away dates, with the end on or after the start"},
  };
  for (const auto& row : rows) {
    auto r = act(row.id, row.action);
    ASSERT_FALSE(r.has_value()) << row.message;
    EXPECT_EQ(r.error(), api::ApiError(api::codes::inbox_action, row.message));
    EXPECT_EQ(r.error().status, 400);
  }
  EXPECT_TRUE(announced().empty());
  EXPECT_EQ(tracker->calls, 0);
  EXPECT_EQ(w.organizer->get("proposal")->revision, 0u);
}

TEST_F(InboxAction, AnUnreachableProviderIsRecordedAndItsNoticeGoesOutWithNoChannelRegistered) {
  tracker->outcome = std::unexpected(std::string("Tracking provider could not be reached"));
  item("order", ItemKind{ItemKind::Order{.merchant = "Shop"}}, true);
  start();
  auto r = act("order", ItemAction::Accept{});
  EXPECT_EQ(announced(), (std::vector<std::string>{"inbox:observed:order", "notice:Title of order",
                                                   "inbox:noticed:order", "inbox:accepted:order"}));
  auto order = listed(r, "order");
  EXPECT_EQ(order["last_error"], "Tracking provider could not be reached");
  EXPECT_EQ(order["failures"], 1);
  EXPECT_EQ(order["next_check"], now.plus(seconds(600)).rfc3339());
  // No channel: the empty delivery counts as delivered.
  EXPECT_EQ(order["pending_notice"], nullptr);
  EXPECT_EQ(order["notified_at"], now.rfc3339());
  EXPECT_EQ(main_texts(), std::vector<std::string>{"Tracking needs attention: Tracking provider could not be reached"});

  // The same failure again raises no second notice; the back-off doubles.
  w.host->clock = now.plus(seconds(600));
  ASSERT_TRUE(korvelith_core::rt::block_on(w.agent->organizer_work().organizer_tick()));
  EXPECT_EQ(tracker->calls, 2);
  auto again = w.organizer->get("order");
  EXPECT_EQ(again->failures, 2u);
  EXPECT_FALSE(again->pending_notice);
  EXPECT_EQ(again->next_check->instant, now.plus(seconds(600 + 1200)).instant);
  EXPECT_EQ(announced(), std::vector<std::string>{"inbox:observed:order"});
}

TEST_F(InboxAction, ANoticeThatOneChannelRefusesIsKeptAndNamesOnlyThatChannel) {
  item("lunch", ItemKind{ItemKind::Commitment{}}, false, now.plus(-minutes(5)));
  start();
  auto log = std::make_shared<std::vector<std::string>>();
  auto good = std::make_shared<run_fixture::RecordingChannel>(std::nullopt, "good", log);
  auto broken = std::make_shared<run_fixture::RecordingChannel>("push refused", "broken", log);
  w.agent->router().register_owner(good);
  w.agent->router().register_owner(broken);

  ASSERT_TRUE(korvelith_core::rt::block_on(w.agent->organizer_work().deliver_notices()));
  EXPECT_EQ(announced(), (std::vector<std::string>{"notice:Title of lunch", "inbox:noticed:lunch"}));
  EXPECT_EQ(w.host->notified(), (std::vector<std::pair<std::string, std::string>>{
                                    {"Inbox delivery failed", "broken: push refused"}}));
  auto kept = w.organizer->get("lunch");
  EXPECT_EQ(kept->pending_notice, "Reminder: Title of lunch");
  EXPECT_EQ(kept->last_error, organizer::kDeliveryFailedText);

  // Offered again only after 15 minutes, and then to the channels alone: the main
  // session had it on the first attempt.
  w.host->clock = now.plus(minutes(14));
  ASSERT_TRUE(korvelith_core::rt::block_on(w.agent->organizer_work().deliver_notices()));
  EXPECT_EQ(good->sent().size(), 1u);
  w.host->clock = now.plus(minutes(15));
  broken.reset();
  w.agent->router().unregister_owner("broken");
  ASSERT_TRUE(korvelith_core::rt::block_on(w.agent->organizer_work().deliver_notices()));
  EXPECT_EQ(good->sent().size(), 2u);
  EXPECT_EQ(main_texts(), std::vector<std::string>{"Reminder: Title of lunch"});
  auto delivered = w.organizer->get("lunch");
  EXPECT_FALSE(delivered->pending_notice);
  EXPECT_FALSE(delivered->last_error);
  EXPECT_EQ(w.host->notified().size(), 1u);
}

TEST_F(InboxAction, ANoticeThatMainCannotTakeIsAFailedDeliveryAndIsPostedOnTheRetry) {
  item("lunch", ItemKind{ItemKind::Commitment{}}, false, now.plus(-minutes(5)));
  start();
  auto channel = std::make_shared<run_fixture::RecordingChannel>();
  w.agent->router().register_owner(channel);
  // A folder in the transcript's place fails the append, as root too.
  const auto main_file = w.sessions->dir() / "main.jsonl";
  std::filesystem::remove(main_file);
  std::filesystem::create_directories(main_file / "held");

  testing::internal::CaptureStderr();
  ASSERT_TRUE(korvelith_core::rt::block_on(w.agent->organizer_work().deliver_notices()));
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[assistant] inbox notice lunch: posting to main: "), std::string::npos) << err;
  EXPECT_EQ(announced(), (std::vector<std::string>{"notice:Title of lunch", "inbox:noticed:lunch"}));
  ASSERT_EQ(w.host->notified().size(), 1u);
  EXPECT_EQ(w.host->notified()[0].first, "Inbox delivery failed");
  EXPECT_EQ(w.host->notified()[0].second.rfind("main: ", 0), 0u) << w.host->notified()[0].second;
  auto kept = w.organizer->get("lunch");
  EXPECT_EQ(kept->pending_notice, "Reminder: Title of lunch");
  EXPECT_EQ(kept->last_error, organizer::kDeliveryFailedText);
  EXPECT_TRUE(main_texts().empty());

  // Once "main" can be written again, the retry posts what the first attempt could not,
  // also after a restart: what is owed is kept on disk.
  std::filesystem::remove_all(main_file);
  restart();
  w.agent->router().register_owner(channel);
  w.host->clock = now.plus(minutes(15));
  ASSERT_TRUE(korvelith_core::rt::block_on(w.agent->organizer_work().deliver_notices()));
  EXPECT_EQ(main_texts(), std::vector<std::string>{"Reminder: Title of lunch"});
  EXPECT_EQ(channel->sent().size(), 2u);
  auto delivered = w.organizer->get("lunch");
  EXPECT_FALSE(delivered->pending_notice);
  EXPECT_FALSE(delivered->last_error);
  EXPECT_EQ(w.host->notified().size(), 1u);
}

// An owner channel that runs `hook` on each delivery and takes it.
struct HookChannel : channels::Channel {
  explicit HookChannel(std::function<void()> hook) : hook(std::move(hook)) {}
  std::string id() const override { return "hook"; }
  korvelith_core::rt::Task<std::expected<void, std::string>> deliver(const channels::Outbound&) override {
    hook();
    co_return std::expected<void, std::string>{};
  }
  std::function<void()> hook;
};

// One delivery cut off between its post to "main" and its acknowledgement: the channel
// takes the notice, then the inbox cannot be saved (a folder where it must go), which
// leaves on disk what a kill there leaves; the inbox is put back afterwards.
void cut_off_before_acknowledgement(const run_fixture::World& w) {
  const auto inbox = w.dir / "inbox.json", aside = w.dir / "inbox.aside";
  w.agent->router().register_owner(std::make_shared<HookChannel>([&] {
    std::filesystem::rename(inbox, aside);
    std::filesystem::create_directories(inbox / "held");
  }));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(korvelith_core::rt::block_on(w.agent->organizer_work().deliver_notices()));
  (void)testing::internal::GetCapturedStderr();
  std::filesystem::remove_all(inbox);
  std::filesystem::rename(aside, inbox);
}

// Cut off between the post to "main" and its acknowledgement (the inbox cannot be saved
// there, which leaves on disk what a kill there leaves), the reminder is delivered again
// at the next start, to the channels only: it is in "main" exactly once.
TEST_F(InboxAction, ANoticeCutOffFromItsAcknowledgementIsInMainOnceAfterTheNextStart) {
  item("lunch", ItemKind{ItemKind::Commitment{}}, false, now.plus(-minutes(5)));
  start();
  cut_off_before_acknowledgement(w);
  EXPECT_EQ(main_texts(), std::vector<std::string>{"Reminder: Title of lunch"});

  restart();
  auto channel = std::make_shared<run_fixture::RecordingChannel>();
  w.agent->router().register_owner(channel);
  w.host->clock = now.plus(minutes(1));
  ASSERT_TRUE(korvelith_core::rt::block_on(w.agent->organizer_work().deliver_notices()));
  EXPECT_EQ(main_texts(), std::vector<std::string>{"Reminder: Title of lunch"});
  ASSERT_EQ(channel->sent().size(), 1u);
  EXPECT_EQ(channel->sent()[0].text, "Reminder: Title of lunch");
  EXPECT_FALSE(w.organizer->get("lunch")->pending_notice);
  // Delivered, the entry keeps no mark of the delivery.
  EXPECT_EQ(korvelith_testing::read_file(w.dir / "inbox.json").find("posting_notice"), std::string::npos);
}

TEST_F(InboxAction, APostCutOffFromItsAcknowledgementIsFoundInMainAfterTheClockWasSetBack) {
  item("lunch", ItemKind{ItemKind::Commitment{}}, false, now.plus(-minutes(30)));
  w.host->clock = now.plus(minutes(10));
  start();
  cut_off_before_acknowledgement(w);

  // The computer's clock is set back before the next start.
  restart();
  w.agent->router().register_owner(std::make_shared<run_fixture::RecordingChannel>());
  w.host->clock = now;
  ASSERT_TRUE(korvelith_core::rt::block_on(w.agent->organizer_work().deliver_notices()));
  EXPECT_EQ(main_texts(), std::vector<std::string>{"Reminder: Title of lunch"});
}

TEST_F(InboxAction, APostCutOffInTheMillisecondItsDeliveryBeganIsFoundInMain) {
  item("lunch", ItemKind{ItemKind::Commitment{}}, false, now.plus(-minutes(5)));
  start();
  // What a kill right after the post leaves: the post's beginning saved with the entry,
  // the row in "main" stamped to the millisecond, no acknowledgement.
  const auto began = clock::LocalTime::at(now.instant + std::chrono::microseconds(400));
  auto due = w.organizer->notices(began);
  ASSERT_TRUE(due.has_value()) << due.error();
  ASSERT_EQ(due->size(), 1u);
  auto row = transcript::NewRow::assistant("Reminder: Title of lunch", {}, {});
  row.run_id.reset();
  row.created_at = began.rfc3339_millis();
  ASSERT_TRUE(w.main_session->transcript().append(std::move(row), true));

  restart();
  auto channel = std::make_shared<run_fixture::RecordingChannel>();
  w.agent->router().register_owner(channel);
  w.host->clock = now.plus(minutes(1));
  ASSERT_TRUE(korvelith_core::rt::block_on(w.agent->organizer_work().deliver_notices()));
  EXPECT_EQ(main_texts(), std::vector<std::string>{"Reminder: Title of lunch"});
  EXPECT_EQ(channel->sent().size(), 1u);
}

TEST_F(InboxAction, ChannelsThatDoNotAnswerInTimeAreAFailedDeliveryAndFreeTheGate) {
  item("lunch", ItemKind{ItemKind::Commitment{}}, false, now.plus(-minutes(5)));
  start();
  auto stalled = std::make_shared<run_fixture::StalledChannel>();
  w.agent->router().register_owner(stalled);
  w.agent->organizer_work().set_delivery_limit(std::chrono::milliseconds(200));
  // Lets a delivery that waits for the channel end at last, so a missing limit fails
  // the checks below instead of hanging the test.
  std::jthread release([stalled](std::stop_token stop) {
    for (int i = 0; i < 200 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stalled->release();
  });

  ASSERT_TRUE(korvelith_core::rt::block_on(w.agent->organizer_work().organizer_tick()));
  EXPECT_EQ(stalled->calls(), 1);
  ASSERT_EQ(w.host->notified().size(), 1u);
  EXPECT_EQ(w.host->notified()[0].second.rfind("the owner's channels did not answer within ", 0), 0u)
      << w.host->notified()[0].second;
  auto kept = w.organizer->get("lunch");
  EXPECT_EQ(kept->pending_notice, "Reminder: Title of lunch");
  EXPECT_EQ(kept->last_error, organizer::kDeliveryFailedText);
  EXPECT_EQ(main_texts(), std::vector<std::string>{"Reminder: Title of lunch"});
  // The gate is free again: the next pass runs.
  EXPECT_TRUE(w.agent->organizer_work().try_acquire());
}

TEST_F(InboxAction, AFailureAfterTheAcceptIsLoggedAndTheAcceptStillAnswers) {
  item("order", ItemKind{ItemKind::Order{.merchant = "Shop"}}, true);
  start();
  // A folder in the file's place fails the save's rename, as root too.
  tracker->on_check = [&] {
    std::filesystem::remove(w.dir / "inbox.json");
    std::filesystem::create_directories(w.dir / "inbox.json/held");
  };
  testing::internal::CaptureStderr();
  auto r = act("order", ItemAction::Accept{});
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[assistant] inbox check after accept: save inbox: "), std::string::npos) << err;
  EXPECT_EQ(announced(), std::vector<std::string>{"inbox:accepted:order"});
  EXPECT_EQ(listed(r, "order")["status"], "Accepted");
}

TEST_F(InboxAction, ATrackerThatThrowsOnAcceptIsAFailedCheckAndTheAcceptStillAnswers) {
  item("order", ItemKind{ItemKind::Order{.merchant = "Shop"}}, true);
  item("lunch", ItemKind{ItemKind::Commitment{}}, false, now.plus(-minutes(60)));
  start();
  tracker->on_check = [] { throw std::runtime_error("tracker broke"); };
  testing::internal::CaptureStderr();
  auto r = act("order", ItemAction::Accept{true, std::nullopt, std::nullopt});
  const auto err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_NE(err.find("[assistant] inbox check order: tracker broke"), std::string::npos) << err;
  // Recorded as a failed check (whose notice goes out with the one due), the accept announced.
  EXPECT_EQ(announced(), (std::vector<std::string>{"inbox:observed:order", "notice:Title of order", "inbox:noticed:order",
                                                   "notice:Title of lunch", "inbox:noticed:lunch", "inbox:accepted:order"}));
  EXPECT_EQ(listed(r, "order")["proposed"], false);
  EXPECT_NE(listed(r, "order")["last_error"], nullptr);
  EXPECT_TRUE(w.agent->organizer_work().try_acquire());
}

TEST_F(InboxAction, TheTickSkipsItsPassWhileTheGateIsHeld) {
  item("lunch", ItemKind{ItemKind::Commitment{}}, false, now.plus(-minutes(5)));
  start();
  {
    auto held = w.agent->organizer_work().try_acquire();
    ASSERT_TRUE(held);
    ASSERT_TRUE(korvelith_core::rt::block_on(w.agent->organizer_work().organizer_tick()));
    EXPECT_TRUE(announced().empty());
  }
  ASSERT_TRUE(korvelith_core::rt::block_on(w.agent->organizer_work().organizer_tick()));
  EXPECT_EQ(announced(), (std::vector<std::string>{"notice:Title of lunch", "inbox:noticed:lunch"}));
}

// ---- the organizer's pass of a tick, with the real checks against the tracking stand-in ----

using korvelith_testing::eventually;

class OrganizerTick : public InboxAction {
 protected:
  void SetUp() override {
    InboxAction::SetUp();
    standin.write_ca(w.dir / "ca.pem");
    auto client = tracking::Client::from_environment();
    client.aftership_base = standin.aftership_base();
    client.flightaware_base = standin.flightaware_base();
    client.options.ca_file = w.dir / "ca.pem";
    // Far beyond any test: a request ends only when answered or abandoned.
    client.options.timeout = std::chrono::milliseconds(std::chrono::minutes(10));
    services = std::make_shared<tracking::Services>(client);
  }
  void start_checking(bool with_key = true) {
    if (with_key) ASSERT_TRUE(w.host->secret_store->set("tracking-aftership", korvelith_core::SecretString("as-key")));
    start();
    w.agent->organizer_work().set_tracker(services);
  }
  // A package due `ago` before now, answered "InTransit" by the stand-in.
  void package(const std::string& id, minutes ago, std::chrono::milliseconds delay = {}) {
    auto it = item(id, ItemKind{ItemKind::Package{.tracking_id = "as-" + id}});
    seeded.back().next_check = now.plus(-ago);
    auto answer = tracking_standin::json_answer(200, {{"data", {{"tracking", {{"id", "as-" + id}, {"tag", "InTransit"}}}}}});
    answer.delay = delay;
    standin.script("GET", path_of(id), answer);
  }
  static std::string path_of(const std::string& id) {
    return std::string(tracking_standin::kAftershipPath) + "/trackings/as-" + id;
  }
  std::vector<std::string> requested_paths() const {
    std::vector<std::string> out;
    for (const auto& r : standin.requests()) out.push_back(r.path);
    std::ranges::sort(out);
    return out;
  }
  std::optional<std::string> tracking_detail() const {
    auto runs = w.agent->activity().snapshot();
    auto it = runs.find(activity::Task::Tracking);
    if (it == runs.end()) return std::nullopt;
    EXPECT_TRUE(it->second.ok);
    return it->second.detail.value_or("");
  }
  // A tick run from a thread of the test, as the scheduler's task would.
  std::future<std::expected<void, std::string>> tick_in_background() {
    return std::async(std::launch::async,
                      [this] { return korvelith_core::rt::block_on(w.agent->organizer_work().organizer_tick()); });
  }

  // Releases a held stand-in when a test ends early, before its tick's future is waited for.
  struct Release {
    tracking_standin::TrackingStandin& standin;
    ~Release() { standin.release(); }
  };

  tracking_standin::TrackingStandin standin;
  std::shared_ptr<tracking::Services> services;
};

TEST_F(OrganizerTick, TenDueWatchesTheEightOldestAreCheckedFourAtATime) {
  for (int i = 0; i < 10; ++i) package("p" + std::to_string(i), minutes(100 - i));
  start_checking();
  // Held, the first checks stay in flight together: the pass starts exactly four.
  standin.hold();
  auto ticking = tick_in_background();
  Release release{standin};
  ASSERT_TRUE(eventually([&] { return standin.in_flight() == 4; }));
  standin.release();
  ASSERT_TRUE(ticking.get());

  EXPECT_EQ(standin.most_in_flight(), 4u);
  std::vector<std::string> oldest;
  for (int i = 0; i < 8; ++i) oldest.push_back(path_of("p" + std::to_string(i)));
  EXPECT_EQ(requested_paths(), oldest);
  EXPECT_EQ(tracking_detail(), "Checked 8");
  auto observed = announced();
  EXPECT_EQ(std::ranges::count_if(observed, [](const std::string& a) { return a.starts_with("inbox:observed:"); }), 8);
  for (int i = 0; i < 10; ++i) {
    auto stored = w.organizer->get("p" + std::to_string(i));
    EXPECT_EQ(stored->status, i < 8 ? "In transit" : "Waiting") << i;
  }
}

TEST_F(OrganizerTick, WatchesThatEndWithoutALookupStillCountAsChecked) {
  struct Row {
    std::string id;
    ItemKind watch;
    std::string status, error;
    bool finished;
  };
  const std::vector<Row> rows = {
      {"flight", ItemKind{ItemKind::Flight{"KL1234", now.plus(-std::chrono::hours(49)), "AMS"}},
       "Flight watch expired after 48 hours. Review the flight manually.", "", true},
      {"parcel", ItemKind{ItemKind::Package{.tracking_id = "as-parcel"}}, "Waiting",
       "Connect aftership in tracking settings first", false},
  };
  for (const auto& row : rows) {
    item(row.id, row.watch);
    seeded.back().next_check = now.plus(-minutes(1));
  }
  start_checking(false);
  rename_hold::Watch saves("activity.json");
  ASSERT_TRUE(korvelith_core::rt::block_on(w.agent->organizer_work().organizer_tick()));
  EXPECT_TRUE(standin.requests().empty());
  EXPECT_EQ(tracking_detail(), "Checked 2");
  // "Checked 2" is saved on the blocking pool, not on a thread of the runtime.
  EXPECT_EQ(saves.renames(), 1);
  EXPECT_EQ(saves.on_runtime(), 0);
  for (const auto& row : rows) {
    auto stored = w.organizer->get(row.id);
    EXPECT_EQ(stored->monitoring_finished, row.finished) << row.id;
    if (row.finished) EXPECT_EQ(stored->status, row.status) << row.id;
    EXPECT_EQ(stored->last_error.value_or(""), row.error) << row.id;
  }
}

TEST_F(OrganizerTick, NoDueWatchRecordsNoActivity) {
  item("lunch", ItemKind{ItemKind::Commitment{}});
  start_checking();
  ASSERT_TRUE(korvelith_core::rt::block_on(w.agent->organizer_work().organizer_tick()));
  EXPECT_EQ(tracking_detail(), std::nullopt);
}

TEST_F(OrganizerTick, ASaveThatFailsMidPassAbandonsTheChecksStillRunning) {
  // One answer comes at once; the other three would take five minutes, far past the test.
  package("quick", minutes(10));
  for (const auto* id : {"slow1", "slow2", "slow3", "slow4"}) package(id, minutes(5), std::chrono::minutes(5));
  start_checking();
  // A folder in the file's place fails the save's rename, as root too.
  std::filesystem::remove(w.dir / "inbox.json");
  std::filesystem::create_directories(w.dir / "inbox.json/held");

  auto ticked = korvelith_core::rt::block_on(w.agent->organizer_work().organizer_tick());
  ASSERT_FALSE(ticked);
  EXPECT_EQ(ticked.error().rfind("save inbox: ", 0), 0u) << ticked.error();
  // Abandoned, the slow requests are dropped by the client rather than answered.
  EXPECT_TRUE(eventually([&] { return standin.in_flight() == 0; })) << standin.in_flight();
  EXPECT_LE(standin.requests().size(), 5u);
  EXPECT_TRUE(announced().empty());
  EXPECT_EQ(tracking_detail(), std::nullopt);
  EXPECT_TRUE(w.agent->organizer_work().try_acquire());
}

TEST_F(OrganizerTick, OfTwoPassesStartedTogetherTheSecondReturnsAtOnce) {
  package("p", minutes(1));
  start_checking();
  standin.hold();
  auto first = tick_in_background();
  Release release{standin};
  ASSERT_TRUE(eventually([&] { return standin.in_flight() == 1; }));
  // Answered while the first pass still waits for the stand-in: it did nothing. Run aside,
  // so a second pass that waits (for the gate, or on a held request of its own) fails here
  // instead of hanging the test.
  auto second = tick_in_background();
  ASSERT_EQ(second.wait_for(seconds(30)), std::future_status::ready);
  ASSERT_TRUE(second.get());
  EXPECT_EQ(standin.requests().size(), 1u);
  standin.release();
  ASSERT_TRUE(first.get());
  EXPECT_EQ(standin.requests().size(), 1u);
  EXPECT_EQ(tracking_detail(), "Checked 1");
}

// A tracking service whose checks of the held items wait, deaf to their token, until the
// test lets each go (as a key read stuck in the keyring would); the others answer at once,
// "In transit", except the one named to throw.
struct GatedTracker : tracking::Tracker {
  GatedTracker(std::vector<std::string> held, std::string throwing = {}) : throwing(std::move(throwing)) {
    for (auto& id : held) gates.emplace(std::move(id), korvelith_core::Channel<char>(1));
  }
  korvelith_core::rt::Task<organizer::CheckOutcome> check(std::shared_ptr<const organizer::Organizer>, const Item& item,
                                                         clock::LocalTime, korvelith_core::CancelToken) const override {
    const std::string id = item.id;
    {
      std::lock_guard lock(mu);
      started.push_back(id);
    }
    if (auto it = gates.find(id); it != gates.end()) {
      auto gate = it->second;
      auto waiting = gate.recv();
      (void)co_await std::move(waiting);
    }
    if (id == throwing) throw std::runtime_error("the keyring went away");
    ++ended;
    co_return organizer::Observation{"In transit", "transit", "On its way."};
  }
  void let_go(const std::string& id) const { (void)gates.at(id).try_send(1); }
  void let_all_go() const {
    for (auto& [id, gate] : gates) (void)gate.try_send(1);
  }
  std::vector<std::string> started_ids() const {
    std::lock_guard lock(mu);
    return started;
  }

  mutable std::map<std::string, korvelith_core::Channel<char>> gates;  // filled before any check
  std::string throwing;
  mutable std::mutex mu;
  mutable std::vector<std::string> started;  // under mu, in the order the checks began
  mutable std::atomic<int> ended{0};
};

class GatedTick : public InboxAction {
 protected:
  // Packages due `ago` minutes before now, in this order the oldest first.
  void due(const std::vector<std::string>& ids) {
    int ago = 100;
    for (const auto& id : ids) {
      item(id, ItemKind{ItemKind::Package{.tracking_id = "as-" + id}});
      seeded.back().next_check = now.plus(-minutes(ago--));
    }
  }
  void start_gated(std::shared_ptr<GatedTracker> gated) {
    gating = std::move(gated);
    start();
    w.agent->organizer_work().set_tracker(gating);
  }
  std::future<std::expected<void, std::string>> tick_in_background() {
    return std::async(std::launch::async,
                      [this] { return korvelith_core::rt::block_on(w.agent->organizer_work().organizer_tick()); });
  }
  // Lets every held check go when a test ends early, before its tick's future is waited for.
  struct LetGo {
    const GatedTracker& tracker;
    ~LetGo() { tracker.let_all_go(); }
  };

  std::shared_ptr<GatedTracker> gating;
};

TEST_F(GatedTick, ResultsAreRecordedAsTheyEndAndEachEndStartsTheNextCheck) {
  due({"a", "b", "c", "d", "e"});
  start_gated(std::make_shared<GatedTracker>(std::vector<std::string>{"a", "b", "c", "d", "e"}));
  auto ticking = tick_in_background();
  LetGo let_go{*gating};
  ASSERT_TRUE(eventually([&] { return gating->started_ids().size() == 4; }));
  EXPECT_EQ(gating->started_ids(), (std::vector<std::string>{"a", "b", "c", "d"}));

  // The second ends first: recorded while the first is still out, and its place goes to
  // the fifth at once.
  gating->let_go("b");
  std::vector<std::string> seen;
  ASSERT_TRUE(eventually([&] {
    for (auto& a : announced()) seen.push_back(std::move(a));
    return std::ranges::count(seen, "inbox:observed:b") == 1;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"inbox:observed:b"}));
  EXPECT_EQ(w.organizer->get("b")->status, "In transit");
  ASSERT_TRUE(eventually([&] { return gating->started_ids().size() == 5; }));
  EXPECT_EQ(gating->started_ids().back(), "e");

  gating->let_all_go();
  ASSERT_TRUE(ticking.get());
  for (auto& a : announced()) seen.push_back(std::move(a));
  EXPECT_EQ(std::ranges::count_if(seen, [](const std::string& a) { return a.starts_with("inbox:observed:"); }), 5);
  EXPECT_EQ(w.agent->activity().snapshot().at(activity::Task::Tracking).detail, "Checked 5");
}

TEST_F(GatedTick, ACheckThatThrowsIsRecordedAsFailedAndFreesTheGate) {
  due({"boom", "fine"});
  start_gated(std::make_shared<GatedTracker>(std::vector<std::string>{}, "boom"));
  auto ticking = tick_in_background();
  // Generous: the pass takes milliseconds, or never ends.
  if (ticking.wait_for(seconds(30)) != std::future_status::ready) {
    new auto(std::move(ticking));  // left behind: its destructor would wait for good
    FAIL() << "the pass never ended";
  }
  ASSERT_TRUE(ticking.get());
  EXPECT_EQ(w.organizer->get("boom")->last_error.value_or(""), "Tracking check failed");
  EXPECT_EQ(w.organizer->get("fine")->status, "In transit");
  EXPECT_EQ(w.agent->activity().snapshot().at(activity::Task::Tracking).detail, "Checked 2");
  EXPECT_TRUE(w.agent->organizer_work().try_acquire());
}

TEST_F(GatedTick, ChecksDeafToTheirAbandonAreWaitedForOneLimitInAll) {
  // The quick one's save fails with four checks still out that ignore being abandoned.
  due({"quick", "stuck1", "stuck2", "stuck3", "stuck4"});
  start_gated(std::make_shared<GatedTracker>(std::vector<std::string>{"stuck1", "stuck2", "stuck3", "stuck4"}));
  std::filesystem::remove(w.dir / "inbox.json");
  std::filesystem::create_directories(w.dir / "inbox.json/held");

  auto ticking = tick_in_background();
  LetGo let_go{*gating};
  // Does not hang: one limit (5 s) for all four.
  ASSERT_EQ(ticking.wait_for(3 * agent::OrganizerWork::kAbandonLimit), std::future_status::ready);
  auto ticked = ticking.get();
  ASSERT_FALSE(ticked);
  EXPECT_EQ(ticked.error().rfind("save inbox: ", 0), 0u) << ticked.error();
  EXPECT_EQ(gating->started_ids().size(), 5u);
  EXPECT_TRUE(w.agent->organizer_work().try_acquire());

  // Ending late, with the inbox writable again, they record nothing.
  std::filesystem::remove_all(w.dir / "inbox.json");
  gating->let_all_go();
  ASSERT_TRUE(eventually([&] { return gating->ended == 5; }));
  EXPECT_TRUE(announced().empty());
  for (const auto* id : {"stuck1", "stuck2", "stuck3", "stuck4"}) EXPECT_EQ(w.organizer->get(id)->status, "Waiting") << id;
  EXPECT_FALSE(std::filesystem::exists(w.dir / "inbox.json"));
}

// An owner channel that runs `before` on each message first.
class HookedChannel : public run_fixture::RecordingChannel {
 public:
  korvelith_core::rt::Task<std::expected<void, std::string>> deliver(const channels::Outbound& message) override {
    if (before) {
      auto hook = korvelith_core::rt::blocking([this, message] { before(message); });
      co_await std::move(hook);
    }
    auto recording = RecordingChannel::deliver(message);
    co_return co_await std::move(recording);
  }
  std::function<void(const channels::Outbound&)> before;
};

TEST_F(InboxAction, ACardCompletedBeforeItsTurnInTheDeliveryGetsNoNotice) {
  item("first", ItemKind{ItemKind::Commitment{}}, false, now.plus(-minutes(10)));
  item("second", ItemKind{ItemKind::Commitment{}}, false, now.plus(-minutes(5)));
  start();
  auto channel = std::make_shared<HookedChannel>();
  // The owner completes the second card while the first one's notice is out.
  channel->before = [&](const channels::Outbound& m) {
    if (m.title == "Title of first") ASSERT_TRUE(w.organizer->act("second", ItemAction{ItemAction::Complete{}}, now));
  };
  w.agent->router().register_owner(channel);

  ASSERT_TRUE(korvelith_core::rt::block_on(w.agent->organizer_work().deliver_notices()));
  ASSERT_EQ(channel->sent().size(), 1u);
  EXPECT_EQ(channel->sent()[0].title, "Title of first");
  EXPECT_EQ(main_texts(), std::vector<std::string>{"Reminder: Title of first"});
  EXPECT_EQ(announced(), (std::vector<std::string>{"notice:Title of first", "inbox:noticed:first"}));
  auto second = w.organizer->get("second");
  EXPECT_TRUE(second->done);
  EXPECT_FALSE(second->notified_at);
}

// ---- reply follow-ups closed by the owner's sent mail ----

class FollowUpResolution : public InboxAction {
 protected:
  // A mail Date header `ago` before now.
  std::string date_before(std::chrono::seconds ago) const {
    const std::time_t t = std::chrono::floor<std::chrono::seconds>(now.instant - ago).time_since_epoch().count();
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    return fmt::format("{:%a, %d %b %Y %H:%M:%S} +0000", utc);
  }
  mailbox::FullMessage mail(std::string id, std::string thread, std::chrono::seconds ago, std::string label) const {
    return mailbox::FullMessage{id, std::move(thread), "Bob <bob@example.com>", "ann@example.com", "Lunch?",
                                date_before(ago), "", "", {std::move(label)}};
  }
  // The mirror of ann@example.com, written as the mailbox writes it.
  void mirror(const std::vector<mailbox::FullMessage>& messages) {
    w.host->mail = run_fixture::empty_mailboxes(w.dir / "mirror");
    auto account = w.host->mail->account("acc", "ann@example.com");
    ASSERT_TRUE(account) << account.error();
    for (const auto& m : messages) ASSERT_TRUE((*account)->put(m));
    ASSERT_TRUE((*account)->persist_index());
  }
  void reply_card(std::string id, std::string account, std::string thread, bool proposed = false) {
    item(std::move(id),
         ItemKind{ItemKind::FollowUp{.follow_up = organizer::FollowUpKind::Reply, .account = std::move(account),
                                     .thread_id = std::move(thread)}},
         proposed);
    seeded.back().status = proposed ? "Proposed" : "Open";
  }
  // One scheduler tick, as the scheduler runs it (no proactive runs).
  void tick() {
    w.host->proactive = false;
    korvelith_core::rt::block_on(w.agent->background().scheduler_tick(korvelith_core::CancelToken()));
  }
};

TEST_F(FollowUpResolution, OnlyASentMessageAfterTheCardClosesIt) {
  // Cards are made 48 hours before now.
  mirror({mail("m1", "t-answered", std::chrono::hours(50), "INBOX"), mail("m2", "t-answered", std::chrono::hours(1), "SENT"),
          mail("m3", "t-old", std::chrono::hours(60), "SENT"), mail("m4", "t-old", std::chrono::hours(2), "INBOX"),
          mail("m5", "t-proposed", std::chrono::hours(1), "SENT")});
  reply_card("answered", "ann@example.com", "t-answered");
  reply_card("old", "ann@example.com", "t-old");
  reply_card("proposed", "ann@example.com", "t-proposed", true);
  reply_card("elsewhere", "zed@example.com", "t-answered");  // no mirror of that account
  start();
  tick();
  EXPECT_EQ(announced(), std::vector<std::string>{"inbox:changed:answered"});
  auto closed = w.organizer->get("answered");
  EXPECT_TRUE(closed->done);
  EXPECT_EQ(closed->status, "Replied");
  EXPECT_EQ(last_inbox["item"]["status"], "Replied");
  for (const auto* id : {"old", "proposed", "elsewhere"}) EXPECT_FALSE(w.organizer->get(id)->done) << id;

  // Once closed, the next tick finds nothing more to do.
  tick();
  EXPECT_TRUE(announced().empty());
}

TEST_F(FollowUpResolution, AFailedSaveIsLoggedAndClosesNothing) {
  mirror({mail("m1", "t1", std::chrono::hours(1), "SENT")});
  reply_card("answered", "ann@example.com", "t1");
  start();
  std::filesystem::remove(w.dir / "inbox.json");
  std::filesystem::create_directories(w.dir / "inbox.json/held");
  testing::internal::CaptureStderr();
  tick();
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[assistant] follow-ups resolve: save inbox: "), std::string::npos) << err;
  EXPECT_TRUE(announced().empty());
  EXPECT_FALSE(w.organizer->get("answered")->done);
}

}  // namespace
