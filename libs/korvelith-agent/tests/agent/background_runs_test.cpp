// The heartbeat and job runs of the agent, and what they share: posting into "main",
// report delivery and the daily note, the activity record, the sweep of leftover
// heartbeat sessions. The scripted model server drives the runs; one job runs against
// the real llama-server.

#include <gtest/gtest.h>
#include <korvelith_agent_testing/clock.hpp>
#include <korvelith_agent_testing/run_fixture.hpp>
#include <korvelith_testing/command.hpp>
#include <korvelith_testing/testing.hpp>

#include "korvelith_agent/scheduler/jobs.hpp"
#include "korvelith_agent/tools/jobs_tools.hpp"
#include "korvelith_agent/tools/notify_tools.hpp"
#include "tiny_server.hpp"

using namespace run_fixture;
using korvelith_agent_testing::at;
using korvelith_testing::eventually;
using korvelith_testing::read_file;
using tools::ToolClass;
namespace fs = std::filesystem;
namespace rt = korvelith_core::rt;
namespace sch = korvelith_agent::scheduler;

namespace {

// 2025-03-01T10:00:00+01:00
const clock::LocalTime kNow = at("2025-03-01T10:00:00+01:00");
// The trailing number is kNow in milliseconds since the Unix epoch: 10:00 at +01:00 is 09:00 UTC,
// or 1740819600 seconds. Changing kNow means changing this key, and the job session names further
// down that end in the same instant in seconds.
const std::string kHeartbeatKey = "job-heartbeat-1740819600000";

// A world whose registry holds the job tools and notify_owner, on a fixed clock, with
// one owner channel.
struct Background {
  World w;
  // Shared with the router, so a test can read what was sent after the agent has delivered it.
  std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();

  explicit Background(config::AssistantConfig cfg = {}) {
    // The clock and the registry go into the world before open() builds the agent on it. The fixed
    // clock is what lets the tests compare session keys, run times and the daily note's file name
    // exactly.
    w.host->clock = kNow;
    w.registry = std::make_shared<tools::ToolRegistry>();
    for (std::shared_ptr<const tools::Tool> t :
         {std::shared_ptr<const tools::Tool>(std::make_shared<tools::notify_tools::NotifyOwner>()),
          std::shared_ptr<const tools::Tool>(std::make_shared<tools::jobs_tools::ScheduleJob>())})
      EXPECT_TRUE(w.registry->add(t));
    w.open(std::move(cfg));
    w.agent->router().register_owner(channel);
  }

  // Blocks until the run is over, so a test can check its effects on the next line. The expected
  // holds an error only when no run outcome came back; a model failure inside the run is a value
  // whose stop is an Error.
  std::expected<run::RunOutcome, agent::SubmitError> heartbeat() { return rt::block_on(w.agent->background().run_heartbeat()); }
  std::expected<run::RunOutcome, std::string> job(std::string id) { return rt::block_on(w.agent->background().run_job(id)); }

  activity::TaskRun activity(activity::Task task) const { return w.agent->activity().snapshot().at(task); }
  bool session_file(const std::string& key) const { return fs::exists(w.dir / "sessions" / (key + ".jsonl")); }
  std::string daily_note() const { return read_file(w.dir / "memory" / "2025-03-01.md"); }
};

oai::ToolCall notify(std::string id, std::string message) {
  return call(std::move(id), "notify_owner", {{"message", std::move(message)}});
}

// The tests run the job by its id through run_job, so the hourly interval is never waited for. The
// prompt is built from the name: "Plants" gives "Check the Plants".
sch::Job job(std::string id, std::string name, sch::SessionMode session = sch::SessionMode::Main,
             sch::Delivery delivery = sch::Delivery::Owner) {
  sch::Job j;
  j.id = std::move(id);
  j.name = std::move(name);
  j.prompt = "Check the " + j.name;
  j.schedule = sch::Schedule{sch::Interval{3600}};
  j.session = session;
  j.delivery = delivery;
  j.created_by = "owner";
  j.created_at = kNow;
  return j;
}

}  // namespace

