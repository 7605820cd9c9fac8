// The mail loop and the mail scan on a real agent: summaries through the scripted model
// server and the real llama-server, passes announced and stopped, the permit shared with
// the owner's runs, the owner's switches, scans of real mirrors, the mail vectors through
// the embeddings stand-in, and the scheduler starting it all over a mirror synced from the
// Google stand-in.

#include <gtest/gtest.h>

#include <embed_standin/embed_standin.hpp>
#include <google_standin/google_standin.hpp>
#include <korvelith_agent_testing/clock.hpp>
#include <korvelith_agent_testing/run_fixture.hpp>
#include <korvelith_agent_testing/standin_tokens.hpp>
#include <korvelith_core/power.hpp>
#include <korvelith_testing/llama_server.hpp>
#include <korvelith_testing/testing.hpp>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "korvelith_agent/api/scheduler.hpp"
#include "korvelith_agent/mail/summary.hpp"

using namespace run_fixture;
using korvelith_agent_testing::at;
namespace rt = korvelith_core::rt;
using agent::MailPass;
using namespace std::chrono_literals;

namespace {

constexpr const char* kAnn = "ann@example.com";
const clock::LocalTime kNow = at("2025-03-01T10:00:00+01:00");

tools::google::gmail::FullMessage message(std::string id, int hour, std::string body = "") {
  return {id,
          "t-" + id,
          "Bob <bob@example.com>",
          kAnn,
          "Subject " + id,
          fmt::format("Sat, 01 Mar 2025 {:02}:00:00 +0000", hour),
          "snippet of " + id,
          body.empty() ? "The body of " + id : std::move(body),
          {"INBOX"}};
}

// An agent at kNow whose host mirrors ann's mail (written here, never fetched) and which
// shares ann's account; the detectors are off so that only the mail loop asks the model.
struct MailWorld : World {
  // `own_host`, when given, stands in for the world's host.
  explicit MailWorld(config::AssistantConfig cfg = no_heartbeat(), std::shared_ptr<TestHost> own_host = nullptr) {
    if (own_host) {
      own_host->state = dir.path();
      own_host->endpoint = host->endpoint;
      host = std::move(own_host);
    }
    host->clock = kNow;
    host->mail = empty_mailboxes(dir.path() / "mirror");
    auto opened = host->mail->account("acc-1", kAnn);
    EXPECT_TRUE(opened) << opened.error();
    account = *opened;
    // A mirror whose first download is done: the index takes in what it holds.
    account->update_store([](mailbox::Store& s) { s.state.backfill_complete = true; });
    cfg.orders.every = "off";
    cfg.follow_ups.every = "off";
    open(cfg);
    EXPECT_TRUE(roster->add(kAnn, korvelith_core::SecretString("refresh"), {}, kNow));
    agent->accounts().set_google(roster.accounts);
    index = agent->accounts().mail_index();
    events_sub.emplace(agent->subscribe());
  }

  // The messages written into the mirror and taken into the index.
  void mirror(const std::vector<tools::google::gmail::FullMessage>& messages) {
    for (const auto& m : messages) ASSERT_TRUE(account->put(m));
    ASSERT_TRUE(account->persist_index());
    ASSERT_TRUE(rt::block_on(agent->mail_work().mail_scan_tick()));
  }
  std::expected<MailPass, std::string> pass(korvelith_core::CancelToken cancel = {}) {
    return rt::block_on(agent->mail_work().mail_summarize_until(std::move(cancel)));
  }
  // The mail-index events since the last call.
  std::vector<Json> mail_events() {
    std::vector<Json> out;
    while (auto e = events_sub->try_recv()) {
      auto j = Json::parse(e->to_line());
      if (j["type"] == "mail_index") out.push_back(std::move(j));
    }
    return out;
  }
  // The busy flags of the mail-index events since the last call.
  std::vector<bool> busy() {
    std::vector<bool> out;
    for (const auto& j : mail_events()) out.push_back(j["busy"].get<bool>());
    return out;
  }
  std::optional<activity::TaskRun> activity_of(activity::Task task) const {
    auto runs = agent->activity().snapshot();
    auto it = runs.find(task);
    if (it == runs.end()) return std::nullopt;
    return it->second;
  }
  mail::MailEntry entry(std::string_view id) const {
    auto e = index->get(id);
    EXPECT_TRUE(e) << id;
    return e.value_or(mail::MailEntry{});
  }

