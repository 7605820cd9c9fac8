// The scheduler task: its period from the setting, a tick's steps with local inference
// paused and not, and the task itself announcing an approval that expired between ticks.

#include <gtest/gtest.h>
#include <korvelith_agent_testing/clock.hpp>
#include <korvelith_agent_testing/run_fixture.hpp>
#include <korvelith_core/power.hpp>
#include <korvelith_testing/command.hpp>
#include <korvelith_testing/testing.hpp>

#include "korvelith_agent/api/scheduler.hpp"

#include <fmt/chrono.h>

#include <future>

using namespace run_fixture;
using korvelith_agent_testing::at;
using korvelith_testing::ScopedEnv;
namespace rt = korvelith_core::rt;
namespace fs = std::filesystem;
namespace sch = korvelith_agent::scheduler;
using std::chrono::seconds;

namespace {

const clock::LocalTime kNow = at("2025-03-01T10:00:00+01:00");

// A job of an hourly schedule that has never run, made two hours ago: due now.
sch::Job due_job() {
  sch::Job j;
  j.id = "job-hourly";
  j.name = "hourly";
  j.prompt = "Check the hourly things";
  j.schedule = sch::Schedule{sch::Interval{3600}};
  j.created_by = "owner";
  j.created_at = kNow.plus(-std::chrono::hours(2));
  return j;
}

// Two days old: past its lifetime at kNow.
approvals::PendingApproval stale_approval(agent::Agent& agent) {
  auto queued = agent.approvals().enqueue("main", "run-1", "bash_exec", Json{{"command", "ls"}}, run::Origin::app(),
                                          kNow.plus(-std::chrono::hours(48)));
  EXPECT_TRUE(queued.has_value());
  return *queued;
}

std::vector<Json> expiries(korvelith_core::Subscriber<events::AgentEvent>& sub) {
  std::vector<Json> out;
  while (auto e = sub.try_recv()) {
    auto j = Json::parse(e->to_line());
    if (j["type"] == "approval_resolved") out.push_back(j);
  }
  return out;
}

// Drops the test's own references to the agent; the weak one left expires once every
// task has let go of it too.
std::weak_ptr<agent::Agent> let_go(World& w) {
  std::weak_ptr<agent::Agent> weak = w.agent;
  w.agent.reset();
  w.sessions = nullptr;
  w.main_session.reset();
  w.transcript = nullptr;
  return weak;
}

// A world at kNow, opened with no heartbeat, whose host mirrors ann@example.com's mail and
// shares the account with the assistant; the mirror's account, to write mail into.
std::shared_ptr<mailbox::Account> mirrored(World& w) {
  w.host->clock = kNow;
  w.host->mail = empty_mailboxes(w.dir.path() / "mirror");
  auto account = w.host->mail->account("acc-1", "ann@example.com");
  EXPECT_TRUE(account) << account.error();
  // The follow-up detector would take the shop's mails, from a person's address; it has a
  // test of its own.
  auto cfg = no_heartbeat();
  cfg.follow_ups.every = "off";
  w.open(cfg);
  GoogleRoster roster;
  EXPECT_TRUE(roster->add("ann@example.com", korvelith_core::SecretString("refresh"), {}, kNow));
  w.agent->accounts().set_google(roster.accounts);
  return account ? *account : nullptr;
}

// A message from the shop to ann, written into the mirror.
void put(mailbox::Account& account, std::string id, std::string subject, std::string body) {
  ASSERT_TRUE(account.put({id, "t-" + id, "Shop <shop@example.com>", "ann@example.com", std::move(subject),
                           "Sat, 01 Mar 2025 08:00:00 +0000", "", std::move(body), {"INBOX"}}));
  ASSERT_TRUE(account.persist_index());
}

struct Paused {
  explicit Paused(bool on) { korvelith_core::power::set_inference_paused(on); }
  ~Paused() { korvelith_core::power::set_inference_paused(false); }
};

}  // namespace

