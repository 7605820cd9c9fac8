// The agent object: opening under the state lock, runs on sessions (against the real
// llama-server on a tiny model), cancelling, and the approval resume task.

#include "korvelith_agent/agent.hpp"

#include <gtest/gtest.h>
#include <korvelith_agent_testing/run_fixture.hpp>
#include <korvelith_testing/testing.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <latch>
#include <regex>
#include <set>
#include <thread>

#include "tiny_server.hpp"

using namespace run_fixture;
namespace fs = std::filesystem;
namespace rt = korvelith_core::rt;
using korvelith_testing::write_file;

// The spawned process gets this environment; POSIX leaves the declaration to the program.
extern char** environ;

namespace {

// Keeps the permission bits and drops the file type, so a regular file of mode 0100600 gives 0600.
// When stat fails, the zeroed struct gives 0 and the expectation names the path.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

}  // namespace

TEST(AgentOpen, MakesPrivateFoldersAndHoldsTheStateLock) {
  World w;
  w.open();
  const fs::path state = w.dir.path();
  // The empty name stands for the state folder itself, so its own mode is checked too.
  for (const char* dir : {"", "sessions", "approvals", "approvals/pending", "skills"})
    EXPECT_EQ(mode_of(state / dir), 0700u) << dir;
  EXPECT_EQ(mode_of(state / "lock"), 0600u);
  EXPECT_TRUE(fs::exists(state / "MEMORY.md")) << "memory is seeded";
  EXPECT_TRUE(agent::is_locked(state));

  // A second agent on the same folder, in this process too, is refused.
  auto second = agent::Agent::open_with({}, w.host, oai::OpenAiClient::make_default(), nullptr, {});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, agent::OpenError::Kind::Locked);
  EXPECT_EQ(second.error().lock_path, state / "lock");

  // Dropping the agent releases the lock.
  w.agent.reset();
  // The session handle is dropped along with the agent. World's organizer handle is still kept, so
  // the check also shows that this handle does not hold the lock.
  w.main_session.reset();
  EXPECT_FALSE(agent::is_locked(state));
  // Opening once more shows that the freed folder can be used again, not just that the lock looks
  // free.
  auto again = agent::Agent::open_with({}, w.host, oai::OpenAiClient::make_default(), nullptr, {});
  EXPECT_TRUE(again.has_value());
}

TEST(AgentOpen, AnUnreadableInboxFailsTheOpeningAndFreesTheFolder) {
  World w;
  korvelith_testing::write_file(
      w.dir / "inbox.json",
      R"([{"id":"item-1","title":"t","watch":{"kind":"commitment"},"created_at":"2026-05-01T10:00:00Z",)"
      "\n"
      R"("done":false,"status":"Open","monitoring_finished":false}])");
  auto opened = agent::Agent::open_with({}, w.host, oai::OpenAiClient::make_default(), nullptr, {});
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().text(), "read inbox: missing field `revision` at line 2 column 57");
  EXPECT_FALSE(agent::is_locked(w.dir.path()));
  // The size is 94 characters for the first line, one newline and 58 for the second. Any edit to
  // the literals changes this number and may move the column above.
  EXPECT_EQ(korvelith_testing::read_file(w.dir / "inbox.json").size(), 153u) << "the file is left as it was";
}

TEST(AgentOpen, ALockHeldByAnotherProcessLeavesTheFolderUntouched) {
  korvelith_testing::TempDir dir;
  const fs::path state = dir / "state";
  fs::create_directory(state);
  const std::string lock = (state / "lock").string();
  // The flock tool takes the lock from a separate process and keeps it while sleep runs; with -n
  // it gives up at once if the lock is taken.
  std::vector<std::string> args{"flock", "-n", lock, "sleep", "30"};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must not change until the spawn is done.
  // The null entry ends the list.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawnp(&pid, "flock", nullptr, nullptr, argv.data(), environ), 0);
  // The spawn returns before the child has the lock. Without this wait the agent could get there
  // first and open normally.
  ASSERT_TRUE(eventually([&] { return agent::is_locked(state); }));

  auto host = std::make_shared<TestHost>(state);
  auto opened = agent::Agent::open_with({}, host, oai::OpenAiClient::make_default(), nullptr, {});
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, agent::OpenError::Kind::Locked);
  EXPECT_EQ(opened.error().lock_path, state / "lock");
  // The lock file is the sole entry, so the refused opening made none of the folders that a normal
  // one creates and seeded no memory file.
  EXPECT_EQ(names_in(state), (std::set<std::string>{"lock"}));
}