  GoogleRoster roster;
  std::shared_ptr<mailbox::Account> account;
  std::shared_ptr<mail::MailIndexer> index;
  std::optional<korvelith_core::Subscriber<events::AgentEvent>> events_sub;
};

// A host that counts the readings of its clock, and those made on one of the runtime's
// threads.
class RuntimeNotingHost : public TestHost {
 public:
  clock::LocalTime now() const override {
    ++calls;
    if (rt::on_runtime_thread()) ++on_runtime;
    return TestHost::now();
  }
  mutable std::atomic<int> calls{0}, on_runtime{0};
};

std::string user_text(const oai::ChatRequest& request) {
  for (const auto& m : request.messages)
    if (m.role == oai::Role::User) return m.content;
  return {};
}

}  // namespace

// Three messages, newest first: busy at the first permit and after each summary, idle
// after the closing refresh; each summary stored with its activity, each request small.
TEST(MailLoop, APassSummarisesNewestFirstAndAnnouncesItself) {
  MailWorld w;
  w.mirror({message("m1", 7, "Lunch moves to Friday.\n\n> quoted earlier text"), message("m2", 8), message("m3", 9)});
  EXPECT_EQ(w.activity_of(activity::Task::MailScan), (activity::TaskRun{kNow, true, "3 new"}));
  EXPECT_EQ(w.busy(), (std::vector<bool>{false}));
  for (const char* s : {"```\nThree summary.\n```", "\"Two summary.\"", "One   summary."}) w.client->push(text(s));

  EXPECT_EQ(w.pass(), MailPass::Idle);
  EXPECT_EQ(w.busy(), (std::vector<bool>{true, true, true, true, false}));
  EXPECT_EQ(w.entry("m3").summary, "Three summary.");
  EXPECT_EQ(w.entry("m2").summary, "Two summary.");
  EXPECT_EQ(w.entry("m1").summary, "One summary.");
  EXPECT_EQ(w.entry("m1").summarized_at, kNow);
  EXPECT_EQ(w.activity_of(activity::Task::MailSummary), (activity::TaskRun{kNow, true, std::nullopt}));

  auto requests = w.client->requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& body : w.client->bodies()) {
    EXPECT_EQ(body["temperature"], 0.0) << body;
    EXPECT_EQ(body["max_tokens"], 200) << body;
    EXPECT_FALSE(body.contains("tools")) << body;
  }
  EXPECT_NE(user_text(requests[0]).find("Subject: Subject m3"), std::string::npos);
  EXPECT_NE(user_text(requests[2]).find("Lunch moves to Friday."), std::string::npos);
  EXPECT_EQ(user_text(requests[2]).find("quoted earlier text"), std::string::npos) << "the body is cleaned";

  // Nothing left: a pass is idle at once and says nothing.
  EXPECT_EQ(w.pass(), MailPass::Idle);
  EXPECT_TRUE(w.busy().empty());
}

// Empty replies count attempts and the pass goes on; after three the entry keeps its
// snippet and older mail is summarised.
TEST(MailLoop, UnreadableRepliesRetireAMessageAndThePassGoesOn) {
  MailWorld w;
  w.mirror({message("old", 7), message("new", 9)});
  for (const char* s : {"", "```\n```", "\"  \""}) w.client->push(text(s));
  w.client->push(text("The older one."));

  EXPECT_EQ(w.pass(), MailPass::Idle);
  EXPECT_EQ(w.entry("new").attempts, 3u);
  EXPECT_FALSE(w.entry("new").summary);
  EXPECT_EQ(w.entry("old").summary, "The older one.");
  EXPECT_EQ(w.client->requests().size(), 4u);
  EXPECT_EQ(w.client->remaining(), 0u);
  EXPECT_TRUE(w.index->next_to_summarize(10).empty());
}