TEST(SchedulerTick, PeriodFromTheSetting) {
  struct Row {
    const char* text;
    std::optional<long> secs;
  } rows[] = {
      {"45", 45},  {"+45", 45},   {"0", 0},     {"-5", std::nullopt},   {"abc", std::nullopt},
      {"4.5", std::nullopt},      {"", std::nullopt},                   {"+", std::nullopt},
      {" 5", std::nullopt},       {"99999999999999999999", std::nullopt},
  };
  for (const auto& r : rows) {
    auto parsed = api::parse_tick(r.text);
    if (r.secs)
      EXPECT_EQ(parsed, seconds(*r.secs)) << r.text;
    else
      EXPECT_FALSE(parsed.has_value()) << r.text;
  }
  {
    ScopedEnv unset(api::kTickSetting, std::nullopt);
    EXPECT_EQ(api::scheduler_tick(), seconds(30));
  }
  {
    ScopedEnv bad(api::kTickSetting, "4.5");
    EXPECT_EQ(api::scheduler_tick(), seconds(30));
  }
  ScopedEnv set(api::kTickSetting, "+7");
  EXPECT_EQ(api::scheduler_tick(), seconds(7));
}

TEST(SchedulerTick, WhilePausedOnlyTheHeartbeatAndJobsWait) {
  World w;
  w.host->clock = kNow;
  w.open(no_heartbeat());
  ASSERT_TRUE(w.agent->background().add_job(due_job()));
  auto stale = stale_approval(*w.agent);
  auto sub = w.agent->subscribe();

  {
    Paused paused(true);
    rt::block_on(w.agent->background().scheduler_tick());
  }
  auto announced = expiries(sub);
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0], (Json{{"type", "approval_resolved"}, {"id", stale.id}, {"outcome", "expired"}}));
  EXPECT_TRUE(w.client->requests().empty());
  EXPECT_FALSE(w.agent->jobs()->get("job-hourly")->last_run.has_value());

  // Held back by the host the same way.
  w.host->proactive = false;
  rt::block_on(w.agent->background().scheduler_tick());
  EXPECT_TRUE(w.client->requests().empty());

  w.host->proactive = true;
  w.client->push(text("all quiet"));
  rt::block_on(w.agent->background().scheduler_tick());
  EXPECT_EQ(w.client->requests().size(), 1u);
  EXPECT_EQ(w.agent->jobs()->get("job-hourly")->last_run, kNow);
  EXPECT_TRUE(expiries(sub).empty());
}

// Before a model is chosen the heartbeat waits, still due, saying so and not as a
// failure; the first tick once one is chosen runs it.
TEST(SchedulerTick, TheHeartbeatWaitsForAModelAndRunsOnceOneIsChosen) {
  struct FactsHost : TestHost {
    using TestHost::TestHost;
    host::ModelFacts model_facts() const override { return facts; }
    host::ModelFacts facts;  // no model chosen
  };
  World w;
  auto host = std::make_shared<FactsHost>(w.dir.path());
  host->endpoint = w.host->endpoint;
  host->clock = kNow;
  w.host = host;
  config::AssistantConfig cfg;
  cfg.heartbeat.every = "30m";
  w.open(cfg);
  auto heartbeat = [&] { return w.agent->activity().snapshot().at(activity::Task::Heartbeat); };
  for (int tick = 0; tick < 2; ++tick) {
    rt::block_on(w.agent->background().scheduler_tick());
    EXPECT_TRUE(w.client->requests().empty());
    EXPECT_EQ(heartbeat().detail, "Waiting for a model");
    EXPECT_TRUE(heartbeat().ok);
  }
  host->facts.model = "tiny";
  w.client->push(text("NO_REPLY"));
  rt::block_on(w.agent->background().scheduler_tick());
  EXPECT_EQ(w.client->requests().size(), 1u);
  EXPECT_EQ(heartbeat().detail, "Nothing to report");
}