TEST(AgentOpen, FailuresNameTheStepAndReleaseTheLock) {
  struct Row {
    const char* what;
    std::function<void(const fs::path&, config::AssistantConfig&)> prepare;
    std::string error;  // "{state}" stands for the state folder
  } rows[] = {
      {"damaged jobs", [](const fs::path& s, auto&) { write_file(s / "jobs.json", "{\"jobs\": 5}"); },
       "open jobs: {state}/jobs.json: invalid type: integer `5`, expected a sequence at line 1 column 10"},
      {"heartbeat of 0m", [](const fs::path&, auto& c) { c.heartbeat.every = "0m"; },
       R"([assistant.heartbeat] every: duration "0m" is zero)"},
      {"bad active hours", [](const fs::path&, auto& c) { c.heartbeat.active_hours = "0900"; },
       R"([assistant.heartbeat] active_hours "0900" is not HH:MM-HH:MM)"},
      {"bad mail interval", [](const fs::path&, auto& c) { c.mail.every = "5x"; },
       R"([assistant.mail] every: duration "5x": unknown unit 'x' (use s, m, h or d))"},
      {"a file where the sessions folder goes", [](const fs::path& s, auto&) { write_file(s / "sessions", ""); },
       "open sessions: "},
  };
  for (const auto& r : rows) {
    // Each row gets a folder of its own, so a file damaged for one case cannot affect the next.
    korvelith_testing::TempDir dir;
    const fs::path state = dir / "state";
    fs::create_directory(state);
    config::AssistantConfig cfg;
    r.prepare(state, cfg);
    auto host = std::make_shared<TestHost>(state);
    auto opened = agent::Agent::open_with(cfg, host, oai::OpenAiClient::make_default(), nullptr, {});
    ASSERT_FALSE(opened.has_value()) << r.what;
    // A kind other than Locked separates a failed step from a folder in use.
    EXPECT_EQ(opened.error().kind, agent::OpenError::Kind::Other) << r.what;
    std::string want = r.error;
    // The placeholder is 7 characters long, and the real path is known just here because each
    // folder is temporary.
    if (auto at = want.find("{state}"); at != std::string::npos) want.replace(at, 7, state.string());
    // Compared as a prefix, so the sessions row can stop before the system's own error text. A
    // message shorter than expected still fails. In the jobs row, column 10 is where the 5 stands
    // in the file.
    EXPECT_EQ(opened.error().message.substr(0, want.size()), want) << r.what;
    EXPECT_FALSE(agent::is_locked(state)) << r.what << ": nothing of a failed open survives";
  }
}

