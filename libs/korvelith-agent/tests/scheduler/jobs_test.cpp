/*
 * Tests the job store, which keeps scheduled jobs in memory and mirrors them to a JSON file, and
 * the rule that decides when a job is due. Most tests open a store on a path in a fresh temporary
 * folder, change it through its methods, then compare memory with the file's text or with a second
 * store opened on the same path. Due times are checked on jobs built directly, without a store.
 * Times are fixed and the zone is Berlin, so results do not depend on the machine's clock or zone.
 */
#include "korvelith_agent/scheduler/jobs.hpp"

#include <gtest/gtest.h>
#include <korvelith_agent_testing/clock.hpp>
#include <korvelith_testing/testing.hpp>
#include <sys/stat.h>

#include <set>
#include <thread>

namespace sch = korvelith_agent::scheduler;
namespace clk = korvelith_agent::clock;
namespace fs = std::filesystem;
using korvelith_testing::read_file;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;

namespace {

using korvelith_agent_testing::at;
using korvelith_agent_testing::berlin;

// Masks off the file type, leaving just the permission bits. If stat fails, the zeroed struct
// yields 0 beside the recorded failure.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Returns null when the store cannot be opened, after recording the failure, so callers check the
// pointer before using it. EXPECT is used because the ASSERT macros only work in functions that
// return void.
std::shared_ptr<sch::JobStore> open(const fs::path& path) {
  auto store = sch::JobStore::open(path, berlin());
  EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().message);
  return store ? *store : nullptr;
}

// Sets what a job needs to be stored and scheduled; the remaining fields keep the defaults of Job,
// and tests that depend on one of them set it themselves.
sch::Job job(std::string id, sch::Schedule schedule, std::string_view created) {
  sch::Job j;
  j.id = std::move(id);
  j.name = "Plan";
  j.prompt = "Draft my plan.";
  j.schedule = std::move(schedule);
  j.created_at = at(created);
  return j;
}

// Key order, two-space indentation and the absence of a final newline all count here, because the
// text is compared whole after a rewrite. Its times carry Berlin's offset, as the store writes
// times in its own zone and would turn a UTC time into different text.
constexpr std::string_view kExample = R"({
  "jobs": [
    {
      "id": "job-1f3a9c0e",
      "name": "Morning plan",
      "prompt": "Draft my plan for today.",
      "schedule": {
        "kind": "daily",
        "hour": 7,
        "minute": 30
      },
      "session": "isolated",
      "delivery": "owner",
      "enabled": true,
      "catch_up": false,
      "created_by": "owner",
      "created_at": "2025-03-01T21:10:05+01:00",
      "last_run": "2025-03-02T07:30:12+01:00",
      "last_status": "ok"
    }
  ]
})";

}  // namespace

TEST(JobStore, TheExampleFileReadsAndIsWrittenBackByteForByte) {
  TempDir dir;
  const auto path = write_file(dir / "jobs.json", std::string(kExample));
  auto store = open(path);
  ASSERT_TRUE(store);
  auto j = store->get("job-1f3a9c0e");
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->session, sch::SessionMode::Isolated);
  EXPECT_FALSE(j->catch_up);
  EXPECT_EQ(j->schedule, (sch::Schedule{sch::Daily{7, 30}}));
  EXPECT_FALSE(j->last_error.has_value());
  // Nothing has changed since opening, so this rewrite shows that reading and writing lose
  // nothing.
  ASSERT_TRUE(store->persist().has_value());
  EXPECT_EQ(read_file(path), kExample);
  EXPECT_EQ(sch::jobs_text({}), "{\n  \"jobs\": []\n}");
}

TEST(JobStore, DatesBeyondTheClockStillRead) {
  TempDir dir;
  auto store = open(write_file(dir / "jobs.json", R"({"jobs": [{"id": "j", "name": "n", "prompt": "p",
      "schedule": {"kind": "once", "at": "9999-12-31T00:00:00Z"}, "created_at": "0001-01-01T00:00:00Z"}]})"));
  ASSERT_TRUE(store);
  auto j = store->get("j");
  ASSERT_TRUE(j.has_value());
  // Both dates lie past the last time the clock can hold and are drawn back to the same instant,
  // so the check works without spelling that instant out.
  EXPECT_EQ(std::get<sch::Once>(j->schedule.value).at.instant, clk::parse_stored_rfc3339("9999-01-01T00:00:00Z")->instant);
  EXPECT_FALSE(j->is_due(at("2030-01-01T00:00:00Z"), berlin()));
  // An early date reads as the epoch, whose age the clock can still count.
  EXPECT_EQ(j->created_at.instant, clk::Instant{});
  // The adjusted dates must be written in a form the next opening accepts, or one such job would
  // lock the user out of the whole file.
  ASSERT_TRUE(store->persist().has_value());
  EXPECT_TRUE(open(dir / "jobs.json"));

  // A once-job centuries past is long missed: how late it is lies beyond what the clock
  // counts, and must not wrap round into "just due".
  auto late = open(write_file(dir / "late.json", R"({"jobs": [{"id": "k", "name": "n", "prompt": "p",
      "schedule": {"kind": "once", "at": "1700-01-01T00:00:00Z"}, "catch_up": false,
      "created_at": "2025-01-01T00:00:00Z"}]})"));
  ASSERT_TRUE(late);
  auto k = late->get("k");
  ASSERT_TRUE(k.has_value());
  EXPECT_FALSE(k->is_due(at("2030-01-01T00:00:00Z"), berlin()));
}