TEST(SchedulerTask, AnnouncesAnExpiredApprovalAtTheNextTickAndEndsWhenCancelled) {
  World w;
  w.host->clock = kNow;
  w.open(no_heartbeat());
  auto stale = stale_approval(*w.agent);
  auto sub = w.agent->subscribe();

  auto stop = api::spawn_scheduler(w.agent, seconds(1));
  auto next = rt::block_on(korvelith_core::within(seconds(60), sub.recv()));
  ASSERT_TRUE(next.has_value());
  ASSERT_TRUE(next->has_value());
  auto event = Json::parse((*next)->to_line());
  EXPECT_EQ(event, (Json{{"type", "approval_resolved"}, {"id", stale.id}, {"outcome", "expired"}}));

  // The task lets go of the agent once stopped.
  stop.cancel();
  auto weak = let_go(w);
  EXPECT_TRUE(korvelith_testing::eventually([&] { return weak.expired(); }));
}

TEST(SchedulerTask, AStopDuringAJobStartsNoFurtherRun) {
  World w;
  w.host->clock = kNow;
  w.open(no_heartbeat());
  for (const char* id : {"job-a", "job-b"}) {
    auto job = due_job();
    job.id = id;
    ASSERT_TRUE(w.agent->background().add_job(std::move(job)));
  }
  // The first job's model turn is held until the assistant has been closed.
  std::promise<void> started, released;
  auto release = released.get_future().share();
  auto held = text("first");
  held.on_start = [&started, release] {
    started.set_value();
    release.wait();
  };
  w.client->push(std::move(held));
  w.client->push(text("second"));

  auto stop = api::spawn_scheduler(w.agent, seconds(1));
  ASSERT_EQ(started.get_future().wait_for(seconds(60)), std::future_status::ready);
  // What closing the assistant does: the scheduler stops, then the runs under way end.
  stop.cancel();
  w.agent->runs().cancel_all();
  released.set_value();

  auto weak = let_go(w);
  ASSERT_TRUE(korvelith_testing::eventually([&] { return weak.expired(); }));
  EXPECT_EQ(w.client->requests().size(), 1u);
  EXPECT_EQ(w.client->remaining(), 1u);
}

// The order scan of a tick, over a mirror written with the mailbox writer: the shipping
// notice is queued and the newsletter is not, the detectors' status counts it, the loop
// is woken; a tick past the interval finds nothing new, and a scan that cannot save is
// recorded as failed and said on standard error.
TEST(SchedulerTick, OrderScanQueuesTheShippingNotice) {
  World w;
  auto account = mirrored(w);
  ASSERT_TRUE(account);
  put(*account, "ship-1", "Your order has shipped", "Your parcel is on its way: 1Z999AA10123456784");
  put(*account, "news-1", "This week's deals", "Big savings on everything in the shop");
  auto sub = w.agent->subscribe();
  auto detect_events = [&] {
    std::vector<Json> out;
    while (auto e = sub.try_recv()) {
      auto j = Json::parse(e->to_line());
      if (j["type"] == "detect") out.push_back(j);
    }
    return out;
  };
  auto order_scan = [&] { return w.agent->activity().snapshot().at(activity::Task::OrderScan); };

  rt::block_on(w.agent->background().scheduler_tick());
  const auto state = w.agent->order_scanner()->state();
  ASSERT_EQ(state.queued.size(), 1u);
  EXPECT_EQ(state.queued[0].message_id, "ship-1");
  EXPECT_EQ(state.queued[0].hints.tracking, (std::vector<organizer::Tracking>{{"ups", "1Z999AA10123456784"}}));
  EXPECT_TRUE(std::holds_alternative<detect::SeenOutcome::NotCandidate>(state.seen.at("news-1").outcome.value));
  EXPECT_EQ(order_scan(), (activity::TaskRun{kNow, true, "1 to read"}));
  EXPECT_EQ(detect_events(),
            (std::vector<Json>{{{"type", "detect"}, {"busy", false}, {"status", {{"pending", 1}, {"done", 0}}}}}));
  EXPECT_EQ(w.agent->status()["detect"], (Json{{"pending", 1}, {"done", 0}}));
  EXPECT_TRUE(w.agent->detection().detect_wakeup().take());

  // Before the interval has passed nothing is scanned or recorded.
  w.host->clock = kNow.plus(std::chrono::minutes(4));
  rt::block_on(w.agent->background().scheduler_tick());
  EXPECT_EQ(order_scan().at, kNow);

  const auto later = kNow.plus(std::chrono::minutes(5));
  w.host->clock = later;
  rt::block_on(w.agent->background().scheduler_tick());
  EXPECT_EQ(order_scan(), (activity::TaskRun{later, true, "Nothing new"}));
  EXPECT_TRUE(detect_events().empty());
  EXPECT_FALSE(w.agent->detection().detect_wakeup().take());

  // A folder where the scan file must go: the save fails.
  const auto file = w.dir.path() / "orders-scan.json";
  ASSERT_TRUE(fs::remove(file));
  fs::create_directory(file);
  put(*account, "ship-2", "Shipped", "Parcel 1Z999AA10123456785");
  const auto last = kNow.plus(std::chrono::minutes(10));
  w.host->clock = last;
  testing::internal::CaptureStderr();
  rt::block_on(w.agent->background().scheduler_tick());
  const std::string said = testing::internal::GetCapturedStderr();
  const auto failed = order_scan();
  EXPECT_EQ(failed.at, last);
  EXPECT_FALSE(failed.ok);
  ASSERT_TRUE(failed.detail);
  EXPECT_TRUE(failed.detail->starts_with("save orders-scan.json: ")) << *failed.detail;
  EXPECT_NE(said.find("[assistant] orders scan: " + *failed.detail + "\n"), std::string::npos) << said;
  EXPECT_TRUE(detect_events().empty());
}