TEST(Heartbeat, OneNoticeForTwoCallsThatSayTheSameThing) {
  Background b;
  // Both calls come in one model reply and differ only in the capital letter and the final
  // punctuation, so the second has to be caught within the run, before anything is delivered.
  b.w.client->push(calls({notify("n1", "Your parcel is at the door"), notify("n2", "your parcel is at the door!")}));
  b.w.client->push(text("NO_REPLY"));
  // Subscribed before the run so that its events are there to drain once heartbeat() has returned.
  auto sub = b.w.agent->subscribe();
  auto ran = b.heartbeat();
  ASSERT_TRUE(ran.has_value()) << ran.error().text();
  EXPECT_EQ(ran->notices, std::vector<std::string>{"Your parcel is at the door"});

  // The run happened in its own session, which is gone now.
  auto requests = b.w.client->requests();
  // One request was answered with the two calls, the second, carrying their results, with
  // NO_REPLY.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].messages.back().content, b.w.agent->heartbeat()->prompt());
  EXPECT_FALSE(b.session_file(kHeartbeatKey));
  EXPECT_EQ(b.w.agent->heartbeat()->last_run(), kNow);
  std::vector<Json> results, notices;
  while (auto e = sub.try_recv()) {
    auto j = Json::parse(e->to_line());
    if (j["type"] == "tool_result") results.push_back(j);
    if (j["type"] == "notice") notices.push_back(j);
  }
  ASSERT_EQ(results.size(), 2u);
  // The refusal quotes the wording that was accepted first, not the wording of the repeated call.
  EXPECT_EQ(results[1]["content"], "Error: " + notified::refusal("Your parcel is at the door", std::nullopt));

  // Posted to "main", delivered once, announced and noted for later runs.
  auto last = b.w.rows().back();
  EXPECT_EQ(last.content, "Your parcel is at the door");
  EXPECT_EQ(last.role, oai::Role::Assistant);
  EXPECT_EQ(last.origin, run::Origin::heartbeat());
  auto sent = b.channel->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].title, "Heartbeat");
  EXPECT_EQ(sent[0].session, "main");
  EXPECT_EQ(sent[0].text, "Your parcel is at the door");
  ASSERT_EQ(notices.size(), 1u);
  // The announcement carries the run's id, which ties it to the outcome returned above.
  EXPECT_EQ(notices[0]["run_id"], ran->run_id);
  EXPECT_EQ(notices[0]["title"], "Heartbeat");
  EXPECT_NE(b.daily_note().find("[Heartbeat] already told the owner (don't send again): Your parcel is at the door"),
            std::string::npos);
  EXPECT_EQ(b.w.agent->notified().snapshot().size(), 1u);
  auto run = b.activity(activity::Task::Heartbeat);
  EXPECT_EQ(run, (activity::TaskRun{kNow, true, "Sent you a notice"}));
  // The host's own notifications are for failures; a notice that was delivered must not raise one
  // as well.
  EXPECT_TRUE(b.w.host->notified().empty());
}

TEST(Heartbeat, OnlyNoticesTheLedgerAdmitsReachTheOwner) {
  Background b;
  b.w.client->push(calls({notify("n1", "The boiler service is due this week"), notify("n2", "Rent is due on Monday")}));
  // Sent ten hours ago by another run while this one was still going.
  auto last = text("NO_REPLY");
  // The hook fires as the second model request starts, when this run has already queued both
  // notices. Admitting the rent text at that point, dated 00:00 the same day, makes it a repeat
  // that only a check at delivery time can catch.
  last.on_start = [&] {
    (void)b.w.agent->notified().admit({"Rent is due on Monday"}, kNow.plus(-std::chrono::hours(10)));
  };
  b.w.client->push(std::move(last));
  auto ran = b.heartbeat();
  ASSERT_TRUE(ran.has_value());
  // The outcome lists what the run queued, before the ledger is asked, so it still has two entries
  // although one message goes out.
  EXPECT_EQ(ran->notices.size(), 2u);
  auto sent = b.channel->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text, "The boiler service is due this week");
  EXPECT_EQ(b.w.rows().back().content, "The boiler service is due this week");
  // The activity text counts what was delivered: one of the two queued notices, hence the
  // singular.
  EXPECT_EQ(b.activity(activity::Task::Heartbeat).detail, "Sent you a notice");

  // Two fresh texts in a second run both pass the ledger. They go out as one message with a blank
  // line between them, and the activity counts two.
  b.w.client->push(calls({notify("n1", "Bins go out tonight"), notify("n2", "The library book is overdue")}));
  b.w.client->push(text("NO_REPLY"));
  ASSERT_TRUE(b.heartbeat().has_value());
  EXPECT_EQ(b.channel->sent().back().text, "Bins go out tonight\n\nThe library book is overdue");
  EXPECT_EQ(b.activity(activity::Task::Heartbeat).detail, "Sent you 2 notices");
}