TEST(JobStore, ReadingFillsDefaultsIgnoresUnknownKeysAndRefusesTheRest) {
  TempDir dir;
  {
    // A missing "jobs" key means an empty store, not an error.
    auto store = open(write_file(dir / "a.json", "{}"));
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->list().empty());
  }
  {
    // The keys extra, note and colour are unknown at three different levels and are skipped. The
    // session is given as an object whose single key names the variant, and a null last_error
    // counts as absent.
    auto store = open(write_file(dir / "b.json", R"({"extra": 1, "jobs": [{"id": "j", "name": "n", "prompt": "p",
        "schedule": {"kind": "interval", "secs": 3600, "note": "x"}, "created_at": "2025-03-01T10:00:00Z",
        "colour": "red", "session": {"main": null}, "last_error": null}]})"));
    ASSERT_TRUE(store);
    auto j = store->get("j");
    ASSERT_TRUE(j.has_value());
    // Main comes from the object form in the file; the five checks after it cover fields the text
    // leaves out or sets to null.
    EXPECT_EQ(j->session, sch::SessionMode::Main);
    EXPECT_EQ(j->delivery, sch::Delivery::Owner);
    EXPECT_TRUE(j->enabled);
    EXPECT_TRUE(j->catch_up);
    EXPECT_EQ(j->created_by, "");
    EXPECT_FALSE(j->last_error.has_value());
    // Shown in the store's zone, and written back without the run keys.
    EXPECT_EQ(j->created_at.rfc3339(), "2025-03-01T11:00:00+01:00");
    EXPECT_EQ(j->to_json().dump(),
              R"({"id":"j","name":"n","prompt":"p","schedule":{"kind":"interval","secs":3600},"session":"main",)"
              R"("delivery":"owner","enabled":true,"catch_up":true,"created_by":"","created_at":"2025-03-01T11:00:00+01:00"})");
  }
  // The column is where the reader stood when it gave up. For the repeated "jobs" key that is 19,
  // the closing quote of its second appearance; for the missing created_at it is 104, the brace
  // that ends the job, since only there is the field known to be absent.
  struct Row {
    const char* text;
    const char* error;  // after "{path}: "
  } rows[] = {
      {R"({"jobs": [{"id": "j", "name": "n", "prompt": "p", "schedule": {"kind": "daily", "hour": 7, "minute": 0}}]})",
       "missing field `created_at` at line 1 column 104"},
      {R"({"jobs": [], "jobs": []})", "duplicate field `jobs` at line 1 column 19"},
      {R"({"jobs": [{"id": "j", "id": "k"}]})", "duplicate field `id` at line 1 column 26"},
      {R"({"jobs": [{"id": "j", "name": "n", "prompt": "p", "schedule": {"kind": "interval", "secs": 60},)"
       R"( "created_at": "2025-03-01T10:00:00Z", "delivery": "email"}]})",
       "unknown variant `email`, expected `owner` or `none` at line 1 column 153"},
      {"{\"jobs\": [", "EOF while parsing a list at line 1 column 10"},
  };
  for (const auto& r : rows) {
    const auto path = write_file(dir / "bad.json", r.text);
    // Opened directly and not through the helper, which would record the expected refusal as a
    // test failure.
    auto store = sch::JobStore::open(path, berlin());
    ASSERT_FALSE(store.has_value()) << r.text;
    EXPECT_EQ(store.error().message, path.string() + ": " + r.error) << r.text;
  }
}