// The follow-up scan of a tick, right after the order scan, over a mirror written with the
// mailbox writer: only the newest received message of the thread that waits on the owner
// is queued, the answered thread is passed over, and the detectors' status counts both
// queues; a follow-up scan that cannot save is recorded as failed and said on standard
// error.
TEST(SchedulerTick, FollowUpScanQueuesTheWaitingThread) {
  World w;
  w.host->clock = kNow;
  w.host->mail = empty_mailboxes(w.dir.path() / "mirror");
  auto account = w.host->mail->account("acc-1", "ann@example.com");
  ASSERT_TRUE(account) << account.error();
  auto put = [&](std::string id, std::string thread, std::string from, std::string to, std::string hour,
                 std::string subject, std::string body, std::vector<std::string> labels) {
    ASSERT_TRUE((*account)->put({id, thread, std::move(from), std::move(to), std::move(subject),
                                 "Sat, 01 Mar 2025 " + hour + ":00:00 +0000", "", std::move(body),
                                 std::move(labels)}));
    ASSERT_TRUE((*account)->persist_index());
  };
  put("ship-1", "t-ship", "Shop <orders@shop.example>", "ann@example.com", "05", "Your order has shipped",
      "Your parcel is on its way: 1Z999AA10123456784", {"INBOX", "CATEGORY_UPDATES"});
  put("ask-1", "t-ask", "Bob <bob@example.com>", "ann@example.com", "06", "The lease", "Did you get it?", {"INBOX"});
  put("ask-2", "t-ask", "Bob <bob@example.com>", "ann@example.com", "07", "Re: The lease",
      "Can you sign it by March 10?", {"INBOX"});
  put("ans-1", "t-ans", "Carol <carol@example.com>", "ann@example.com", "06", "Dinner", "Are you free Friday?",
      {"INBOX"});
  put("ans-2", "t-ans", "Ann <ann@example.com>", "carol@example.com", "07", "Re: Dinner", "Yes!", {"SENT"});
  w.open(no_heartbeat());
  GoogleRoster roster;
  ASSERT_TRUE(roster->add("ann@example.com", korvelith_core::SecretString("refresh"), {}, kNow));
  w.agent->accounts().set_google(roster.accounts);
  auto sub = w.agent->subscribe();
  auto activity_tasks = [&] {
    std::vector<std::string> out;
    while (auto e = sub.try_recv()) {
      auto j = Json::parse(e->to_line());
      if (j["type"] == "activity") out.push_back(j["task"].get<std::string>());
    }
    return out;
  };
  auto follow_up_scan = [&] { return w.agent->activity().snapshot().at(activity::Task::FollowUpScan); };

  rt::block_on(w.agent->background().scheduler_tick());
  const auto state = w.agent->follow_up_scanner()->state();
  ASSERT_EQ(state.queued.size(), 1u);
  const auto& queued = state.queued[0];
  EXPECT_EQ(queued.message_id, "ask-2");
  EXPECT_TRUE(queued.hints.human_sender && queued.hints.owner_addressed && queued.hints.asks);
  EXPECT_EQ(queued.hints.dates, (std::vector<std::string>{"by March 10"}));
  for (const char* id : {"ask-1", "ans-1", "ship-1"})
    EXPECT_TRUE(std::holds_alternative<detect::SeenOutcome::NotCandidate>(state.seen.at(id).outcome.value)) << id;
  EXPECT_EQ(w.agent->order_scanner()->state().queued.size(), 1u);
  EXPECT_EQ(follow_up_scan(), (activity::TaskRun{kNow, true, "1 to read"}));
  EXPECT_EQ(activity_tasks(), (std::vector<std::string>{"order_scan", "follow_up_scan"}));
  EXPECT_EQ(w.agent->status()["detect"], (Json{{"pending", 2}, {"done", 0}}));
  EXPECT_TRUE(fs::exists(w.dir.path() / "follow-ups-scan.json"));

  // A switched-off detector's queue is not counted.
  w.agent->follow_up_scanner()->set_enabled(false);
  EXPECT_EQ(w.agent->detection().detect_status().pending, 1u);
  w.agent->follow_up_scanner()->set_enabled(true);

  // A folder where the scan file must go: the save fails.
  const auto file = w.dir.path() / "follow-ups-scan.json";
  ASSERT_TRUE(fs::remove(file));
  fs::create_directory(file);
  put("ask-3", "t-ask", "Bob <bob@example.com>", "ann@example.com", "08", "Re: The lease", "Any news?", {"INBOX"});
  const auto later = kNow.plus(std::chrono::minutes(5));
  w.host->clock = later;
  testing::internal::CaptureStderr();
  rt::block_on(w.agent->background().scheduler_tick());
  const std::string said = testing::internal::GetCapturedStderr();
  const auto failed = follow_up_scan();
  EXPECT_EQ(failed.at, later);
  EXPECT_FALSE(failed.ok);
  ASSERT_TRUE(failed.detail);
  EXPECT_TRUE(failed.detail->starts_with("save follow-ups-scan.json: ")) << *failed.detail;
  EXPECT_NE(said.find("[assistant] follow-ups scan: " + *failed.detail + "\n"), std::string::npos) << said;
}

