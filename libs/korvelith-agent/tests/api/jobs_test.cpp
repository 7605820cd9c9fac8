// The job operations of the agent API on an agent opened on a temporary state folder,
// with the host's clock held still.

#include "korvelith_agent/api/jobs.hpp"

#include <gtest/gtest.h>
#include <korvelith_agent_testing/run_fixture.hpp>
#include <korvelith_testing/testing.hpp>

#include <regex>

using namespace run_fixture;
namespace fs = std::filesystem;
namespace kd = korvelith_core::decode;

namespace {

// The value alone, for tables of results of both kinds.
api::Result plain(api::AnswerResult r) {
  // jobs_create and jobs_run answer an AnswerResult, while jobs_patch and jobs_delete answer a
  // bare api::Result. A braced list in a range-for needs a single element type, so the former pass
  // through here. The error is carried over whole, with its code, status and message; on success
  // the answer's status is dropped.
  if (!r) return std::unexpected(r.error());
  return std::move(r->value);
}

// The host's clock is set before the agent is opened, so the agent sees the held moment from its
// start. `now` keeps the same moment, which lets the tests compare times exactly instead of within
// a tolerance.
struct Jobs {
  Jobs() {
    now = clock::LocalTime::at(std::chrono::sys_seconds{std::chrono::seconds{1'767'225'600}});  // 2026-01-01
    w.host->clock = now;
    w.open(no_heartbeat());
  }
  api::AnswerResult create(Json schedule, std::string name = "Water", std::string prompt = "Remind me") {
    // The three empty braces leave the optional session, delivery and catch_up unset, so the
    // defaults apply.
    return api::jobs_create(*w.agent, {std::move(name), std::move(prompt), std::move(schedule), {}, {}, {}});
  }
  // Counts from the held moment, in the same text form the API answers with: at(3600) is one hour
  // ahead, at(-1) one second past.
  std::string at(int seconds) const { return now.plus(std::chrono::seconds(seconds)).rfc3339(); }

  World w;
  clock::LocalTime now;
};

}  // namespace

// The first row breaks two rules at once, a blank name and a 30 second interval, and expects the
// name's error, which fixes the order of the checks. The last two rows fix the boundary: zero
// seconds ahead is refused, one second is accepted.
TEST(ApiJobs, CreationChecksInOrderAndRefusesTheMomentThatIsNow) {
  Jobs j;
  struct Row {
    const char* what;
    const char* name;
    const char* prompt;
    Json schedule;
    const char* code;  // nullptr: created
    std::string message;
  } rows[] = {
      {"blank name before a bad schedule", "  \t", "p", Json{{"every", "30s"}}, "bad_job", "name and prompt are required"},
      {"blank prompt", "n", " ", Json{{"every", "1h"}}, "bad_job", "name and prompt are required"},
      {"thirty seconds", "n", "p", Json{{"every", "30s"}}, "bad_schedule", "an interval must be at least one minute"},
      {"no schedule key", "n", "p", Json::object(), "bad_schedule",
       "schedule needs exactly one of `at`, `every`, `daily` or `cron`"},
      {"in the past", "n", "p", Json{{"at", j.at(-1)}}, "bad_schedule",
       "one-time reminders must be scheduled in the future"},
      {"exactly now", "n", "p", Json{{"at", j.at(0)}}, "bad_schedule",
       "one-time reminders must be scheduled in the future"},
      {"a second ahead", "n", "p", Json{{"at", j.at(1)}}, nullptr, ""},
  };
  for (const auto& r : rows) {
    auto got = j.create(r.schedule, r.name, r.prompt);
    // The accepted row has to leave the loop body here, because error() may not be read on a
    // result that holds a value.
    if (!r.code) {
      ASSERT_TRUE(got.has_value()) << r.what << ": " << got.error().message;
      EXPECT_EQ(got->status, 201);
      continue;
    }
    ASSERT_FALSE(got.has_value()) << r.what;
    EXPECT_EQ(got.error().code, r.code) << r.what;
    EXPECT_EQ(got.error().status, 400) << r.what;
    EXPECT_EQ(got.error().message, r.message) << r.what;
  }
  // Only the last of the seven rows creates a job, so a refused row that still stored one would
  // raise this count.
  EXPECT_EQ(j.w.agent->jobs()->list().size(), 1u);
}

TEST(ApiJobs, ACreatedJobHasItsDefaultsAndItsNextRun) {
  Jobs j;
  // The padding around both texts is there to be trimmed; the expectations below have none.
  auto made = j.create(Json{{"every", "1h"}}, "  Water  ", " Remind me ");
  ASSERT_TRUE(made.has_value()) << made.error().message;
  const Json& job = made->value;
  EXPECT_TRUE(std::regex_match(job["id"].get<std::string>(), std::regex("job-[0-9a-f]+")));
  EXPECT_EQ(job["name"], "Water");
  EXPECT_EQ(job["prompt"], "Remind me");
  EXPECT_EQ(job["enabled"], true);
  EXPECT_EQ(job["created_by"], "owner");
  EXPECT_EQ(job["session"], "main");
  EXPECT_EQ(job["delivery"], "owner");
  EXPECT_EQ(job["catch_up"], true);
  EXPECT_EQ(job["created_at"], j.now.rfc3339());
  EXPECT_FALSE(job.contains("last_run"));
  EXPECT_EQ(job["schedule"]["kind"], "interval");
  EXPECT_EQ(job["schedule_text"], scheduler::Schedule::parse(Json{{"every", "1h"}}).value().describe());
  EXPECT_EQ(job["next_run"], j.at(3600)) << "creation plus the interval";
  // The list must show the job exactly as creation answered it, field for field, and nothing
  // beside it.
  EXPECT_EQ(api::jobs_list(*j.w.agent), (Json{{"jobs", Json::array({job})}}));

  // A one-time job that has run has no next run.
  auto once = j.create(Json{{"at", j.at(60)}});
  ASSERT_TRUE(once.has_value());
  EXPECT_EQ(once->value["next_run"], j.at(60));
  const std::string id = once->value["id"];
  // The run is recorded at second 61, just after the job's only moment at second 60.
  ASSERT_TRUE(j.w.agent->jobs()->record_run(id, j.now.plus(std::chrono::seconds(61)), "ok", std::nullopt));
  EXPECT_EQ(api::jobs_list(*j.w.agent)["jobs"][1]["next_run"], nullptr);
}

TEST(ApiJobs, PatchDeleteAndTheStoresFailures) {
  Jobs j;
  const std::string id = j.create(Json{{"daily", "09:00"}}).value().value["id"];
  const std::string other = j.create(Json{{"every", "2h"}}).value().value["id"];
  const fs::path file = j.w.dir / "jobs.json";

  // An empty patch answers the job as it was, and still writes the store.
  fs::remove(file);
  auto same = api::jobs_patch(*j.w.agent, id, {});
  ASSERT_TRUE(same.has_value()) << same.error().message;
  EXPECT_EQ(same->at("enabled"), true);
  EXPECT_EQ(same->at("schedule_text"), "daily at 09:00");
  EXPECT_TRUE(fs::exists(file));
  // Checked twice: in the answer, and in the store the agent itself reads.
  auto off = api::jobs_patch(*j.w.agent, id, {false});
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(off->at("enabled"), false);
  EXPECT_EQ(j.w.agent->jobs()->get(id)->enabled, false);

  // Once this succeeds, the repeated delete of the same id in the table below must answer as for
  // an id that never existed.
  EXPECT_EQ(*api::jobs_delete(*j.w.agent, other), (Json{{"deleted", other}}));
  // The quote inside the id shows that the message escapes it rather than printing it raw.
  const std::string missing = "job-\"x";
  for (auto got : {api::jobs_delete(*j.w.agent, other), api::jobs_delete(*j.w.agent, missing),
                   api::jobs_patch(*j.w.agent, missing, {}),
                   plain(api::jobs_run(j.w.agent, missing))}) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, "job_not_found");
    EXPECT_EQ(got.error().status, 404);
  }
  EXPECT_EQ(api::jobs_delete(*j.w.agent, missing).error().message, R"(no job "job-\"x")");