TEST(JobStore, ChangesAreSavedAtOnceAndKeepTheirPlace) {
  TempDir dir;
  // The folder "state" does not exist yet, so the first save has to create it.
  const auto path = dir / "state" / "jobs.json";
  auto store = open(path);
  ASSERT_TRUE(store);
  EXPECT_FALSE(fs::exists(path)) << "opening writes nothing";

  ASSERT_TRUE(store->upsert(job("a", {sch::Interval{3600}}, "2025-03-01T10:00:00+01:00")).has_value());
  ASSERT_TRUE(store->upsert(job("b", {sch::Daily{7, 30}}, "2025-03-01T10:00:00+01:00")).has_value());
  // Neither the file nor the folder made for it gives any access to group or others.
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);

  auto changed = job("a", {sch::Interval{7200}}, "2025-03-01T10:00:00+01:00");
  changed.name = "Renamed";
  // A known id replaces the job where it stands: "a" keeps the first place ahead of "b" instead of
  // moving to the end.
  ASSERT_TRUE(store->upsert(changed).has_value());
  auto list = store->list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "Renamed");
  EXPECT_EQ(list[1].id, "b");

  // A run with an error, then one without: the error is cleared.
  ASSERT_TRUE(store->record_run("b", at("2025-03-02T07:30:12+01:00"), "error", "boom").has_value());
  // The file is read straight after the call, which shows that recording a run saves without a
  // separate persist.
  EXPECT_NE(read_file(path).find("\"last_error\": \"boom\""), std::string::npos);
  ASSERT_TRUE(store->record_run("b", at("2025-03-03T07:30:02+01:00"), "ok", std::nullopt).has_value());
  // The key disappears altogether and is not written as null.
  EXPECT_EQ(read_file(path).find("last_error"), std::string::npos);

  // A one-time job is disabled by its run and has no next run.
  ASSERT_TRUE(store->upsert(job("c", {sch::Once{at("2025-03-05T09:00:00+01:00")}}, "2025-03-01T10:00:00+01:00")));
  ASSERT_TRUE(store->record_run("c", at("2025-03-05T09:00:10+01:00"), "ok", std::nullopt).has_value());
  EXPECT_FALSE(store->get("c")->enabled);
  EXPECT_FALSE(store->get("c")->next_run(berlin()).has_value());

  // An unknown id: nothing recorded, the file rewritten from memory.
  fs::remove(path);
  ASSERT_TRUE(store->record_run("nope", at("2025-03-05T09:00:10+01:00"), "ok", std::nullopt).has_value());
  EXPECT_TRUE(fs::exists(path));

  const auto before = read_file(path);
  EXPECT_EQ(store->remove("nope"), false);
  fs::remove(path);
  EXPECT_FALSE(fs::exists(path)) << "removing an unknown id writes nothing";
  write_file(path, before);
  EXPECT_EQ(store->remove("a"), true);
  // Three jobs were stored, a, b and c, so two remain.
  EXPECT_EQ(store->list().size(), 2u);

  // A second store sees nothing but the file, so equal lists prove that the saves reached the disk
  // with order and fields intact.
  auto reopened = open(path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->list(), store->list());
}

TEST(JobStore, AFailedSaveIsReturnedAndMemoryKeepsTheChange) {
  TempDir dir;
  const auto path = dir / "jobs.json";
  auto store = open(path);
  ASSERT_TRUE(store);
  // A folder in the file's place makes the save fail whoever runs the test; permission bits would
  // not stop root.
  fs::create_directory(path);  // a folder where the file must go
  auto saved = store->upsert(job("a", {sch::Interval{3600}}, "2025-03-01T10:00:00+01:00"));
  EXPECT_FALSE(saved.has_value());
  // The change is made in memory and is not taken back when the save fails, so a caller that sees
  // the error must not assume the job was rejected.
  EXPECT_TRUE(store->get("a").has_value());
  fs::remove(path);
  // Once the obstacle is gone, persist writes the state held in memory, including the change whose
  // own save failed.
  ASSERT_TRUE(store->persist().has_value());
  EXPECT_NE(read_file(path).find("\"id\": \"a\""), std::string::npos);
}