// A failing model stops the pass after one attempt; the failure is the activity's detail.
TEST(MailLoop, AModelFailureStopsThePassAfterOneAttempt) {
  MailWorld w;
  w.mirror({message("old", 7), message("new", 9)});
  w.client->push(failure(oai::LlmError::http(500, "the server broke")));
  EXPECT_EQ(w.pass(), MailPass::Stopped);
  EXPECT_EQ(w.entry("new").attempts, 1u);
  EXPECT_EQ(w.entry("old").attempts, 0u);
  EXPECT_EQ(w.client->requests().size(), 1u);
  auto run = w.activity_of(activity::Task::MailSummary);
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->ok);
  EXPECT_NE(run->detail.value_or("").find("the server broke"), std::string::npos) << run->detail.value_or("");
  EXPECT_EQ(w.busy(), (std::vector<bool>{false, true, false}));
}

// A stop while the model answers is no fault of the message: nothing is counted.
TEST(MailLoop, CancellingMidStreamRecordsNoAttempt) {
  MailWorld w;
  w.mirror({message("m1", 9)});
  korvelith_core::CancelToken cancel;
  auto s = text("never read");
  s.on_start = [cancel] { cancel.cancel(); };
  w.client->push(s);
  EXPECT_EQ(w.pass(cancel), MailPass::Cancelled);
  EXPECT_EQ(w.entry("m1").attempts, 0u);
  EXPECT_FALSE(w.entry("m1").summary);
  EXPECT_FALSE(w.activity_of(activity::Task::MailSummary));
}

// Without a model, or with a message the mirror no longer holds, the pass ends or moves on.
TEST(MailLoop, NoModelIsAnErrorAndAVanishedMessageLeavesTheIndex) {
  MailWorld w;
  w.mirror({message("kept", 7), message("gone", 9)});
  ASSERT_TRUE(w.account->drop_message("gone"));
  w.host->endpoint.reset();
  auto ended = w.pass();
  ASSERT_FALSE(ended);
  EXPECT_FALSE(ended.error().empty());
  EXPECT_EQ(w.entry("gone").attempts, 0u) << "no model is nobody's fault";

  w.host->endpoint.emplace();
  w.host->endpoint->base_url = w.client->base_url();
  w.host->endpoint->model = "tiny";
  w.client->push(text("Kept."));
  EXPECT_EQ(w.pass(), MailPass::Idle);
  EXPECT_FALSE(w.index->get("gone"));
  EXPECT_EQ(w.entry("kept").summary, "Kept.");
  EXPECT_EQ(w.client->requests().size(), 1u);
}

// A save that fails ends the pass with its text.
TEST(MailLoop, AFailedSaveEndsThePassWithItsText) {
  MailWorld w;
  w.mirror({message("m1", 9)});
  // A folder where the index writes its file: the save cannot replace it.
  std::filesystem::remove(w.index->path());
  std::filesystem::create_directories(w.index->path() / "in-the-way");
  w.client->push(text("A summary."));
  auto ended = w.pass();
  ASSERT_FALSE(ended);
  EXPECT_FALSE(ended.error().empty());
  EXPECT_EQ(w.busy().back(), false) << "the pass still ends idle";
}

// Paused inference or background work held back: no message is taken.
TEST(MailLoop, PausedOrHeldBackThePassTakesNothing) {
  MailWorld w;
  w.mirror({message("m1", 9)});
  w.busy();
  {
    korvelith_core::power::set_inference_paused(true);
    EXPECT_EQ(w.pass(), MailPass::Idle);
    korvelith_core::power::set_inference_paused(false);
  }
  w.host->proactive = false;
  EXPECT_EQ(w.pass(), MailPass::Idle);
  EXPECT_TRUE(w.client->requests().empty());
  EXPECT_TRUE(w.busy().empty());
}

// The owner's run holds the permit: no event, and the loop summarises as soon as the run
// lets go, without resting first.
TEST(MailLoop, ThePermitHeldElsewhereDelaysOnlyUntilItIsFree) {
  MailWorld w;
  w.mirror({message("m1", 9)});
  w.busy();
  auto held = w.agent->try_acquire_model();
  ASSERT_TRUE(held);
  EXPECT_EQ(w.pass(), MailPass::PermitBusy);
  EXPECT_TRUE(w.busy().empty());
  EXPECT_FALSE(w.entry("m1").summary);

  w.client->push(text("Summarised after the run."));
  w.agent->mail_work().set_idle_wait(std::chrono::hours(1));
  korvelith_core::CancelToken stop;
  rt::spawn("mail loop", agent::MailWork::run_mail_loop(w.agent, stop));
  // Time for the loop to find the permit taken; a slower loop only makes this check
  // weaker, never wrong.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(w.busy().empty());
  held.reset();
  EXPECT_TRUE(eventually([&] { return w.entry("m1").summary.has_value(); }, 20s));
  stop.cancel();
}