// A tick whose stop has come before its due order scan: the scan reads and saves
// nothing, and the stop is neither recorded as the scan's outcome nor said on standard
// error; the next tick that is not stopped scans as usual.
TEST(SchedulerTick, AStoppedOrderScanLeavesNoTrace) {
  World w;
  auto account = mirrored(w);
  ASSERT_TRUE(account);
  put(*account, "ship-1", "Your order has shipped", "Your parcel is on its way: 1Z999AA10123456784");
  auto sub = w.agent->subscribe();
  auto detect_events = [&] {
    std::size_t n = 0;
    while (auto e = sub.try_recv())
      if (Json::parse(e->to_line())["type"] == "detect") ++n;
    return n;
  };
  const auto file = w.dir.path() / "orders-scan.json";
  const bool existed = fs::exists(file);

  korvelith_core::CancelToken stop;
  stop.cancel();
  testing::internal::CaptureStderr();
  rt::block_on(w.agent->background().scheduler_tick(stop));
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said.find("orders scan"), std::string::npos) << said;
  EXPECT_FALSE(w.agent->activity().snapshot().contains(activity::Task::OrderScan));
  EXPECT_EQ(detect_events(), 0u);
  EXPECT_FALSE(w.agent->detection().detect_wakeup().take());
  EXPECT_TRUE(w.agent->order_scanner()->state().queued.empty());
  EXPECT_EQ(fs::exists(file), existed);

  rt::block_on(w.agent->background().scheduler_tick());
  EXPECT_EQ(w.agent->activity().snapshot().at(activity::Task::OrderScan), (activity::TaskRun{kNow, true, "1 to read"}));
  EXPECT_EQ(detect_events(), 1u);
}