TEST(Heartbeat, QuietRunsFailuresAndTheBuiltInPrompt) {
  config::AssistantConfig off;
  off.heartbeat.every = "off";
  Background b(off);
  // Baseline for the last check of the test: of the three runs below, only the one with a queued
  // notice may add a row to "main".
  const size_t main_rows = b.w.rows().size();

  // Switched off, run anyway: the built-in prompt, and no last run to store.
  b.w.client->push(text("NO_REPLY"));
  ASSERT_TRUE(b.heartbeat().has_value());
  EXPECT_EQ(b.w.client->requests()[0].messages.back().content, sch::kHeartbeatPrompt);
  EXPECT_FALSE(b.session_file(kHeartbeatKey));
  EXPECT_EQ(b.activity(activity::Task::Heartbeat), (activity::TaskRun{kNow, true, "Nothing to report"}));

  // A model error with nothing queued: one failure notification.
  b.w.client->push(failure(oai::LlmError::http(500, "model crashed")));
  // A model error still gives an outcome, so has_value() alone does not mean success; the message
  // has to be taken from the stop.
  auto failed = b.heartbeat();
  ASSERT_TRUE(failed.has_value());
  const auto message = std::get<run::RunStop::Error>(failed->stop.value).message;
  EXPECT_EQ(b.w.host->notified(), (std::vector<std::pair<std::string, std::string>>{{"Heartbeat failed", message}}));
  EXPECT_EQ(b.activity(activity::Task::Heartbeat), (activity::TaskRun{kNow, false, message}));

  // An error after a notice was queued: the notice goes out, the failure is only recorded.
  b.w.client->push(calls({notify("n1", "Flight moved to 18:40")}));
  b.w.client->push(failure(oai::LlmError::http(500, "model crashed")));
  ASSERT_TRUE(b.heartbeat().has_value());
  // Still the one notification from the previous failure. The owner hears from this run through
  // the notice, so the failure adds no second alert.
  EXPECT_EQ(b.w.host->notified().size(), 1u);
  ASSERT_EQ(b.channel->sent().size(), 1u);
  EXPECT_EQ(b.channel->sent()[0].text, "Flight moved to 18:40");
  // The record is not ok even though a notice was delivered: the run's end decides the flag, and
  // the error text takes the place of "Sent you a notice".
  EXPECT_EQ(b.activity(activity::Task::Heartbeat), (activity::TaskRun{kNow, false, message}));
  EXPECT_EQ(b.w.rows().size(), main_rows + 1);
}

TEST(Heartbeat, ASessionWithAnApprovalWaitingStaysUntilTheSweepAfterItIsResolved) {
  config::AssistantConfig cfg;
  cfg.may_request_writes = true;
  auto b = std::make_unique<Background>(cfg);
  // A tool that acts: the heartbeat's call to it is not carried out but held as an approval, which
  // names the heartbeat's session and so keeps its file.
  b->w.add_tool("write_file", ToolClass::Acts);
  b->w.client->push(calls({call("c1", "write_file", {{"path", "notes.md"}})}));
  b->w.client->push(text("NO_REPLY"));
  ASSERT_TRUE(b->heartbeat().has_value());
  EXPECT_TRUE(b->session_file(kHeartbeatKey));
  EXPECT_EQ(b->activity(activity::Task::Heartbeat), (activity::TaskRun{kNow, true, "Waiting on your approval"}));
  auto pending = b->w.agent->approvals().pending_for_session(kHeartbeatKey);
  ASSERT_EQ(pending.size(), 1u);

  // Reopening sweeps only the sessions that no approval names.
  auto reopen = [&] {
    // The old agent must be gone before a new one opens over the same directory. The weak pointer
    // shows when the last owner has let go, which may be a little after the fixture drops its own
    // references.
    std::weak_ptr<agent::Agent> old = b->w.agent;
    b->w.main_session.reset();
    b->w.agent.reset();
    ASSERT_TRUE(eventually([&] { return old.expired(); }));
    b->w.open(cfg);
  };
  // Two leftovers that no approval names. Both file names start with "job-", so the sweep has to
  // tell a heartbeat's session from a job's: the first goes, the second stays through both
  // reopenings.
  korvelith_testing::write_file(b->w.dir / "sessions" / "job-heartbeat-1.jsonl", "");
  korvelith_testing::write_file(b->w.dir / "sessions" / "job-job-00000001-1.jsonl", "");
  reopen();
  EXPECT_TRUE(b->session_file(kHeartbeatKey));
  EXPECT_FALSE(b->session_file("job-heartbeat-1"));
  EXPECT_TRUE(b->session_file("job-job-00000001-1"));

  auto resolved = b->w.agent->approvals().resolve(pending[0].id, approvals::Outcome::Denied, "owner", kNow, std::nullopt);
  // Two checks in one: the call succeeded, and the value it returned is true.
  ASSERT_TRUE(resolved && *resolved);
  reopen();
  EXPECT_FALSE(b->session_file(kHeartbeatKey));
  EXPECT_TRUE(b->session_file("job-job-00000001-1"));
}