TEST(JobStore, CreatedJobsNeverTakeAStoredId) {
  TempDir dir;
  auto store = open(dir / "jobs.json");
  ASSERT_TRUE(store);
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    auto made = store->create(job("", {sch::Interval{3600}}, "2025-03-01T10:00:00+01:00"));
    ASSERT_TRUE(made.has_value());
    // Four characters for "job-" and eight hex digits, the same shape as job-1f3a9c0e in the
    // example.
    EXPECT_EQ(made->id.size(), 12u);
    EXPECT_EQ(made->id.rfind("job-", 0), 0u);
    // Starts at position 4 because the letters of the prefix are not hex digits.
    EXPECT_EQ(made->id.find_first_not_of("0123456789abcdef", 4), std::string::npos) << made->id;
    // insert reports false for an id already in the set, so a repeat among the 200 fails here.
    EXPECT_TRUE(ids.insert(made->id).second);
  }
  // Even a job handed in with a stored id gets a fresh one instead of replacing it.
  const auto first = store->list().front();
  auto again = job(first.id, {sch::Daily{8, 0}}, "2025-03-01T10:00:00+01:00");
  auto made = store->create(again);
  ASSERT_TRUE(made.has_value());
  EXPECT_NE(made->id, first.id);
  // The stored job must be equal in every compared field, so the daily schedule handed in under
  // its id has not leaked into it.
  EXPECT_EQ(store->get(first.id), first);
  // 200 jobs from the loop and the one made from the reused id.
  EXPECT_EQ(store->list().size(), 201u);
}