// An owner's run that starts waiting for the model during a summary gets it next: the
// pass stops after the summary under way instead of taking the permit straight back.
TEST(MailLoop, ARunWaitingForTheModelGoesBeforeTheNextSummary) {
  MailWorld w;
  w.mirror({message("m1", 7), message("m2", 8), message("m3", 9)});
  std::atomic<bool> served{false};
  korvelith_core::Channel<char> done(1);
  auto owner = [](std::shared_ptr<agent::Agent> agent, std::atomic<bool>& served,
                  korvelith_core::Channel<char> done) -> rt::Task<void> {
    auto acquiring = agent->acquire_model({});
    auto permit = co_await std::move(acquiring);
    served = permit.has_value();
    (void)co_await done.recv();
  };
  auto first = text("The newest.");
  first.on_start = [&] {
    rt::spawn("owner", owner(w.agent, served, done));
    // The summary under way ends only once the owner's acquire waits in line.
    ASSERT_TRUE(eventually([&] { return w.agent->model_waiting() == 1; }, 20s));
  };
  w.client->push(first);
  w.client->push(text("Never asked for."));
  EXPECT_EQ(w.pass(), MailPass::PermitBusy);
  EXPECT_EQ(w.entry("m3").summary, "The newest.");
  EXPECT_FALSE(w.entry("m2").summary);
  EXPECT_TRUE(eventually([&] { return served.load(); }, 20s));
  (void)done.try_send(1);
}

// The loop rests until woken: a scan that finds mail wakes it at once.
TEST(MailLoop, TheLoopWakesForNewMail) {
  MailWorld w;
  w.agent->mail_work().set_idle_wait(std::chrono::hours(1));
  korvelith_core::CancelToken stop;
  rt::spawn("mail loop", agent::MailWork::run_mail_loop(w.agent, stop));
  w.client->push(text("New mail."));
  w.mirror({message("m1", 9)});
  EXPECT_TRUE(eventually([&] { return w.entry("m1").summary.has_value(); }, 20s));
  stop.cancel();
}