TEST(Jobs, OutcomesReportsAndRecords) {
  config::AssistantConfig cfg;
  // With a cap of one, a single reply with a tool call is enough to reach the limit in the
  // "Digest" case.
  cfg.max_iterations = 1;
  Background b(cfg);
  b.w.add_tool("lookup", ToolClass::ReadOnly);
  // Registered beside the recording channel, so each delivered report also meets a channel that
  // fails. One failing channel must not keep the report from the other.
  auto failing = std::make_shared<RecordingChannel>("the device is offline", "push");
  b.w.agent->router().register_owner(failing);
  // One scripted run and what it should leave behind: status and error are compared with the
  // stored job, report with the owner's channel, ok with the activity record.
  struct Case {
    const char* what;
    sch::Job job;
    std::vector<Script> scripts;
    std::string status;
    std::optional<std::string> error;
    std::optional<std::string> report;  // what the owner's channel receives
    bool ok;
  };
  std::vector<Case> cases;
  // The spaces and the newline around the reply are trimmed before delivery.
  cases.push_back({"a reply", job("job-a", "Plants"), {text("  Water the fern.\n")}, "ok", {}, "Water the fern.", true});
  // The marker counts in lower case and with a full stop after it; the status is then "quiet" and
  // nothing is sent.
  cases.push_back({"the no-reply marker", job("job-b", "Quiet"), {text("no_reply.")}, "quiet", {}, {}, true});
  cases.push_back({"no delivery", job("job-c", "Silent", sch::SessionMode::Main, sch::Delivery::None),
                   {text("A reply")}, "ok", {}, {}, true});
  // Reaching the cap is not a failure: the status stays "ok" and the text found so far is
  // delivered, but the reason is kept as the job's last error.
  cases.push_back({"the iteration cap", job("job-d", "Digest"),
                   {calls({call("l1", "lookup")}), text("What I found so far")}, "ok",
                   "stopped at the iteration cap", "What I found so far", true});
  // A reply of nothing but whitespace is not the marker, so the status is "ok" rather than
  // "quiet", yet there is nothing to deliver.
  cases.push_back({"a blank reply", job("job-e", "Blank"), {text(" \n\t ")}, "ok", {}, {}, true});
  cases.push_back({"a model error", job("job-f", "Broken"), {failure(oai::LlmError::http(500, "boom"))}, "error",
                   "", {}, false});
  for (auto& c : cases) {
    ASSERT_TRUE(b.w.agent->background().add_job(c.job));
    // The channel and the host collect across all cases, so each case is measured from the counts
    // taken just before its run.
    const size_t before = b.channel->sent().size();
    const size_t notes = b.w.host->notified().size();
    for (auto& s : c.scripts) b.w.client->push(std::move(s));
    auto ran = b.job(c.job.id);
    ASSERT_TRUE(ran.has_value()) << c.what << ": " << ran.error();
    auto stored = b.w.agent->jobs()->get(c.job.id).value();
    EXPECT_EQ(stored.last_status, c.status) << c.what;
    EXPECT_EQ(stored.last_run, kNow) << c.what;
    auto notifications = b.w.host->notified();
    if (c.status == "error") {
      // The expected error comes from the run's own stop and must be set before the checks of
      // last_error and of the activity detail, which both use it.
      c.error = std::get<run::RunStop::Error>(ran->stop.value).message;
      ASSERT_EQ(notifications.size(), notes + 1) << c.what;
      EXPECT_EQ(notifications[notes], (std::pair<std::string, std::string>{"Broken failed", *c.error}));
    }
    EXPECT_EQ(stored.last_error, c.error) << c.what;
    auto sent = b.channel->sent();
    ASSERT_EQ(sent.size(), before + (c.report ? 1 : 0)) << c.what;
    if (c.report) {
      EXPECT_EQ(sent.back().text, *c.report) << c.what;
      EXPECT_EQ(sent.back().title, c.job.name) << c.what;
      EXPECT_EQ(sent.back().session, "main") << c.what;
      // The failing channel: one notification naming it.
      ASSERT_EQ(notifications.size(), notes + 1) << c.what;
      EXPECT_EQ(notifications.back(),
                (std::pair<std::string, std::string>{"delivery failed", "push: the device is offline"}));
    } else if (c.status != "error") {
      EXPECT_EQ(notifications.size(), notes) << c.what;
    }
    // The detail carries the error even when the run counts as ok: the capped job reads "Digest:
    // stopped at the iteration cap" with ok true.
    const std::string detail = c.error ? c.job.name + ": " + *c.error : c.job.name;
    EXPECT_EQ(b.activity(activity::Task::Job), (activity::TaskRun{kNow, c.ok, detail})) << c.what;
  }
  EXPECT_EQ(b.w.agent->router().owner_channel_ids(), (std::vector<std::string>{"recording", "push"}));

  // An unknown id records nothing.
  const auto jobs_before = read_file(b.w.dir / "jobs.json");
  const auto activity_before = read_file(b.w.dir / "activity.json");
  // The quotes in the id show that the message escapes them.
  auto unknown = b.job("job-\"x\"");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), R"(no job "job-\"x\"")");
  EXPECT_EQ(read_file(b.w.dir / "jobs.json"), jobs_before);
  EXPECT_EQ(read_file(b.w.dir / "activity.json"), activity_before);
}

