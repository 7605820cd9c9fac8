// The job tools and notify_owner, called as the model calls them through the built-in
// registry, on a real jobs.json and notice ledger.

#include "korvelith_agent/tools/jobs_tools.hpp"

#include <gtest/gtest.h>
#include <korvelith_agent_testing/clock.hpp>
#include <korvelith_agent_testing/run_fixture.hpp>
#include <korvelith_testing/testing.hpp>

#include <regex>

#include "korvelith_agent/scheduler/jobs.hpp"
#include "korvelith_agent/tools/notify_tools.hpp"

using namespace run_fixture;
using korvelith_agent::tools::ToolContext;
using korvelith_agent::tools::ToolRegistry;
using korvelith_agent::tools::ToolResult;
using korvelith_agent_testing::at;
using korvelith_agent_testing::berlin;
namespace rt = korvelith_core::rt;
namespace sch = korvelith_agent::scheduler;
namespace nt = korvelith_agent::tools::notify_tools;

namespace {

// 10:00 at +01:00 is 09:00 UTC, so the two refused `at` values below, 10:00:00+01:00 and
// 09:00:00Z, are both exactly this instant: a reminder for now counts as not in the future,
// whichever offset it is written with.
const clock::LocalTime kNow = at("2025-03-01T10:00:00+01:00");

// Members are destroyed in reverse order, so `dir` must stay first: the context and the store go
// before the directory that holds jobs.json is removed.
struct Jobs {
  korvelith_testing::TempDir dir;
  std::shared_ptr<sch::JobStore> store = sch::JobStore::open(dir / "jobs.json", berlin()).value();
  ToolRegistry registry = ToolRegistry::builtin();
  ToolContext ctx;
  Jobs() {
    // The context shares the store with the fixture, so a test can read through `store` what a
    // tool has just written, or put jobs in place for a tool to find.
    ctx.jobs = store;
    ctx.now = kNow;
  }
  // Goes through the registry's dispatch and blocks until the tool has finished. `ctx` is read
  // afresh on each call, so a test changes the run's conditions by assigning to `j.ctx` between
  // calls.
  ToolResult call(std::string name, Json args) {
    return rt::block_on(
        run_fixture::dispatch_by_name(registry, ctx, run_fixture::call("c", std::move(name), std::move(args))));
  }
};

// The `true` asks for acting tools as well, so a name absent from the result was withheld because
// of what `ctx` holds, not because the tool acts.
std::vector<std::string> offered(const ToolRegistry& r, const ToolContext& ctx) {
  std::vector<std::string> out;
  for (const auto& s : r.schemas_for(ctx, true)) out.push_back(s.name);
  return out;
}

bool has(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

TEST(JobTools, ScheduleJobChecksItsArgumentsAndStoresWhatItAnswers) {
  Jobs j;
  struct Case {
    Json args;
    std::string error;  // empty: it succeeds
  } refused[] = {
      {{{"name", "n"}, {"prompt", "p"}, {"every", "30m"}, {"daily", "09:00"}},
       "Error: schedule needs exactly one of `at`, `every`, `daily` or `cron`"},
      {{{"name", "n"}, {"prompt", "p"}}, "Error: schedule needs exactly one of `at`, `every`, `daily` or `cron`"},
      {{{"name", "n"}, {"prompt", "p"}, {"at", "2025-03-01T10:00:00+01:00"}},
       "Error: one-time reminders must be scheduled in the future"},
      {{{"name", "n"}, {"prompt", "p"}, {"at", "2025-03-01T09:00:00Z"}},
       "Error: one-time reminders must be scheduled in the future"},
      {{{"name", "   "}, {"prompt", "p"}, {"every", "1h"}}, "Error: `name` is required"},
      {{{"name", "n"}, {"prompt", 3}, {"every", "1h"}}, "Error: `prompt` is required"},
      {{{"name", "n"}, {"prompt", "p"}, {"every", "soon"}}, ""},  // the parser's own message
  };
  // Every case must fail, but the wording is compared only where the table gives one. For "soon"
  // it is enough that the call is an error, which leaves the schedule parser free to word it.
  for (const auto& c : refused) {
    auto out = j.call("schedule_job", c.args);
    EXPECT_TRUE(out.is_error) << c.args.dump();
    if (!c.error.empty()) {
      EXPECT_EQ(out.text, c.error) << c.args.dump();
    }
  }
  // A refused call must leave nothing behind, so arguments have to be checked before the store is
  // touched.
  EXPECT_TRUE(j.store->list().empty());

  // `exposed` is no argument of the tool: it comes from the run's context, and the job made under
  // it must carry the mark, in memory and on disk.
  j.ctx.exposed = true;
  auto every = j.call("schedule_job", {{"name", " Plants "}, {"prompt", " Water them. "}, {"every", "2h"},
                                       {"isolated", true}});
  ASSERT_FALSE(every.is_error) << every.text;
  auto answer = Json::parse(every.text);
  // The id can't be known beforehand, so its form is checked here and the value is then put into
  // the expected answer, which lets the whole text be compared.
  EXPECT_TRUE(std::regex_match(answer["id"].get<std::string>(), std::regex("job-[0-9a-f]{8}"))) << every.text;
  // The name comes back trimmed, and the next run is two hours after `kNow`: 10:00 becomes 12:00,
  // written with Berlin's offset. Comparing dumped text means an extra or missing key fails too.
  EXPECT_EQ(every.text, Json({{"id", answer["id"]},
                              {"name", "Plants"},
                              {"next_run", "2025-03-01T12:00:00+01:00"},
                              {"schedule", "every 2h"}})
                            .dump());
  // The answer leaves out the prompt, session, delivery and flags, so they are read back from the
  // store. None but the prompt and `isolated` were passed in; the others show the defaults and
  // what the context supplies.
  auto job = j.store->get(answer["id"].get<std::string>()).value();
  EXPECT_EQ(job.prompt, "Water them.");
  EXPECT_EQ(job.session, sch::SessionMode::Isolated);
  EXPECT_EQ(job.delivery, sch::Delivery::Owner);
  EXPECT_TRUE(job.enabled && job.catch_up && job.exposed);
  EXPECT_EQ(job.created_by, "assistant");
  EXPECT_EQ(job.created_at, kNow);
  // Reads the file itself, so the job must already be saved when the call returns. The space after
  // the colon is part of the match and ties this line to how the store formats its JSON.
  EXPECT_NE(korvelith_testing::read_file(j.dir / "jobs.json").find("\"exposed\": true"), std::string::npos);

  // Only the JSON value true makes a job isolated; a once job's next run is its time.
  j.ctx.exposed = false;
  // The string "true" is not refused; the job simply runs in the main session. The time is given
  // in UTC and answered in Berlin time, 09:00Z becoming 10:00+01:00.
  auto once = j.call("schedule_job", {{"name", "Call"}, {"prompt", "Call mum"}, {"at", "2025-03-02T09:00:00Z"},
                                      {"isolated", "true"}});
  ASSERT_FALSE(once.is_error) << once.text;
  EXPECT_EQ(Json::parse(once.text)["next_run"], "2025-03-02T10:00:00+01:00");
  auto stored = j.store->get(Json::parse(once.text)["id"].get<std::string>()).value();
  EXPECT_EQ(stored.session, sch::SessionMode::Main);
  EXPECT_FALSE(stored.exposed);
  // When false, the key is left out of the stored form altogether rather than written as false.
  EXPECT_EQ(stored.to_json().count("exposed"), 0u);
}

TEST(JobTools, ListAndCancel) {
  Jobs j;
  EXPECT_EQ(j.call("list_jobs", Json::object()).text, R"({"count":0,"jobs":[]})");

  // These jobs go straight into the store because the tool would choose its own ids; fixed ids and
  // times let the listing be compared whole.
  sch::Job off;
  off.id = "job-00000001";
  off.name = "Paused";
  off.prompt = "p";
  off.schedule = sch::Schedule{sch::Interval{3600}};
  off.enabled = false;
  off.created_by = "owner";
  off.created_at = kNow;
  // Copied from `off`, so it keeps the prompt, the creator and the creation time; only the fields
  // set below differ.
  sch::Job ran = off;
  ran.id = "job-00000002";
  ran.name = "Done once";
  ran.enabled = true;
  ran.schedule = sch::Schedule{sch::Once{at("2025-03-01T11:00:00+01:00")}};
  ASSERT_TRUE(j.store->upsert(off));
  ASSERT_TRUE(j.store->upsert(ran));
  // The run is recorded at the very time the once job was due, which uses up its single
  // occurrence.
  ASSERT_TRUE(j.store->record_run(ran.id, at("2025-03-01T11:00:00+01:00"), "ok", std::nullopt));

  auto listed = Json::parse(j.call("list_jobs", Json::object()).text);
  EXPECT_EQ(listed["count"], 2);
  // A disabled job is still listed and still shows a next run, one hour after 10:00. The fields
  // for a job that has not run are present as null, not left out.
  EXPECT_EQ(listed["jobs"][0], Json({{"created_by", "owner"},
                                     {"enabled", false},
                                     {"id", "job-00000001"},
                                     {"last_run", nullptr},
                                     {"last_status", nullptr},
                                     {"name", "Paused"},
                                     {"next_run", "2025-03-01T11:00:00+01:00"},
                                     {"prompt", "p"},
                                     {"schedule", "every 1h"}}));
  // A once job that has run has no next time, but it stays in the list with its last status until
  // it is cancelled.
  EXPECT_EQ(listed["jobs"][1]["next_run"], nullptr);
  EXPECT_EQ(listed["jobs"][1]["last_status"], "ok");
  EXPECT_EQ(listed["jobs"][1]["last_run"], "2025-03-01T11:00:00+01:00");

  // The cases share one store and depend on their order: the fourth trims the id and removes
  // job-00000001, so the fifth, with the same id, must find nothing. An unknown id is quoted with
  // escapes, so a"b appears as "a\"b".
  struct Case {
    Json args;
    std::string text;
    bool error;
  } cases[] = {
      {{{"id", "job-404"}}, "Error: no job \"job-404\"", true},
      {{{"id", "a\"b"}}, "Error: no job \"a\\\"b\"", true},
      {{{"id", "  "}}, "Error: `id` is required", true},
      {{{"id", "  job-00000001\t"}}, "Cancelled job job-00000001.", false},
      {{{"id", "job-00000001"}}, "Error: no job \"job-00000001\"", true},
  };
  for (const auto& c : cases) {
    auto out = j.call("cancel_job", c.args);
    EXPECT_EQ(out.text, c.text) << c.args.dump();
    EXPECT_EQ(out.is_error, c.error) << c.args.dump();
  }
  EXPECT_EQ(j.store->list().size(), 1u);
  EXPECT_EQ(Json::parse(j.call("list_jobs", Json::object()).text)["count"], 1);
}

TEST(JobTools, OfferedOnlyWithAJobStoreAndNotifyOwnerOnlyInHeartbeats) {
  Jobs j;
  const auto registry = ToolRegistry::builtin();
  // A default context has no job store, and its origin is not a heartbeat, so all four tools must
  // be missing.
  ToolContext bare;
  const auto without = offered(registry, bare);
  for (auto name : {"schedule_job", "list_jobs", "cancel_job", "notify_owner"}) EXPECT_FALSE(has(without, name)) << name;
  // Dispatch turns the call away before the tool runs. The direct call below skips that gate and
  // reaches the tool's own check for a missing store, hence the different message.
  EXPECT_EQ(rt::block_on(run_fixture::dispatch_by_name(registry, bare, call("c", "list_jobs"))).text,
            "Error: list_jobs is not available in this run");
  EXPECT_EQ(rt::block_on(tools::jobs_tools::ListJobs{}.call(bare, Json::object())).text, "Error: no job store");

  // All three origins use a context with a store, so the job tools are offered each time and only
  // notify_owner changes with the origin.
  for (const auto& [origin, shown] : {std::pair{run::Origin::heartbeat(), true}, std::pair{run::Origin::app(), false},
                                      std::pair{run::Origin::job("job-1"), false}}) {
    j.ctx.origin = origin;
    const auto names = offered(registry, j.ctx);
    EXPECT_EQ(has(names, "notify_owner"), shown) << origin.kind();
    for (auto name : {"schedule_job", "list_jobs", "cancel_job"}) EXPECT_TRUE(has(names, name)) << name;
  }
  // Their places among the built-in tools: after the memory tools, notify_owner before
  // the tools that act.
  const auto all = registry.names();
  // Gives a tool's index in registration order. The checks below ask for direct neighbours, so
  // registering a tool between two of them fails here.
  auto pos = [&](std::string_view n) { return std::find(all.begin(), all.end(), n) - all.begin(); };
  EXPECT_EQ(pos("schedule_job"), pos("search_media") + 1);
  EXPECT_EQ(pos("cancel_job"), pos("list_jobs") + 1);
  EXPECT_EQ(pos("notify_owner"), pos("write_file") - 1);
  auto schema = tools::notify_tools::NotifyOwner{}.schema();
  // The length is in bytes. It makes a change to the text the model reads show up in this test.
  EXPECT_EQ(schema.description.size(), 341u);
  EXPECT_EQ(tools::jobs_tools::CancelJob{}.schema().parameters.dump(),
            R"({"additionalProperties":false,"properties":{"id":{"type":"string"}},"required":["id"],"type":"object"})");
}

TEST(NotifyOwner, MessageRules) {
  const std::string emoji = "\xF0\x9F\x93\xA6";
  // Each emoji is one character but four bytes, so this is 2400 bytes and still accepted: the
  // limit of 600 counts characters. One more "x" makes 601 and is refused.
  std::string six_hundred_emoji;
  for (int i = 0; i < 600; ++i) six_hundred_emoji += emoji;
  const std::string over = "message is over 600 characters: say only what needs the owner now";
  const std::string marker = "NO_REPLY is not a message: to stay quiet, just don't call notify_owner";
  // Rules apply to the trimmed message: 601 letters stay too long without their leading space. The
  // NO_REPLY marker is matched whatever its case, but only as the whole message, so "NO_REPLY."
  // goes through. A value that is not a string counts as empty.
  struct Case {
    Json message;
    std::string want;  // the text, or the error after "Error: "
    bool error;
  } cases[] = {
      {std::string(600, 'a'), std::string(600, 'a'), false},
      {" " + std::string(601, 'a'), over, true},
      {six_hundred_emoji, six_hundred_emoji, false},
      {six_hundred_emoji + "x", over, true},
      {"   ", "message is empty", true},
      {Json(42), "message is empty", true},
      {"  no_reply  ", marker, true},
      {"NO_REPLY.", "NO_REPLY.", false},
      {"\n Parcel at the door. \t", "Parcel at the door.", false},
  };
  ToolContext ctx;
  ctx.origin = run::Origin::heartbeat();
  // Checks one message in three places that must agree: the rule itself, the tool's answer, and
  // what is taken from the finished call for the owner. The answer is a fixed sentence, so the
  // notice text has to come from the call's arguments.
  for (const auto& c : cases) {
    const Json args{{"message", c.message}};
    auto text = nt::message(args);
    auto result = rt::block_on(nt::NotifyOwner{}.call(ctx, args));
    auto queued = nt::notice_from(call("n", "notify_owner", args), result);
    EXPECT_EQ(result.is_error, c.error) << c.message.dump().substr(0, 40);
    if (c.error) {
      EXPECT_EQ(text.error(), c.want);
      EXPECT_EQ(result.text, "Error: " + c.want);
      EXPECT_FALSE(queued);
    } else {
      EXPECT_EQ(text.value(), c.want);
      EXPECT_EQ(result.text, "Queued: the owner gets it when this run ends. Do not repeat it.");
      EXPECT_EQ(queued, c.want);
    }
  }
  EXPECT_EQ(nt::message(Json::object()).error(), "message is empty");
  // Only a successful notify_owner call queues anything.
  const Json args{{"message", "Parcel"}};
  // The first call failed and the second is a successful call of another tool; both carry a valid
  // message, so only the result and the tool name can rule them out.
  EXPECT_FALSE(nt::notice_from(call("n", "notify_owner", args), ToolResult::error("x")));
  EXPECT_FALSE(nt::notice_from(call("n", "remember", args), ToolResult::ok("x")));
}

TEST(NotifyOwner, RepeatsAreRefusedFromTheRunThenTheLedger) {
  korvelith_testing::TempDir dir;
  auto ledger = notified::Notified::open(dir.path(), berlin());
  (void)ledger.admit({"The dentist moved your appointment to Monday"}, at("2025-03-01T09:30:00+01:00"));
  const auto now = at("2025-03-02T08:00:00+01:00");
  const auto ok = ToolResult::ok("Queued: the owner gets it when this run ends. Do not repeat it.");
  // Stands for what this run has already queued. It isn't in the ledger, so a match here and a
  // match there can be told apart by their wording.
  const std::vector<std::string> run_notices{"Your parcel arrived today"};
  // By default this is a successful notify_owner call; the other two parameters let a case change
  // the result or the tool while keeping a message that would be refused.
  auto refuse = [&](std::string message, const ToolResult& result = ToolResult::ok("queued"),
                    std::string tool = "notify_owner") {
    return nt::refuse_repeat(call("n", tool, {{"message", message}}), result, run_notices, ledger, now);
  };

  // Differs from the queued notice in its capital and its punctuation, and is still a repeat. The
  // refusal quotes the earlier notice, not the new wording, and having no time it says "earlier in
  // this run".
  auto in_run = refuse("your parcel arrived today!");
  EXPECT_TRUE(in_run.is_error);
  EXPECT_EQ(in_run.text, "Error: " + notified::refusal("Your parcel arrived today", std::nullopt));
  EXPECT_NE(in_run.text.find(" earlier in this run (\"Your parcel arrived today\")"), std::string::npos);

  // Without its leading "The" this still matches the ledger's entry from the morning before. That
  // entry has a time, so the refusal names the day and hour in Berlin time.
  auto sent = refuse("Dentist moved your appointment to Monday");
  EXPECT_TRUE(sent.is_error);
  EXPECT_NE(sent.text.find("you already told the owner this on Sat 1 Mar at 09:30 (\"The dentist moved"),
            std::string::npos)
      << sent.text;

  // None of these may become a refusal: a new message, a repeated text sent to another tool, a
  // repeat whose call had already failed, and a blank message.
  for (const auto& kept : {refuse("The boiler needs a service"), refuse("your parcel arrived today", ok, "remember"),
                           refuse("your parcel arrived today", ToolResult::error("boom")), refuse("  ")}) {
    EXPECT_FALSE(kept.text.starts_with("Error: Not sent")) << kept.text;
  }
}