  // A folder where the file goes: every write fails.
  fs::remove(file);
  // The file has to be removed first, since a directory can't be created under a name already
  // taken. `id` still names a stored job, so its patch and delete get past the lookup and fail
  // with 500, not 404.
  fs::create_directory(file);
  for (auto got : {api::jobs_patch(*j.w.agent, id, {true}),
                   plain(j.create(Json{{"every", "2h"}})),
                   api::jobs_delete(*j.w.agent, id)}) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, "job_store");
    EXPECT_EQ(got.error().status, 500);
    EXPECT_FALSE(got.error().message.empty());
  }

  // A create answered with an error leaves no job to run, nor one a later save stores.
  Jobs fresh;
  const fs::path blocked = fresh.w.dir / "jobs.json";
  fs::create_directory(blocked);
  ASSERT_FALSE(fresh.create(Json{{"every", "1h"}}, "Twice?").has_value());
  EXPECT_EQ(api::jobs_list(*fresh.w.agent), (Json{{"jobs", Json::array()}}));
  // An hourly job left behind would be due after one hour, so asking two hours ahead would reveal
  // it.
  EXPECT_TRUE(fresh.w.agent->jobs()->due(fresh.now.plus(std::chrono::hours(2))).empty());
  fs::remove(blocked);
  ASSERT_TRUE(fresh.create(Json{{"every", "1h"}}, "Once").has_value());
  auto listed = api::jobs_list(*fresh.w.agent)["jobs"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "Once");
  // Opening the store anew reads what was written to disk: one job, so the refused "Twice?" was
  // not saved along with "Once".
  EXPECT_EQ(scheduler::JobStore::open(blocked).value()->list().size(), 1u);
}