TEST(Jobs, AReportIsNotedInTheDayOnOneBoundedLine) {
  Background b;
  std::string body;
  // The loop yields 1201 characters, 67 pieces of 8 and 133 of 5, and resize() pads them with "x"
  // to 2000. The text thus has line breaks, tabs and runs of spaces to collapse, and is far longer
  // than the note keeps.
  for (int i = 0; i < 200; ++i) body += (i % 3 == 0 ? "line\n\n  " : "word\t");
  body.resize(2000, 'x');
  rt::block_on(b.w.agent->background().deliver_report("main", "run-1", "Digest", body));
  const std::string collapsed = memory::one_line(body);
  const std::string want =
      "- 10:00 [Digest] already told the owner (don't send again): " + memory::one_line(collapsed.substr(0, 500)) + "\n";
  const auto note = b.daily_note();
  ASSERT_TRUE(note.ends_with(want)) << note.substr(0, 200);
  // Only the note is shortened; the owner gets the full 2000 characters.
  EXPECT_EQ(b.channel->sent().at(0).text, body);
}

TEST(Jobs, AMessagePostedWhileMainRunsLandsAfterThatRun) {
  Background b;
  // Main is free: the row is there when the call returns.
  b.w.agent->background().post_to_main("At once", run::Origin::heartbeat());
  EXPECT_EQ(b.w.rows().back().content, "At once");

  auto slow = text("The owner's answer");
  // The hook posts while the model request of the run on "main" is open, so the message cannot be
  // written at once and has to wait for the run's end.
  slow.on_start = [&] { b.w.agent->background().post_to_main("Posted meanwhile", run::Origin::heartbeat()); };
  b.w.client->push(std::move(slow));
  run::Inbound inbound{"question"};
  auto ran = rt::block_on(b.w.agent->runs().run("main", std::move(inbound), run::Origin::app()));
  ASSERT_TRUE(ran.has_value());
  // The waiting message may land shortly after run() has returned, so the check polls instead of
  // looking once.
  ASSERT_TRUE(eventually([&] { return b.w.rows().back().content == "Posted meanwhile"; }));
  auto rows = b.w.rows();
  ASSERT_GE(rows.size(), 3u);
  // Counted from the end, the order is question, answer, posted message: the post did not come
  // between the owner's question and its answer.
  EXPECT_EQ(rows[rows.size() - 2].content, "The owner's answer");
  EXPECT_EQ(rows[rows.size() - 3].content, "question");
}