// Scans follow the mirrors' generation; "Up to date" is never said mid-download.
TEST(MailScan, ScansOnlyChangedMirrorsAndSaysWhatItFound) {
  MailWorld w;
  EXPECT_TRUE(rt::block_on(w.agent->mail_work().mail_scan_tick()));
  EXPECT_EQ(w.activity_of(activity::Task::MailScan), (activity::TaskRun{kNow, true, "Up to date"}));
  EXPECT_FALSE(w.agent->mail_work().mail_wakeup().take());

  const auto later = kNow.plus(std::chrono::minutes(1));
  w.host->clock = later;
  w.mirror({message("m1", 8), message("m2", 9)});
  EXPECT_EQ(w.activity_of(activity::Task::MailScan), (activity::TaskRun{later, true, "2 new"}));
  EXPECT_TRUE(w.agent->mail_work().mail_wakeup().take()) << "the loop is woken";
  w.busy();

  // The same generation again: no scan, no record, no event.
  w.host->clock = later.plus(std::chrono::minutes(1));
  const auto revision = w.index->revision();
  EXPECT_TRUE(rt::block_on(w.agent->mail_work().mail_scan_tick()));
  EXPECT_EQ(w.index->revision(), revision);
  EXPECT_EQ(w.activity_of(activity::Task::MailScan)->at, later);
  EXPECT_TRUE(w.busy().empty());

  // A download under way: nothing new records nothing.
  w.account->update_store([](mailbox::Store& s) { s.state.backfill_complete = false; });
  ASSERT_TRUE(w.account->persist_index());
  EXPECT_TRUE(rt::block_on(w.agent->mail_work().mail_scan_tick()));
  EXPECT_NE(w.index->revision(), revision);
  EXPECT_EQ(w.activity_of(activity::Task::MailScan)->at, later);

  // A scan that cannot save is recorded, returned and announced; the next tick scans again.
  std::filesystem::remove(w.index->path());
  std::filesystem::create_directories(w.index->path() / "in-the-way");
  ASSERT_TRUE(w.account->put(message("m3", 10)));
  ASSERT_TRUE(w.account->persist_index());
  w.busy();
  auto failed = rt::block_on(w.agent->mail_work().mail_scan_tick());
  ASSERT_FALSE(failed);
  EXPECT_EQ(w.activity_of(activity::Task::MailScan), (activity::TaskRun{w.host->now(), false, failed.error()}));
  EXPECT_NE(w.index->scanned(), w.host->mail->generation());
  auto told = w.mail_events();
  ASSERT_EQ(told.size(), 1u) << "the settings learn that the file is behind";
  EXPECT_EQ(told[0]["busy"], false);
  EXPECT_TRUE(told[0]["status"].contains("save_error")) << told[0];

  // Failing again the same way, a scan that found more mail still tells the settings.
  ASSERT_TRUE(w.account->put(message("m4", 11)));
  ASSERT_TRUE(w.account->persist_index());
  ASSERT_FALSE(rt::block_on(w.agent->mail_work().mail_scan_tick()));
  told = w.mail_events();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0]["status"]["messages"], w.index->status().messages) << told[0];
  EXPECT_TRUE(told[0]["status"].contains("save_error")) << told[0];

  // The next scan saves; its event says nothing more of the failure.
  std::filesystem::remove_all(w.index->path());
  ASSERT_TRUE(rt::block_on(w.agent->mail_work().mail_scan_tick()));
  told = w.mail_events();
  ASSERT_FALSE(told.empty());
  EXPECT_FALSE(told.back()["status"].contains("save_error")) << told.back();
}

// A tick's work (the mirrors' state, the scan and its activity note) runs on the blocking
// pool: the host's clock, read for the scan and for the note, is never read on one of
// the runtime's threads.
TEST(MailScan, ATicksWorkRunsOffTheRuntimesThreads) {
  auto noting = std::make_shared<RuntimeNotingHost>();
  MailWorld w(no_heartbeat(), noting);
  const int before = noting->calls.load();
  const int on_runtime_before = noting->on_runtime.load();
  w.mirror({message("m1", 9)});
  EXPECT_EQ(w.activity_of(activity::Task::MailScan), (activity::TaskRun{kNow, true, "1 new"}));
  EXPECT_GT(noting->calls.load(), before);
  EXPECT_EQ(noting->on_runtime.load(), on_runtime_before);
}

// A download ends by marking its mirror complete, without a new index: the next scan
// still takes its mail in.
TEST(MailScan, AFinishedDownloadIsTakenIn) {
  MailWorld w;
  w.account->update_store([](mailbox::Store& s) { s.state.backfill_complete = false; });
  w.mirror({message("m1", 8), message("m2", 9)});
  EXPECT_EQ(w.index->status().messages, 0u);
  EXPECT_FALSE(w.activity_of(activity::Task::MailScan)) << "nothing is said mid-download";
  const auto generation = w.host->mail->generation();
  w.account->update_store([](mailbox::Store& s) { s.state.backfill_complete = true; });
  ASSERT_EQ(w.host->mail->generation(), generation);
  EXPECT_TRUE(rt::block_on(w.agent->mail_work().mail_scan_tick()));
  EXPECT_EQ(w.index->status().messages, 2u);
  EXPECT_EQ(w.activity_of(activity::Task::MailScan), (activity::TaskRun{kNow, true, "2 new"}));
  // Taken in, the same mirror is not scanned again.
  const auto revision = w.index->revision();
  EXPECT_TRUE(rt::block_on(w.agent->mail_work().mail_scan_tick()));
  EXPECT_EQ(w.index->revision(), revision);
}

