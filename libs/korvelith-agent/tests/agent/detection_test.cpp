// The detection loop over a mirror written with the mailbox writer, with a scripted model
// server for decisions and extractions: which candidate goes first, the screen, failed
// attempts, the permit and the switches, the filing of a card, and the loop's end.

#include <gtest/gtest.h>
#include <korvelith_agent_testing/clock.hpp>
#include <korvelith_agent_testing/rename_hold.hpp>
#include <korvelith_agent_testing/run_fixture.hpp>
#include <korvelith_core/power.hpp>
#include <korvelith_testing/testing.hpp>

#include "korvelith_agent/api/scheduler.hpp"

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <thread>

using namespace run_fixture;
using korvelith_agent_testing::at;
namespace rt = korvelith_core::rt;
namespace fs = std::filesystem;
using std::chrono::seconds;

namespace {

const clock::LocalTime kNow = at("2025-03-01T10:00:00+01:00");
const std::string kOrderReply = R"({"is_order": true, "merchant": "Shop", "summary": "Shipped today."})";
const std::string kNoOrder = R"({"is_order": false})";
const std::string kFollowUpReply = R"({"follow_up": {"kind": "reply", "title": "Sign the lease", "why": "Bob asks"}})";

// Well inside the 30 s idle wait: an event that comes within it did not wait for it.
constexpr std::chrono::milliseconds kSoon{15'000};

struct Paused {
  explicit Paused(bool on) { korvelith_core::power::set_inference_paused(on); }
  ~Paused() { korvelith_core::power::set_inference_paused(false); }
};

// An agent at kNow whose host mirrors ann@example.com's mail and shares the account (in a real roster), the
// loop's events collected, and the loop stopped at the end.
// The fixture's host, counting the loop's looks at `may_run_proactively` (the first step of
// each pass) and throwing from the next one on request.
struct CountingHost : TestHost {
  using TestHost::TestHost;
  bool may_run_proactively() const override {
    asked.fetch_add(1);
    if (throw_next.exchange(false)) throw std::runtime_error("the host broke");
    return TestHost::may_run_proactively();
  }
  mutable std::atomic<int> asked{0};
  mutable std::atomic<bool> throw_next{false};
};

struct Detecting {
  World w;
  std::shared_ptr<CountingHost> host = std::make_shared<CountingHost>(w.dir.path());
  GoogleRoster roster;
  std::shared_ptr<mailbox::Account> account;
  std::optional<korvelith_core::Subscriber<events::AgentEvent>> sub;
  std::vector<Json> detect_events, inbox_events;
  korvelith_core::CancelToken stop;

  explicit Detecting(config::AssistantConfig cfg = no_heartbeat()) {
    host->endpoint = w.host->endpoint;
    w.host = host;
    w.host->clock = kNow;
    w.host->mail = empty_mailboxes(w.dir.path() / "mirror");
    auto made = w.host->mail->account("acc-1", "ann@example.com");
    EXPECT_TRUE(made) << made.error();
    if (made) account = *made;
    w.open(cfg);
    EXPECT_TRUE(roster->add("ann@example.com", korvelith_core::SecretString("refresh"), {}, kNow));
    w.agent->accounts().set_google(roster.accounts);
    sub.emplace(w.agent->subscribe());
  }
  ~Detecting() { stop.cancel(); }

  void put(std::string id, std::string from, std::string hour, std::string subject, std::string body,
           std::vector<std::string> labels) {
    ASSERT_TRUE(account->put({id, "t-" + id, std::move(from), "ann@example.com", std::move(subject),
                              "Sat, 01 Mar 2025 " + hour + ":00:00 +0000", "", std::move(body), std::move(labels)}));
    ASSERT_TRUE(account->persist_index());
  }
  // A shipping notice: an order candidate only (a shop's updates are no follow-up).
  void order(std::string id, std::string hour, std::string number) {
    put(std::move(id), "Shop <orders@shop.example>", std::move(hour), "Your order has shipped",
        "Your parcel is on its way: " + std::move(number), {"INBOX", "CATEGORY_UPDATES"});
  }
  // A person waiting on the owner: a follow-up candidate only.
  void follow_up(std::string id, std::string hour) {
    put(std::move(id), "Bob <bob@example.com>", std::move(hour), "The lease", "Can you sign it by March 10?",
        {"INBOX"});
  }
  // Both detectors' scans, as a tick runs them (newest mail first in each queue).
  void scan() {
    const std::vector<std::string> accounts{"ann@example.com"};
    ASSERT_TRUE(w.agent->order_scanner()->scan(*w.host->mail, accounts, kNow));
    ASSERT_TRUE(w.agent->follow_up_scanner()->scan(*w.host->mail, accounts, kNow));
  }
  void start() { rt::spawn("detection test", agent::Detection::run_detect_loop(w.agent, stop)); }

  void drain() {
    while (auto e = sub->try_recv()) {
      auto j = Json::parse(e->to_line());
      if (j["type"] == "detect") detect_events.push_back(j);
      if (j["type"] == "inbox") inbox_events.push_back(j);
    }
  }
  // Waits (within `limit`) for a detect event that is not busy, after `after` events.
  bool idle_event(size_t after = 0, std::chrono::milliseconds limit = kSoon) {
    return eventually(
        [&] {
          drain();
          for (size_t i = after; i < detect_events.size(); ++i)
            if (detect_events[i]["busy"] == false) return true;
          return false;
        },
        limit);
  }
  // Waits (within `limit`) for the end of a burst that starts after `after` events.
  bool burst_end(size_t after = 0, std::chrono::milliseconds limit = kSoon) {
    return eventually(
        [&] {
          drain();
          bool busy = false;
          for (size_t i = after; i < detect_events.size(); ++i) {
            if (detect_events[i]["busy"] == true) busy = true;
            else if (busy) return true;
          }
          return false;
        },
        limit);
  }
  std::vector<Json> busy_flags() const {
    std::vector<Json> out;
    for (const auto& e : detect_events) out.push_back(e["busy"]);
    return out;
  }
  // The token limits of the requests so far: 600 is an order's extraction, 400 a
  // follow-up's, 1 a decision.
  std::vector<int> limits() const {
    std::vector<int> out;
    for (const auto& b : w.client->bodies()) out.push_back(b.value("max_tokens", -1));
    return out;
  }
};

// The first token's alternatives of a decision whose share of "Yes" comes out exactly as
// `share` when the reader works it out ("No" at probability 1, "Yes" as "A" and a
// small "a" that fine-tunes its mass); none when no figure of the search does.
std::optional<std::vector<oai::TokenLogprob>> yes_share(float share) {
  const float main = std::log(share / (1.0f - share)) - 1e-5f;
  for (float tail = -18.0f; tail < -11.0f; tail += 0.001f) {
    const std::vector<oai::TokenLogprob> top{{"B", 0.0f}, {"A", main}, {"a", tail}};
    if (auto read = decide::read(top, 2); read && read->probs.front() == share) return top;
  }
  return std::nullopt;
}

}  // namespace

// Orders always before follow-ups, whatever the queues' order; with the screen off no
// question is asked. A burst of three: busy true, true three times, then false with
// `done` back at 0 once nothing is left; the filed card reaches the inbox with its event.
TEST(DetectLoop, OrdersGoFirstAndABurstIsAnnounced) {
  Detecting d;
  d.follow_up("ask-1", "08");
  d.order("ship-1", "06", "1Z999AA10123456784");
  d.order("ship-2", "05", "1Z999AA10123456785");
  d.scan();
  ASSERT_EQ(d.w.agent->detection().detect_status(), (detect::DetectStatus{3, 0}));
  d.w.client->push(text(kOrderReply));
  d.w.client->push(text(kNoOrder));
  d.w.client->push(text(kFollowUpReply));
  d.start();
  ASSERT_TRUE(d.burst_end());
  EXPECT_EQ(d.limits(), (std::vector<int>{600, 600, 400}));
  EXPECT_EQ(d.busy_flags(), (std::vector<Json>{true, true, true, true, false}));
  EXPECT_EQ(d.detect_events[3]["status"], (Json{{"pending", 0}, {"done", 3}}));
  EXPECT_EQ(d.detect_events.back()["status"], (Json{{"pending", 0}, {"done", 0}}));
  EXPECT_EQ(d.w.agent->detection().detected(), 0u);

  const auto orders = d.w.agent->order_scanner()->state();
  EXPECT_TRUE(orders.queued.empty());
  const auto* proposed = std::get_if<detect::SeenOutcome::Proposed>(&orders.seen.at("ship-1").outcome.value);
  ASSERT_TRUE(proposed);
  EXPECT_TRUE(std::holds_alternative<detect::SeenOutcome::Nothing>(orders.seen.at("ship-2").outcome.value));
  const auto follow_ups = d.w.agent->follow_up_scanner()->state();
  EXPECT_TRUE(std::holds_alternative<detect::SeenOutcome::Proposed>(follow_ups.seen.at("ask-1").outcome.value));
  const auto card = d.w.organizer->get(proposed->item_id);
  ASSERT_TRUE(card);
  EXPECT_TRUE(card->proposed);
  EXPECT_NE(korvelith_testing::read_file(d.w.dir.path() / "inbox.json").find(proposed->item_id), std::string::npos);
  std::vector<Json> proposals;
  for (const auto& e : d.inbox_events)
    if (e["change"] == "proposed") proposals.push_back(e["id"]);
  EXPECT_EQ(proposals.size(), 2u);
  ASSERT_FALSE(proposals.empty());
  EXPECT_EQ(proposals[0], proposed->item_id);
  EXPECT_EQ(d.w.agent->activity().snapshot().at(activity::Task::MailReading), (activity::TaskRun{kNow, true}));
}

// The screen: the float nearest 0.1 passes and is read the long way, 0.0999 is set aside
// as "screened" (and counted); a word for a letter is said and the mail read anyway.
TEST(DetectLoop, TheScreenSetsAsideOnlyTheUnlikely) {
  Detecting d;
  d.w.agent->detection().set_decision_screen(true);
  d.order("ship-1", "08", "1Z999AA10123456784");
  d.order("ship-2", "07", "1Z999AA10123456785");
  d.order("ship-3", "06", "1Z999AA10123456786");
  d.scan();
  const auto at_threshold = yes_share(0.1f);
  ASSERT_TRUE(at_threshold) << "the fixture's share must be the float nearest 0.1";
  const auto below = yes_share(0.0999f);
  ASSERT_TRUE(below);
  d.w.client->push(logprobs(*at_threshold));
  d.w.client->push(text(kNoOrder));
  d.w.client->push(logprobs(*below));
  d.w.client->push(logprobs({{"Yes", 0.0f}}));
  d.w.client->push(text(kNoOrder));
  testing::internal::CaptureStderr();
  d.start();
  const bool ended = d.burst_end();
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended);
  EXPECT_EQ(d.limits(), (std::vector<int>{1, 600, 1, 1, 600}));
  const auto state = d.w.agent->order_scanner()->state();
  EXPECT_TRUE(std::holds_alternative<detect::SeenOutcome::Nothing>(state.seen.at("ship-1").outcome.value));
  const auto* screened = std::get_if<detect::SeenOutcome::Screened>(&state.seen.at("ship-2").outcome.value);
  ASSERT_TRUE(screened);
  EXPECT_EQ(screened->p_yes, 0.0999f);
  EXPECT_TRUE(std::holds_alternative<detect::SeenOutcome::Nothing>(state.seen.at("ship-3").outcome.value));
  EXPECT_NE(said.find("[assistant] screen: the model didn't answer with an option letter (it began \"Yes\"); reading "
                      "it the long way\n"),
            std::string::npos)
      << said;
  EXPECT_EQ(d.busy_flags(), (std::vector<Json>{true, true, true, true, false}));
}