TEST(AgentRuns, SubmitRunAndCancelAgainstTheRealServer) {
  std::string why;
  auto server = agent_probe::TinyServer::start(korvelith_testing::sidecar_dir() / "llama-server", &why);
  ASSERT_TRUE(server) << why;
  World w;
  // Replaced before open(), so the agent starts out with the real server and not the scripted one.
  w.host->endpoint = server->endpoint();
  w.open(no_heartbeat());
  // One subscriber serves the whole test. events_of takes events from it run by run, which works
  // because the runs follow one another.
  auto sub = w.agent->subscribe();

  // The session's turn held here: the submitted run has claimed its slot and waits, so a
  // second submit meets the claim.
  auto held = w.main_session->turn_permit().try_acquire();
  ASSERT_TRUE(held);
  auto first = w.agent->runs().submit("main", {"Hello there"}, run::Origin::app());
  ASSERT_TRUE(first.has_value()) << first.error().text();
  // The id is run-, some hex digits, a dash and exactly six more hex digits.
  EXPECT_TRUE(std::regex_match(*first, std::regex("run-[0-9a-f]+-[0-9a-f]{6}"))) << *first;
  auto second = w.agent->runs().submit("main", {"Again"}, run::Origin::app());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), "a run is already in progress on this session");
  held->release();

  auto events = events_of(sub, *first);
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front()["type"], "run_started");
  EXPECT_EQ(events[1]["type"], "message");
  // Checks what lies between the owner's message and the reply. With 6 events, indexes 2 and 3
  // must be deltas, 4 is the reply and 5 the finish; with 4 events the loop has nothing to check.
  for (size_t i = 2; i + 2 < events.size(); ++i) EXPECT_EQ(events[i]["type"], "delta") << i;
  EXPECT_EQ(events[events.size() - 2]["type"], "message");
  ASSERT_EQ(events.back()["type"], "run_finished");
  EXPECT_EQ(events.back()["stop"]["kind"], "completed") << server->log();
  for (const auto& e : events) EXPECT_EQ(e["session"], "main");
  // The finish event can arrive while the session still counts as running, so the test waits
  // before it reads the file or submits again.
  ASSERT_TRUE(eventually([&] { return !w.main_session->running(); }));
  // Opened afresh from its path, so the rows come from disk and not from the live transcript's
  // memory.
  auto rows = transcript::Transcript::open(w.transcript->path()).value().rows_after(0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].content, "Hello there");
  EXPECT_EQ(rows[1].run_id, *first);

  auto third = w.agent->runs().submit("main", {"Once more"}, run::Origin::app());
  ASSERT_TRUE(third.has_value()) << third.error().text();
  EXPECT_EQ(events_of(sub, *third).back()["stop"]["kind"], "completed");

  // A run waiting for the model is told to stop by `cancel`.
  ASSERT_TRUE(eventually([&] { return !w.main_session->running(); }));
  // Holding the model keeps the fourth run waiting, so the cancel cannot come after its
  // completion.
  auto model = w.agent->try_acquire_model();
  ASSERT_TRUE(model);
  auto fourth = w.agent->runs().submit("main", {"Stop me"}, run::Origin::app());
  ASSERT_TRUE(fourth.has_value());
  // No wait is needed before this call: submit has already claimed the session, so there is a run
  // to cancel.
  EXPECT_TRUE(w.agent->runs().cancel("main"));
  auto stopped = events_of(sub, *fourth);
  ASSERT_FALSE(stopped.empty());
  EXPECT_EQ(stopped.back()["stop"]["kind"], "cancelled");
  // The permit is kept until the cancelled finish has been seen, which shows that the run stopped
  // without getting the model.
  model.reset();

  // Nothing to cancel: an unknown key creates no session.
  EXPECT_FALSE(w.agent->runs().cancel("nobody"));
  EXPECT_FALSE(fs::exists(w.dir / "sessions" / "nobody.jsonl"));
  // The session exists but its run is over, so there is nothing left to cancel.
  EXPECT_FALSE(w.agent->runs().cancel("main"));
}

TEST(AgentRuns, ARunMeetingASubmittedRunThatWaitsForItsTurnIsBusy) {
  World w;
  w.open(no_heartbeat());
  w.client->push(text("first answer"));
  // Every other runtime thread is held, so the submitted run cannot take the turn that is
  // handed back below before `run` asks for it.
  const size_t others = rt::thread_count() - 1;
  std::latch go(1);
  std::atomic<size_t> parked{0};
  for (size_t i = 0; i < others; ++i)
    rt::spawn("parked", [](std::latch& go, std::atomic<size_t>& parked) -> rt::Task<void> {
      // Counted before the thread blocks. A blocked thread cannot start another of these tasks, so
      // a count equal to others means that each of them sits on a thread of its own.
      ++parked;
      // Blocks the thread itself on purpose; a co_await here would hand it back to the runtime.
      go.wait();
      co_return;
    }(go, parked));
  ASSERT_TRUE(eventually([&] { return parked.load() == others; }));

  // World and latch come in as parameters because a coroutine's frame keeps its parameters but not
  // a lambda's captures. The references stay good since block_on returns after the coroutine has
  // ended.
  auto outcome = rt::block_on([](World& w, std::latch& go) -> rt::Task<std::expected<run::RunOutcome, agent::SubmitError>> {
    auto held = w.main_session->turn_permit().try_acquire();
    auto id = w.agent->runs().submit("main", {"first"}, run::Origin::app());
    // The turn is free from here on, yet the first run's claim remains. The refusal below
    // therefore comes from the claim and not from a turn that is taken.
    held->release();
    run::Inbound inbound{"second"};
    auto origin = run::Origin::app();
    auto second = co_await w.agent->runs().run("main", std::move(inbound), std::move(origin));
    // The other threads are let go after the answer is in, so the submitted run can now take its
    // turn.
    go.count_down();
    co_return second;
  }(w, go));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, agent::SubmitError::Kind::Busy);
  ASSERT_TRUE(eventually([&] { return !w.main_session->running(); }));
  // The two rows are the first message and its answer, so the refused message left nothing in the
  // transcript.
  ASSERT_EQ(w.rows().size(), 2u) << "the submitted run went ahead";
  EXPECT_EQ(w.rows()[1].content, "first answer");

  // With the session free, `run` waits for its turn and runs.
  w.client->push(text("second answer"));
  run::Inbound again{"again"};
  auto ran = rt::block_on(w.agent->runs().run("main", std::move(again), run::Origin::app()));
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(ran->text, "second answer");
}