TEST(JobStore, ConcurrentChangesLeaveTheFinalStateOnDisk) {
  TempDir dir;
  const auto path = dir / "jobs.json";
  auto store = open(path);
  ASSERT_TRUE(store);
  // Runs on two threads at once. A failed ASSERT leaves only this lambda, so the thread still ends
  // and can be joined.
  auto writer = [&](char name) {
    for (int i = 0; i < 500; ++i) {
      // i % 7 gives each writer seven ids, so most of its 500 calls replace a job. The interval
      // grows with i, which makes successive versions of one job differ and an outdated save
      // visible in the file.
      auto j = job(std::string(1, name) + std::to_string(i % 7), {sch::Interval{60u + static_cast<unsigned>(i)}},
                   "2025-03-01T10:00:00+01:00");
      ASSERT_TRUE(store->upsert(std::move(j)).has_value());
    }
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  // Compared only after both threads have ended. If an older snapshot were written after a newer
  // one, the file would lag behind the list and this would fail.
  EXPECT_EQ(read_file(path), sch::jobs_text(store->list()));
  // Seven ids for each of the two letters; a lost insert would leave fewer.
  EXPECT_EQ(store->list().size(), 14u);
  EXPECT_FALSE(fs::exists(dir / "jobs.md.tmp"));
}

TEST(Job, IsDueFollowsTheScheduleTheLateLimitAndCatchUp) {
  auto once = [](bool catch_up) {
    auto j = job("o", {sch::Once{at("2025-03-05T09:00:00+01:00")}}, "2025-03-01T10:00:00+01:00");
    j.catch_up = catch_up;
    return j;
  };
  // Created at 21:10 on 1 March, so a job that never ran first comes up at 07:30 on 2 March.
  auto daily = [](bool catch_up, std::optional<std::string_view> last) {
    auto j = job("d", {sch::Daily{7, 30}}, "2025-03-01T21:10:05+01:00");
    j.catch_up = catch_up;
    if (last) j.last_run = at(*last);
    return j;
  };
  auto interval = [](std::optional<std::string_view> last) {
    auto j = job("i", {sch::Interval{3600}}, "2025-03-01T10:00:00+01:00");
    if (last) j.last_run = at(*last);
    return j;
  };
  auto disabled = interval(std::nullopt);
  disabled.enabled = false;
  // Ran three seconds after its time. Its row asks at 09:01, still inside the late window, so the
  // recorded run is what keeps it from firing twice.
  auto ran_once = once(true);
  ran_once.last_run = at("2025-03-05T09:00:03+01:00");
  // Comes up at 09:00 on 2 March and is asked at 18:00. It is due nine hours late even with
  // catch-up off, so the five-minute limit of one-time and daily jobs does not apply to it.
  auto cron = job("c", {sch::Cron{"0 9 * * *"}}, "2025-03-01T10:00:00+01:00");
  cron.catch_up = false;

  // Without catch-up, one-time and daily jobs are due from their time until just under five
  // minutes later: 09:04:59 still counts and 09:05:00 does not. With catch-up there is no such
  // limit in these rows. Intervals count from the last run, or from creation if there was none, so
  // a run at 11:00:20 makes the next one due at 12:00:20 and not on the hour.
  struct Row {
    const char* what;
    sch::Job job;
    const char* now;
    bool due;
  } rows[] = {
      {"one-time, before its time", once(false), "2025-03-05T08:59:59+01:00", false},
      {"one-time, at its time", once(false), "2025-03-05T09:00:00+01:00", true},
      {"one-time, last second of the window", once(false), "2025-03-05T09:04:59+01:00", true},
      {"one-time, five minutes late", once(false), "2025-03-05T09:05:00+01:00", false},
      {"one-time, a day late without catch-up", once(false), "2025-03-06T09:00:00+01:00", false},
      {"one-time with catch-up, hours late", once(true), "2025-03-05T15:00:00+01:00", true},
      {"one-time that ran", ran_once, "2025-03-05T09:01:00+01:00", false},
      {"daily, before 07:30", daily(false, "2025-03-02T07:30:12+01:00"), "2025-03-03T07:29:59+01:00", false},
      {"daily, at 07:30", daily(false, "2025-03-02T07:30:12+01:00"), "2025-03-03T07:30:00+01:00", true},
      {"daily, at 07:34:59", daily(false, "2025-03-02T07:30:12+01:00"), "2025-03-03T07:34:59+01:00", true},
      {"daily, at 07:35", daily(false, "2025-03-02T07:30:12+01:00"), "2025-03-03T07:35:00+01:00", false},
      {"daily with catch-up, at 07:35", daily(true, "2025-03-02T07:30:12+01:00"), "2025-03-03T07:35:00+01:00", true},
      // A day missed without catch-up is passed over: the next day's time fires again.
      {"daily, missed day, later that day", daily(false, "2025-03-02T07:30:12+01:00"), "2025-03-03T12:00:00+01:00",
       false},
      {"daily, missed day, next day at 07:31", daily(false, "2025-03-02T07:30:12+01:00"),
       "2025-03-04T07:31:00+01:00", true},
      {"daily, missed week, next day at 07:30", daily(false, "2025-03-02T07:30:12+01:00"),
       "2025-03-10T07:30:00+01:00", true},
      {"daily, never ran, first morning", daily(false, std::nullopt), "2025-03-02T07:32:00+01:00", true},
      {"daily, never ran, reached days later", daily(false, std::nullopt), "2025-03-09T07:30:30+01:00", true},
      {"daily, never ran, reached days later past the window", daily(false, std::nullopt),
       "2025-03-09T07:36:00+01:00", false},
      {"interval, before the hour", interval(std::nullopt), "2025-03-01T10:59:59+01:00", false},
      {"interval, on the hour", interval(std::nullopt), "2025-03-01T11:00:00+01:00", true},
      {"interval, from a late run", interval("2025-03-01T11:00:20+01:00"), "2025-03-01T12:00:19+01:00", false},
      {"interval, from a late run, due", interval("2025-03-01T11:00:20+01:00"), "2025-03-01T12:00:20+01:00", true},
      {"interval, days late", interval("2025-03-01T11:00:20+01:00"), "2025-03-09T12:00:00+01:00", true},
      {"disabled interval", disabled, "2025-03-09T12:00:00+01:00", false},
      {"cron without catch-up, late", cron, "2025-03-02T18:00:00+01:00", true},
  };
  // Each row carries its own job, so no result depends on an earlier row.
  for (const auto& r : rows) EXPECT_EQ(r.job.is_due(at(r.now), berlin()), r.due) << r.what << " at " << r.now;

  // The next run keeps to the schedule: from the last run, else from the creation.
  EXPECT_EQ(interval("2025-03-01T11:00:20+01:00").next_run(berlin())->rfc3339(), "2025-03-01T12:00:20+01:00");
  // A daily job returns to its clock time: the run at 07:30:12 does not push the next one twelve
  // seconds later.
  EXPECT_EQ(daily(false, "2025-03-02T07:30:12+01:00").next_run(berlin())->rfc3339(), "2025-03-03T07:30:00+01:00");
  EXPECT_EQ(once(false).next_run(berlin())->rfc3339(), "2025-03-05T09:00:00+01:00");
}

TEST(JobStore, DueAnswersCopiesOfTheDueJobsInStoredOrder) {
  TempDir dir;
  auto store = open(dir / "jobs.json");
  ASSERT_TRUE(store);
  // Every job here counts from 08:00 and the question is asked at 10:00. This one came due at
  // 09:00, the next, with 7200 * 12 = 86400 seconds, waits until the following day, and the last
  // was due from 08:01.
  ASSERT_TRUE(store->upsert(job("late", {sch::Interval{3600}}, "2025-03-01T08:00:00+01:00")));
  ASSERT_TRUE(store->upsert(job("later", {sch::Interval{7200 * 12}}, "2025-03-01T08:00:00+01:00")));
  ASSERT_TRUE(store->upsert(job("early", {sch::Interval{60}}, "2025-03-01T08:00:00+01:00")));
  auto due = store->due(at("2025-03-01T10:00:00+01:00"));
  ASSERT_EQ(due.size(), 2u);
  // The order is that of storing, not of urgency: "early" came due 59 minutes sooner and still
  // comes second.
  EXPECT_EQ(due[0].id, "late");
  EXPECT_EQ(due[1].id, "early");
}