// Indexing off in the configuration: nothing scans or summarises, and the owner's switch
// cannot turn it on.
TEST(MailSwitches, OffInTheConfigurationStaysOff) {
  struct Case {
    const char* name;
    std::string every;
    bool enabled;
  } cases[] = {{"interval off", "off", true}, {"switch off", "5m", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = no_heartbeat();
    cfg.mail.every = c.every;
    cfg.mail.enabled = c.enabled;
    MailWorld w(cfg);
    w.mirror({message("m1", 9)});
    EXPECT_FALSE(w.index->scanned());
    EXPECT_TRUE(w.index->next_to_summarize(10).empty());
    ASSERT_TRUE(w.agent->mail_work().set_mail_enabled(true));
    EXPECT_FALSE(w.index->active());
    EXPECT_TRUE(w.busy().empty());
    EXPECT_TRUE(rt::block_on(w.agent->mail_work().mail_scan_tick()));
    EXPECT_FALSE(w.index->scanned());
    EXPECT_EQ(w.pass(), MailPass::Idle);
    EXPECT_TRUE(w.client->requests().empty());
  }
}

// Off empties the index with one event; off again says nothing; on again wakes the loop.
TEST(MailSwitches, SwitchingOffEmptiesTheIndexOnce) {
  MailWorld w;
  w.mirror({message("m1", 9)});
  ASSERT_TRUE(std::filesystem::exists(w.index->path()));
  w.busy();
  (void)w.agent->mail_work().mail_wakeup().take();
  ASSERT_TRUE(w.agent->mail_work().set_mail_enabled(false));
  EXPECT_EQ(w.busy(), (std::vector<bool>{false}));
  EXPECT_EQ(w.index->status().messages, 0u);
  EXPECT_FALSE(std::filesystem::exists(w.index->path()));
  ASSERT_TRUE(w.agent->mail_work().set_mail_enabled(false));
  EXPECT_TRUE(w.busy().empty());
  EXPECT_TRUE(rt::block_on(w.agent->mail_work().mail_scan_tick()));
  EXPECT_EQ(w.index->status().messages, 0u) << "off, the mirrors are not read";

  ASSERT_TRUE(w.agent->mail_work().set_mail_enabled(true));
  EXPECT_EQ(w.busy(), (std::vector<bool>{false}));
  EXPECT_TRUE(w.agent->mail_work().mail_wakeup().take());
  EXPECT_TRUE(rt::block_on(w.agent->mail_work().mail_scan_tick()));
  EXPECT_EQ(w.index->status().messages, 1u) << "the same mirror is read again";
}

TEST(MailSwitches, TheLimitIsClampedAndAnnouncedWhenItChanges) {
  MailWorld w;
  w.busy();
  struct Case {
    std::size_t asked, stored;
    size_t events;
  } cases[] = {{50, 100, 1}, {30'000, 20'000, 1}, {20'000, 20'000, 0}, {3000, 3000, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    ASSERT_TRUE(w.agent->mail_work().set_mail_limit(c.asked));
    EXPECT_EQ(w.index->limit(), c.stored);
    EXPECT_EQ(w.busy().size(), c.events);
  }
  EXPECT_FALSE(w.agent->mail_work().mail_wakeup().take());
}

// After a pass every message has a vector, and the search finds one by its summary.
TEST(MailVectors, APassLeavesEveryMessageEmbeddedAndSearchable) {
  embed_standin::EmbedStandin standin;
  MailWorld w;
  host::LlmEndpoint e;
  e.base_url = standin.base();
  e.model = "standin";
  w.host->embedding = e;
  w.mirror({message("m1", 8), message("m2", 9)});
  w.client->push(text("Tickets for the ferry to the island."));
  w.client->push(text("The dentist moved your appointment."));
  EXPECT_EQ(w.pass(), MailPass::Idle);
  EXPECT_EQ(w.index->unembedded(), 0u);
  EXPECT_FALSE(w.index->stale());
  EXPECT_GT(standin.embed_request_count(), 0u);

  auto found = rt::block_on(w.index->search("dentist appointment", {}, kNow, 5, rt::block_on(w.agent->embedder())));
  EXPECT_TRUE(found.semantic) << found.note.value_or("");
  ASSERT_FALSE(found.hits.empty());
  EXPECT_EQ(found.hits.front().entry.id, "m1");

  // Without an embedding model the stale mark stays for the next one.
  w.host->embedding.reset();
  ASSERT_TRUE(w.index->remove("m2"));
  ASSERT_TRUE(w.index->stale());
  rt::block_on(w.agent->mail_work().refresh_mail_vectors());
  EXPECT_TRUE(w.index->stale());
}

// The real llama-server on the tiny model: its noise is still read as a summary.
TEST(MailLoop, TheRealServersReplyIsStoredAsTheSummary) {
  korvelith_testing::TinyLlamaServer::Options options;
  options.context = 4096;
  options.extra = {"--override-kv", "llama.context_length=int:4096"};
  korvelith_testing::TinyLlamaServer server(options);
  ASSERT_TRUE(server.healthy()) << server.log();
  MailWorld w;
  w.host->endpoint->base_url = server.base() + "/v1";
  w.mirror({message("m1", 9, "Dinner is at seven on Saturday. Bring the salad.")});
  EXPECT_EQ(w.pass(), MailPass::Idle);
  auto entry = w.entry("m1");
  if (entry.summary) {
    EXPECT_FALSE(entry.summary->empty());
    EXPECT_LE(entry.summary->size(), 4 * mail::kSummaryChars);
    EXPECT_EQ(w.activity_of(activity::Task::MailSummary)->ok, true);
  } else {
    // Noise that cleans down to nothing is an unreadable reply, counted as one.
    EXPECT_EQ(entry.attempts, 3u);
    EXPECT_EQ(w.activity_of(activity::Task::MailSummary)->detail, "The model's summary couldn't be read");
  }
}

// The scheduler starts the loop and the scans on the mirrors' progress: a sync from the
// Google stand-in ends with every message summarised, long before the first tick.
TEST(MailScheduler, ASyncedMirrorIsSummarisedWithoutATick) {
  google_standin::Json messages = google_standin::Json::array();
  for (int i = 0; i < 3; ++i)
    messages.push_back({{"id", fmt::format("g{}", i)},
                        {"threadId", fmt::format("t{}", i)},
                        {"labelIds", {"INBOX"}},
                        {"snippet", "snip"},
                        {"headers",
                         {{"From", "bob@example.com"},
                          {"Subject", fmt::format("Subject {}", i)},
                          {"Date", fmt::format("Sat, 01 Mar 2025 0{}:00:00 +0000", i + 1)}}},
                        {"text", fmt::format("body {}", i)}});
  google_standin::GoogleStandin standin(
      google_standin::Json{{"accounts", {{{"email", kAnn}, {"history_id", 100}, {"messages", messages}}}}});
  auto tokens = std::make_shared<korvelith_agent_testing::StandinTokens>(
      standin, std::map<std::string, std::string>{{"acc-1", kAnn}});
  mailbox::MailboxConfig fast;
  fast.pacing = 1ms;

  World w;
  w.host->clock = kNow;
  w.host->mail = mailbox::Mailboxes::with_config(w.dir.path() / "mirror", standin.gmail_base(), http::client(), tokens,
                                                 fast);
  auto cfg = no_heartbeat();
  cfg.orders.every = "off";
  cfg.follow_ups.every = "off";
  w.open(cfg);
  GoogleRoster roster;
  ASSERT_TRUE(roster->add(kAnn, korvelith_core::SecretString("refresh"), {}, kNow));
  w.agent->accounts().set_google(roster.accounts);
  for (int i = 0; i < 3; ++i) w.client->push(text(fmt::format("Summary {}.", i)));
  auto index = w.agent->accounts().mail_index();

  auto stop = api::spawn_scheduler(w.agent, std::chrono::hours(1));
  ASSERT_TRUE(rt::block_on(w.host->mail->sync("acc-1", kAnn, false, std::nullopt)));
  EXPECT_TRUE(eventually([&] { return index->status().summarized == 3; }, 30s)) << index->status().summarized;
  EXPECT_EQ(index->get("g2")->summary, "Summary 0.") << "newest first";
  stop.cancel();

  // Stopped, the loop and the scans let go of the agent.
  std::weak_ptr<agent::Agent> weak = w.agent;
  w.agent.reset();
  w.main_session.reset();
  w.sessions = nullptr;
  w.transcript = nullptr;
  EXPECT_TRUE(eventually([&] { return weak.expired(); }, 20s));
}