// The probe's scan of a mirror as the tick runs it: the shipping notice is queued by the
// order detector and the person's question by the follow-up detector, once each, and a
// second run finds nothing new; a detector switched off is not scanned and leaves no scan
// file; a mirror scan asked together with another request is refused rather than the
// other request dropped.
TEST(OrderScan, AgentProbeScansAMirrorOnce) {
  const fs::path probe = korvelith_testing::binary_dir() / "tools" / "agent-probe" / "agent-probe";
  korvelith_testing::TempDir dir;
  auto mail = empty_mailboxes(dir.path() / "mirror");
  auto account = mail->account("acc-1", "ann@example.com");
  ASSERT_TRUE(account) << account.error();
  // The probe scans against the real clock: mail of an hour ago is within its look-back.
  const auto date = fmt::format("{:%a, %d %b %Y %H:%M:%S} +0000", std::chrono::floor<std::chrono::seconds>(
                                                                     std::chrono::system_clock::now() - std::chrono::hours(1)));
  const std::vector<std::string> updates{"INBOX", "CATEGORY_UPDATES"};
  for (auto [id, from, subject, body] :
       {std::tuple{"ship-1", "Shop <orders@shop.example>", "Your order has shipped",
                   "Your parcel is on its way: 1Z999AA10123456784"},
        std::tuple{"news-1", "Shop <news@shop.example>", "This week's deals", "Big savings on everything in the shop"},
        std::tuple{"ask-1", "Bob <bob@example.com>", "The lease", "Can you sign it by Friday?"}})
    ASSERT_TRUE((*account)->put({id, std::string("t-") + id, from, "ann@example.com", subject, date, "", body,
                                 std::string_view(id) == "ask-1" ? std::vector<std::string>{"INBOX"} : updates}));
  ASSERT_TRUE((*account)->persist_index());
  const std::vector<std::string> args = {"--mirror", (dir.path() / "mirror" / "acc-1").string(), "--account",
                                         "ann@example.com", "--state", (dir.path() / "state").string()};
  auto first = korvelith_testing::run_program(probe, args);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(Json::parse(first.out)["orders"]["queued_now"], 1) << first.out;
  EXPECT_EQ(Json::parse(first.out)["follow_ups"]["queued_now"], 1) << first.out;
  EXPECT_EQ(Json::parse(first.out)["follow_ups"]["queued"][0]["message_id"], "ask-1") << first.out;
  auto second = korvelith_testing::run_program(probe, args);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(Json::parse(second.out)["orders"]["queued_now"], 0) << second.out;
  EXPECT_EQ(Json::parse(second.out)["follow_ups"]["queued_now"], 0) << second.out;

  auto off = args;
  off.back() = (dir.path() / "state-off").string();
  off.push_back("--no-follow-ups");
  auto skipped = korvelith_testing::run_program(probe, off);
  ASSERT_EQ(skipped.status, 0) << skipped.err;
  EXPECT_EQ(Json::parse(skipped.out)["orders"]["queued_now"], 1) << skipped.out;
  EXPECT_TRUE(Json::parse(skipped.out)["follow_ups"].is_null()) << skipped.out;
  EXPECT_EQ(Json::parse(skipped.out)["detect"]["pending"], 1) << skipped.out;
  EXPECT_FALSE(fs::exists(dir.path() / "state-off" / "follow-ups-scan.json"));
  EXPECT_TRUE(fs::exists(dir.path() / "state-off" / "orders-scan.json"));

  for (const std::vector<std::string>& other :
       {std::vector<std::string>{"--job", "job-1"}, {"--tool", "memory_search", "{}"}}) {
    auto both = args;
    both.insert(both.end(), other.begin(), other.end());
    auto refused = korvelith_testing::run_program(probe, both);
    EXPECT_NE(refused.status, 0) << other[0] << ": " << refused.out;
    EXPECT_NE(refused.err.find("excludes"), std::string::npos) << other[0] << ": " << refused.err;
  }
}