TEST(Jobs, AJobWrittenAfterOutsideContentStartsExposed) {
  config::AssistantConfig cfg;
  cfg.may_request_writes = true;
  Background b(cfg);
  b.w.add_tool("lookup", ToolClass::ReadOnly);
  auto fetch = b.w.add_tool("web_fetch", ToolClass::ReadOnly, true);
  // The same request under two names, so the two jobs differ only in what their session had read
  // before scheduling them.
  auto schedule = [](std::string name) {
    return calls({call("s-" + name, "schedule_job",
                       {{"name", name}, {"prompt", "Fetch the page"}, {"every", "1h"}, {"isolated", true}})});
  };
  // Read something, then schedule: the job carries that exposure.
  b.w.client->push(calls({call("l1", "lookup")}));
  b.w.client->push(schedule("after"));
  b.w.client->push(text("Scheduled."));
  b.w.run("check the page hourly");
  // Scheduled first thing in a fresh session: nothing read yet.
  b.w.client->push(schedule("fresh"));
  b.w.client->push(text("Scheduled."));
  run::Inbound inbound{"check it hourly"};
  ASSERT_TRUE(rt::block_on(b.w.agent->runs().run("app-fresh", std::move(inbound), run::Origin::app())).has_value());

  auto jobs = b.w.agent->jobs()->list();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_TRUE(jobs[0].exposed);
  EXPECT_FALSE(jobs[1].exposed);
  // Both jobs get the same script. Any difference in what happens to the fetch therefore comes
  // from the exposed flag stored with the job.
  for (const auto& j : jobs) {
    b.w.client->push(calls({call("f1", "web_fetch", {{"url", "https://example.com"}})}));
    b.w.client->push(text("NO_REPLY"));
    // A held call does not fail the run: the exposed job also ends with an outcome, while its
    // fetch stays pending under that job's origin.
    ASSERT_TRUE(b.job(j.id).has_value()) << j.name;
  }
  EXPECT_EQ(fetch->calls, 1) << "only the unexposed job's fetch went out";
  auto held = b.w.agent->approvals().pending();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].tool, "web_fetch");
  EXPECT_EQ(held[0].origin, run::Origin::job(jobs[0].id));
}

TEST(Jobs, AnIsolatedJobAgainstTheRealServerKeepsItsSession) {
  std::string why;
  auto server = agent_probe::TinyServer::start(korvelith_testing::sidecar_dir() / "llama-server", &why);
  ASSERT_TRUE(server) << why;
  Background b;
  // Set after the agent was opened but before the job starts, so the run must take the endpoint
  // from the host at that time.
  b.w.host->endpoint = server->endpoint();
  ASSERT_TRUE(b.w.agent->background().add_job(job("job-0000abcd", "Noise", sch::SessionMode::Isolated)));
  auto ran = b.job("job-0000abcd");
  ASSERT_TRUE(ran.has_value()) << ran.error();
  // The key is "job-", the job's id and the run's time in seconds, where a heartbeat's key has
  // milliseconds. Unlike a heartbeat's session, an isolated job's file stays after the run.
  EXPECT_TRUE(b.session_file("job-job-0000abcd-1740819600")) << server->log();
  auto stored = b.w.agent->jobs()->get("job-0000abcd").value();
  EXPECT_EQ(stored.last_run, kNow);
  // A real model's wording can't be predicted, so a report and the no-reply marker both pass; only
  // an error fails the test.
  EXPECT_TRUE(stored.last_status == "ok" || stored.last_status == "quiet") << stored.last_error.value_or("");
  auto rows = transcript::Transcript::open(b.w.dir / "sessions" / "job-job-0000abcd-1740819600.jsonl").value().rows_after(0);
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0].content, "Check the Noise");
}

TEST(Jobs, AgentProbeRunsAHeartbeatAndAJob) {
  const fs::path probe = korvelith_testing::binary_dir() / "tools" / "agent-probe" / "agent-probe";
  // The unknown id is reported as JSON on standard output with exit status 1, and the error is
  // about the job, not about reaching the model server.
  auto unknown = korvelith_testing::run_program(probe, {"--base-url", "http://127.0.0.1:9/v1", "--job", "job-nope"});
  EXPECT_EQ(unknown.status, 1) << unknown.err;
  EXPECT_EQ(Json::parse(unknown.out)["error"], "no job \"job-nope\"") << unknown.out;

  auto beat = korvelith_testing::run_program(probe, {"--tiny", "--heartbeat"});
  ASSERT_EQ(beat.status, 0) << beat.err;
  auto lines = beat.out;
  // Dropping the final newline lets rfind() find the one before the last line: "a\nb\n" gives "b".
  // With a single line rfind() returns npos, and adding 1 wraps to 0, so the whole output is
  // parsed.
  lines.pop_back();
  auto summary = Json::parse(lines.substr(lines.rfind('\n') + 1));
  EXPECT_EQ(summary["outcome"]["stop"]["kind"], "completed") << beat.out;
  EXPECT_EQ(summary["delivered"], Json::array());
  EXPECT_EQ(summary["notifications"], Json::array());
}