TEST(ApiJobs, RunsAreStartedAndAnsweredAtOnce) {
  Jobs j;
  // Lets go of the moment the fixture held; `j.now` keeps its old value and is not used in this
  // test.
  j.w.host->clock.reset();
  const std::string id = j.create(Json{{"every", "1h"}}).value().value["id"];
  // With the model permit held here no run can finish: the answers cannot have waited.
  auto model = j.w.agent->try_acquire_model();
  ASSERT_TRUE(model);
  auto started = api::jobs_run(j.w.agent, id);
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->status, 202);
  EXPECT_EQ(started->value, (Json{{"started", id}}));
  auto beat = api::heartbeat_run(j.w.agent);
  EXPECT_EQ(beat.status, 202);
  EXPECT_EQ(beat.value, (Json{{"started", "heartbeat"}}));
  EXPECT_FALSE(j.w.agent->jobs()->get(id)->last_run.has_value());
  // Both replies are queued before the permit is released, so each run finds one waiting. Which
  // run takes which doesn't matter: the checks ask only that the job has a last run and that no
  // reply remains.
  j.w.client->push(text("Watered."));
  j.w.client->push(text("NO_REPLY"));
  model.reset();
  EXPECT_TRUE(eventually([&] { return j.w.agent->jobs()->get(id)->last_run.has_value(); }));
  EXPECT_TRUE(eventually([&] { return j.w.client->remaining() == 0; })) << "the heartbeat ran too";
}

TEST(ApiRequests, JobRecordsReadAsTheDecoderSays) {
  auto full = kd::from_bytes<api::JobCreate>(
      R"({"name":"n","prompt":"p","schedule":{"every":"1h"},"session":"isolated","delivery":"none","catch_up":false})");
  ASSERT_TRUE(full.has_value()) << full.error().text();
  EXPECT_EQ(full->session, scheduler::SessionMode::Isolated);
  EXPECT_EQ(full->delivery, scheduler::Delivery::None);
  EXPECT_EQ(full->catch_up, false);
  // An array fills the fields by position, and the three optional ones at the end may be left off.
  // With only two elements the required schedule is missing too, which is the first refused row
  // below.
  auto short_array = kd::from_bytes<api::JobCreate>(R"(["n","p",{"every":"1h"}])");
  ASSERT_TRUE(short_array.has_value());
  EXPECT_FALSE(short_array->session.has_value());
  struct Row {
    const char* body;
    std::string error;
  } rows[] = {
      {R"(["n","p"])", "invalid length 2, expected struct JobCreate with 6 elements"},
      {R"({"name":"n","prompt":"p"})", "missing field `schedule`"},
      {R"({"name":"n","prompt":"p","schedule":{},"session":"weekly"})",
       "unknown variant `weekly`, expected `main` or `isolated`"},
      {R"({"name":"n","prompt":"p","schedule":{},"delivery":"phone"})",
       "unknown variant `phone`, expected `owner` or `none`"},
  };
  // The rows with an empty schedule fail on session or delivery instead: decoding lets `{}`
  // through, and jobs_create is what refuses it.
  for (const auto& r : rows) {
    auto got = kd::from_bytes<api::JobCreate>(r.body);
    ASSERT_FALSE(got.has_value()) << r.body;
    EXPECT_EQ(got.error().message, r.error) << r.body;
  }
  EXPECT_EQ(kd::from_bytes<api::JobPatch>(R"({"enabled":"yes"})").error().message,
            "invalid type: string \"yes\", expected a boolean");
  // An absent `enabled` stays unset rather than becoming false, so an empty patch can't switch a
  // job off.
  EXPECT_FALSE(kd::from_bytes<api::JobPatch>("{}").value().enabled.has_value());
}