TEST(AgentRuns, TheResumeTaskDeliversOnlyACompletedNonBlankReply) {
  World w;
  w.open(no_heartbeat());
  auto channel = std::make_shared<RecordingChannel>();
  w.agent->router().register_owner(channel);
  // Blocks until the resume is over, so the channel can be checked right after it returns.
  auto resume = [&](std::string message) {
    rt::block_on(w.agent->runs().resume_after_approval("main", std::move(message), "appr-1", true));
  };

  w.client->push(text("  Sent the mail.\n"));
  resume("The owner approved.");
  auto sent = channel->sent();
  ASSERT_EQ(sent.size(), 1u);
  // The delivered text is trimmed, while the transcript row checked below keeps the reply with its
  // spaces and newline.
  EXPECT_EQ(sent[0].text, "Sent the mail.");
  EXPECT_EQ(sent[0].session, "main");
  EXPECT_FALSE(sent[0].title.has_value());
  EXPECT_FALSE(sent[0].approval.has_value());
  EXPECT_EQ(w.rows().back().content, "  Sent the mail.\n");

  // The blank, failed and cancelled replies and the one without the flag are not checked one by
  // one; the count at the end covers all four.
  w.client->push(text(" \n\t "));
  resume("The owner approved.");
  w.client->push(failure(oai::LlmError::http(500, "boom")));
  resume("The owner approved.");
  // Cancelled while it waits for the model.
  {
    // The run cannot reach the server while the model is held, so no script is queued for this
    // case.
    auto model = w.agent->try_acquire_model();
    ASSERT_TRUE(model);
    // resume() blocks this thread, so the cancel has to come from another one. It waits until the
    // session is running, since an earlier cancel would find nothing to stop.
    std::thread canceller([&] {
      ASSERT_TRUE(eventually([&] { return w.main_session->running(); }));
      EXPECT_TRUE(w.agent->runs().cancel("main"));
    });
    resume("The owner denied.");
    // Joined while the model permit is still held, so the run cannot get the model before the
    // cancel is done.
    canceller.join();
  }
  // Without the flag nothing is delivered either.
  w.client->push(text("Done."));
  rt::block_on(w.agent->runs().resume_after_approval("main", "The owner approved.", "appr-2", false));
  // Still one message, the trimmed reply from the first case.
  EXPECT_EQ(channel->sent().size(), 1u);
}

TEST(AgentEvents, InboxAndMailEventsCarryNoSessionAndTheCurrentState) {
  World w;
  organizer::Item card;
  card.id = "i1";
  card.title = "Reply to Bob";
  card.status = "Open";
  // Written before the opening so that the agent knows the card and can put it in the event for
  // i1.
  w.seed_inbox({card});
  w.open(no_heartbeat());
  auto sub = w.agent->subscribe();
  w.agent->emit_inbox(events::InboxChange::Proposed, "i1");
  w.agent->emit_inbox(events::InboxChange::Deleted, "gone");
  w.agent->mail_work().emit_mail(true);
  std::vector<Json> got;
  while (auto e = sub.try_recv()) got.push_back(Json::parse(e->to_line()));
  // An exact count, so an additional event from elsewhere would fail the test; the heartbeat is
  // off for that reason too.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["type"], "inbox");
  EXPECT_FALSE(got[0].contains("session"));
  EXPECT_EQ(got[0]["change"], "proposed");
  EXPECT_EQ(got[0]["item"]["title"], "Reply to Bob");
  EXPECT_FALSE(got[1].contains("item")) << "an item that no longer exists is left out";
  EXPECT_EQ(got[2]["type"], "mail_index");
  EXPECT_EQ(got[2]["busy"], true);
  EXPECT_EQ(got[2]["status"]["enabled"], true);

  // A kept wake-up is taken once; the organizer permit is not shared.
  w.agent->mail_work().mail_wakeup().wake();
  // Two wake-ups without a take in between merge into one: the first take finds it and the second
  // finds nothing.
  w.agent->mail_work().mail_wakeup().wake();
  EXPECT_TRUE(w.agent->mail_work().mail_wakeup().take());
  EXPECT_FALSE(w.agent->mail_work().mail_wakeup().take());
  // The permit lives as long as this variable, so it has to stay in scope for the second attempt
  // to be refused.
  auto tick = w.agent->organizer_work().try_acquire();
  EXPECT_TRUE(tick);
  EXPECT_FALSE(w.agent->organizer_work().try_acquire());
}