// Unreadable replies: the same pass reads the candidate three times in a row, then it is
// "failed" with the last reply's start, and the counter rose by three. A model that fails
// stops the pass; after its third failure, in the third pass, the candidate is "failed"
// and no longer pending.
TEST(DetectLoop, FailedAttemptsEndACandidate) {
  Detecting d;
  d.order("ship-1", "08", "1Z999AA10123456784");
  d.scan();
  const std::string prose = "  Sorry,\n\n I   can't\thelp " + std::string(200, 'x');
  for (int i = 0; i < 3; ++i) d.w.client->push(text(prose));
  d.start();
  ASSERT_TRUE(d.burst_end());
  EXPECT_EQ(d.limits(), (std::vector<int>{600, 600, 600}));
  EXPECT_EQ(d.busy_flags(), (std::vector<Json>{true, true, true, true, false}));
  EXPECT_EQ(d.detect_events[3]["status"], (Json{{"pending", 0}, {"done", 3}}));
  const auto* failed =
      std::get_if<detect::SeenOutcome::Failed>(&d.w.agent->order_scanner()->state().seen.at("ship-1").outcome.value);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->attempts, 3u);
  const std::string snippet = "\"Sorry, I can't help " + std::string(120 - 26, 'x') + "\"";
  EXPECT_EQ(failed->error, "the reply held no JSON object; reply began: " + snippet);

  d.order("ship-2", "07", "1Z999AA10123456785");
  d.scan();
  const size_t seen = d.detect_events.size();
  for (int pass = 1; pass <= 3; ++pass) {
    d.w.client->push(failure(oai::LlmError::http(503, "loading")));
    const size_t before = d.detect_events.size();
    d.w.agent->detection().detect_wakeup().wake();
    ASSERT_TRUE(d.burst_end(before)) << pass;
    const auto state = d.w.agent->order_scanner()->state();
    EXPECT_EQ(state.queued.empty(), pass == 3) << pass;
    EXPECT_EQ(d.w.agent->detection().detect_status().pending, pass == 3 ? 0u : 1u) << pass;
  }
  EXPECT_EQ(d.detect_events.size(), seen + 6) << "busy true, then false, in each pass";
  const auto* gone =
      std::get_if<detect::SeenOutcome::Failed>(&d.w.agent->order_scanner()->state().seen.at("ship-2").outcome.value);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->attempts, 3u);
  const auto reading = d.w.agent->activity().snapshot().at(activity::Task::MailReading);
  EXPECT_FALSE(reading.ok);
  EXPECT_EQ(reading.detail, "The model couldn't be reached");
}

// A run holding the permit: the loop sends nothing and reads nothing, and starts its pass
// as the permit comes back, not after the idle wait.
TEST(DetectLoop, APermitHeldElsewhereIsWaitedForWithoutACandidate) {
  Detecting d;
  d.order("ship-1", "08", "1Z999AA10123456784");
  d.scan();
  d.w.client->push(text(kNoOrder));
  auto permit = d.w.agent->try_acquire_model();
  ASSERT_TRUE(permit);
  d.start();
  // The pass has begun with the permit held: it is to do nothing.
  ASSERT_TRUE(eventually([&] { return d.host->asked.load() >= 1; }));
  d.drain();
  EXPECT_TRUE(d.detect_events.empty());
  EXPECT_TRUE(d.w.client->bodies().empty());
  permit.reset();
  ASSERT_TRUE(d.burst_end());
  EXPECT_EQ(d.limits(), (std::vector<int>{600}));
  EXPECT_EQ(d.busy_flags(), (std::vector<Json>{true, true, false}));
}

// The switches: an off detector's queue is neither counted nor offered; switching it on
// sends a detect event and wakes the idle loop at once. Paused inference, or a host that
// holds background work back, makes no busy event.
TEST(DetectLoop, SwitchesAndPauses) {
  Detecting d;
  d.order("ship-1", "08", "1Z999AA10123456784");
  d.follow_up("ask-1", "07");
  d.scan();
  d.w.agent->detection().set_orders_enabled(false);
  d.w.agent->detection().set_follow_ups_enabled(false);
  ASSERT_TRUE(d.idle_event());
  EXPECT_EQ(d.w.agent->detection().detect_status(), (detect::DetectStatus{0, 0}));
  EXPECT_FALSE(d.w.agent->detection().next_candidate());
  EXPECT_EQ(d.w.agent->status()["orders_enabled"], false);
  ASSERT_TRUE(eventually([&] {
    d.drain();
    return d.detect_events.size() == 2;
  }));
  d.start();
  {
    Paused paused(true);
    d.w.agent->detection().set_follow_ups_enabled(true);
    ASSERT_TRUE(d.idle_event(2));
    EXPECT_EQ(d.detect_events.back()["status"], (Json{{"pending", 1}, {"done", 0}}));
    d.w.host->proactive = false;
    korvelith_core::power::set_inference_paused(false);
    const int asked = d.host->asked.load();
    d.w.agent->detection().detect_wakeup().wake();
    // The host's answer is the pass's last look before it picks a candidate.
    ASSERT_TRUE(eventually([&] { return d.host->asked.load() > asked; }));
    d.drain();
    EXPECT_EQ(d.detect_events.size(), 3u) << "no busy event while background work waits";
    EXPECT_TRUE(d.w.client->bodies().empty());
  }
  d.w.host->proactive = true;
  d.w.client->push(text(kOrderReply));
  d.w.client->push(text(kFollowUpReply));
  const size_t before = d.detect_events.size();
  d.w.agent->detection().set_orders_enabled(true);
  ASSERT_TRUE(eventually(
      [&] {
        d.drain();
        return d.detect_events.size() >= before + 5;
      },
      kSoon));
  EXPECT_EQ(d.limits(), (std::vector<int>{600, 400}));
  EXPECT_EQ(d.w.agent->status()["orders_enabled"], true);
}

// Through the scheduler: its first tick's scan queues the shipping notice and the loop it
// started files the card before the next tick; stopping the scheduler ends the loop, and
// the agent is let go.
TEST(DetectLoop, TheSchedulerStartsAndStopsTheLoop) {
  auto cfg = no_heartbeat();
  cfg.follow_ups.every = "off";
  auto d = std::make_unique<Detecting>(cfg);
  d->order("ship-1", "08", "1Z999AA10123456784");
  d->w.client->push(text(kOrderReply));
  auto stop = api::spawn_scheduler(d->w.agent, seconds(1));
  ASSERT_TRUE(eventually([&] {
    d->drain();
    return !d->inbox_events.empty();
  }));
  EXPECT_EQ(d->inbox_events[0]["change"], "proposed");
  const auto id = d->inbox_events[0]["id"].get<std::string>();
  ASSERT_TRUE(d->burst_end());
  const auto scan_file = korvelith_core::json::parse_strict(korvelith_testing::read_file(d->w.dir.path() / "orders-scan.json"));
  ASSERT_TRUE(scan_file);
  EXPECT_EQ((*scan_file)["seen"]["ship-1"]["outcome"], "proposed");
  EXPECT_EQ((*scan_file)["seen"]["ship-1"]["item_id"], id);
  EXPECT_NE(korvelith_testing::read_file(d->w.dir.path() / "inbox.json").find(id), std::string::npos);

  stop.cancel();
  // A candidate queued and a wake-up after the stop: nobody reads it.
  d->order("ship-2", "07", "1Z999AA10123456785");
  ASSERT_TRUE(d->w.agent->order_scanner()->scan(*d->w.host->mail, std::vector<std::string>{"ann@example.com"}, kNow));
  const size_t before = d->detect_events.size();
  d->w.agent->detection().detect_wakeup().wake();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  d->drain();
  EXPECT_EQ(d->detect_events.size(), before);
  EXPECT_EQ(d->w.client->bodies().size(), 1u);
  // Nothing of the loop holds the agent once it has ended.
  std::weak_ptr<agent::Agent> weak = d->w.agent;
  d.reset();
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

// A detector switched off when the assistant opened is switched on later: the next tick
// of the scheduler scans and the card is filed.
TEST(DetectLoop, ADetectorOffAtOpenScansOnTheNextTickOnceSwitchedOn) {
  auto cfg = no_heartbeat();
  cfg.orders.enabled = false;
  cfg.follow_ups.every = "off";
  Detecting d(cfg);
  d.order("ship-1", "08", "1Z999AA10123456784");
  d.w.client->push(text(kOrderReply));
  EXPECT_FALSE(d.w.agent->order_scanner()->scan_due(kNow));
  rename_hold::Watch saves("activity.json");
  auto stop = api::spawn_scheduler(d.w.agent, seconds(1));
  d.w.agent->detection().set_orders_enabled(true);
  ASSERT_TRUE(eventually([&] {
    d.drain();
    return !d.inbox_events.empty();
  }));
  EXPECT_EQ(d.inbox_events[0]["change"], "proposed");
  stop.cancel();
  // The scan's outcome was saved before its candidate was read, not on a thread of the runtime.
  EXPECT_GE(saves.renames(), 1);
  EXPECT_EQ(saves.on_runtime(), 0);
}

// A card filed while the owner's channels do not answer: the organizer's pass that follows
// waits on them for the delivery limit, and meanwhile the owner's run gets the model.
TEST(DetectLoop, ThePassAfterAFiledCardLeavesTheModelToTheOwner) {
  Detecting d;
  auto lunch = d.w.organizer->create(
      {.title = "Lunch", .due_at = kNow.plus(std::chrono::minutes(1)), .watch = organizer::ItemKind{organizer::ItemKind::Commitment{}}},
      kNow);
  ASSERT_TRUE(lunch) << lunch.error();
  d.w.host->clock = kNow.plus(std::chrono::minutes(2));
  auto stalled = std::make_shared<StalledChannel>();
  d.w.agent->router().register_owner(stalled);
  d.order("ship-1", "08", "1Z999AA10123456784");
  d.scan();
  d.w.client->push(text(kOrderReply));
  d.start();
  ASSERT_TRUE(eventually([&] { return stalled->calls() == 1; }));

  d.w.client->push(text("Here I am."));
  const auto ran = d.w.run("Are you there?");
  EXPECT_EQ(ran.text, "Here I am.");
  d.drain();
  for (const auto& e : d.inbox_events) EXPECT_NE(e["change"], "noticed") << "the delivery was still waiting";
  stalled->release();
}

// Setting a switch to the value it has changes nothing: no event, no wake-up.
TEST(DetectLoop, ASwitchSetAsItIsSaysNothing) {
  Detecting d;
  d.w.agent->detection().set_orders_enabled(true);
  d.w.agent->detection().set_follow_ups_enabled(true);
  d.w.agent->detection().set_follow_ups_enabled(false);
  ASSERT_TRUE(d.idle_event());
  d.w.agent->detection().set_follow_ups_enabled(false);
  d.w.agent->detection().set_orders_enabled(false);
  ASSERT_TRUE(eventually([&] {
    d.drain();
    return d.detect_events.size() >= 2;
  }));
  EXPECT_EQ(d.detect_events.size(), 2u);
}

// A pass that throws is logged and ends that pass only: the loop reads the mail after the
// next wake-up.
TEST(DetectLoop, AThrowEndsOnlyThePass) {
  Detecting d;
  d.order("ship-1", "08", "1Z999AA10123456784");
  d.scan();
  d.host->throw_next = true;
  testing::internal::CaptureStderr();
  d.start();
  ASSERT_TRUE(eventually([&] { return !d.host->throw_next.load(); }));
  const bool told = d.idle_event();
  d.w.client->push(text(kOrderReply));
  const size_t before = d.detect_events.size();
  d.w.agent->detection().detect_wakeup().wake();
  const bool read = d.burst_end(before);
  // The line is written before the loop waits, so it is there once the next pass ran.
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(told) << "the cut-short pass says it is not busy";
  ASSERT_TRUE(read);
  EXPECT_NE(log.find("[assistant] detect: the host broke"), std::string::npos) << log;
  EXPECT_EQ(d.limits(), (std::vector<int>{600}));
}

// The loop holds the agent only during a pass: an idle loop whose token is never cancelled
// lets a dropped agent go well before its 30 s wait ends.
TEST(DetectLoop, AnIdleLoopLetsTheAgentGo) {
  Detecting d;
  d.start();
  ASSERT_TRUE(eventually([&] { return d.host->asked.load() >= 1; }));
  std::weak_ptr<agent::Agent> weak = d.w.agent;
  d.sub.reset();
  d.w.agent.reset();
  EXPECT_TRUE(eventually([&] { return weak.expired(); }, kSoon));
}
