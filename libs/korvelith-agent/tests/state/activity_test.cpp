/*
 * Exercises the ledger that holds the last run of each task in memory and saves it to
 * activity.json in the directory it was opened on. Opening reads that file, recording updates the
 * run in memory and rewrites the file, and a snapshot shows what is in memory. Each test works in
 * its own temporary directory, so the file on disk and the ledger's snapshot can be checked
 * separately.
 */
#include "korvelith_agent/state/activity.hpp"

#include <gtest/gtest.h>
#include <korvelith_agent_testing/clock.hpp>
#include <korvelith_testing/testing.hpp>
#include <sys/stat.h>

#include "korvelith_agent/state/events.hpp"

namespace act = korvelith_agent::activity;
namespace clk = korvelith_agent::clock;
namespace fs = std::filesystem;
using korvelith_testing::read_file;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;

namespace {

using korvelith_agent_testing::at;
using korvelith_agent_testing::berlin;

}  // namespace

TEST(Activity, RecordsTheLastRunOfEachTaskInTaskOrder) {
  TempDir dir;
  {
    auto ledger = act::Activity::open(dir.path(), berlin());
    EXPECT_TRUE(ledger.snapshot().empty());
    EXPECT_FALSE(fs::exists(dir / "activity.json")) << "opening writes nothing";
    ledger.record(act::Task::Tracking, {at("2025-03-01T10:00:00+01:00"), true, std::nullopt});
    ledger.record(act::Task::Heartbeat, {at("2025-03-01T10:00:00.5+01:00"), false, "boom"});
    ledger.record(act::Task::Heartbeat, {at("2025-03-01T10:30:00+01:00"), true, "Nothing to report"});
  }
  const auto path = dir / "activity.json";
  // Heartbeat comes first although tracking was recorded first, and its 10:30 run has replaced the
  // failed one with "boom". A run without a detail has no "detail" key, rather than a null.
  EXPECT_EQ(read_file(path), R"({
  "heartbeat": {
    "at": "2025-03-01T10:30:00+01:00",
    "ok": true,
    "detail": "Nothing to report"
  },
  "tracking": {
    "at": "2025-03-01T10:00:00+01:00",
    "ok": true
  }
})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps just the permission bits: the owner may read and write, group and others
  // nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Read back with any offset, shown in the ledger's zone.
  write_file(path, R"({"job": {"at": "2025-03-01T09:00:00Z", "ok": false, "extra": 1}, "job": {"at": "2025-03-01T09:05:00Z", "ok": true}})");
  auto again = act::Activity::open(dir.path(), berlin());
  auto runs = again.snapshot();
  // The repeated "job" key leaves one run, the later one: 09:05Z, which is 10:05 at +01:00. The
  // unknown "extra" field does not spoil the file.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs.at(act::Task::Job), (act::TaskRun{at("2025-03-01T10:05:00+01:00"), true, std::nullopt}));
  EXPECT_EQ(runs.at(act::Task::Job).at.rfc3339(), "2025-03-01T10:05:00+01:00");

  // The `activity` event carries the same run object.
  korvelith_agent::events::AgentEvent event{std::nullopt, std::nullopt,
                                            {korvelith_agent::events::EventKind::Activity{
                                                std::string(act::to_string(act::Task::Job)), runs.at(act::Task::Job).to_json()}}};
  EXPECT_EQ(event.to_json().dump(), R"({"type":"activity","task":"job","run":{"at":"2025-03-01T10:05:00+01:00","ok":true}})");
}

TEST(Activity, AnUnreadableFileIsAnEmptyLedger) {
  // One bad entry empties the whole ledger: the first row's heartbeat is valid but is dropped
  // along with the unknown task "weekly". The next rows lack a time, an offset and the outcome;
  // the last two are not JSON at all.
  const char* files[] = {
      R"({"heartbeat": {"at": "2025-03-01T09:00:00Z", "ok": true}, "weekly": {"at": "2025-03-01T09:00:00Z", "ok": true}})",
      R"({"heartbeat": {"ok": true}})",
      R"({"heartbeat": {"at": "2025-03-01T09:00:00", "ok": true}})",
      R"({"heartbeat": {"at": "2025-03-01T09:00:00Z"}})",
      "not json",
      "\xff\xfe",
  };
  for (const char* text : files) {
    TempDir dir;
    write_file(dir / "activity.json", text);
    auto ledger = act::Activity::open(dir.path(), berlin());
    EXPECT_TRUE(ledger.snapshot().empty()) << text;
    ledger.record(act::Task::MailScan, {at("2025-03-01T10:00:00+01:00"), true, std::nullopt});
    // The new run is all the file holds, so nothing of the unreadable text survives the first
    // save.
    EXPECT_EQ(read_file(dir / "activity.json"),
              "{\n  \"mail_scan\": {\n    \"at\": \"2025-03-01T10:00:00+01:00\",\n    \"ok\": true\n  }\n}");
  }
}

TEST(Activity, AFailedSaveIsOneLineOnStandardErrorAndMemoryKeepsTheRun) {
  TempDir dir;
  auto ledger = act::Activity::open(dir.path(), berlin());
  // Made after opening, so the ledger starts from a missing file and it is the save that fails.
  fs::create_directory(dir / "activity.json");  // a folder where the file must go
  testing::internal::CaptureStderr();
  ledger.record(act::Task::Job, {at("2025-03-01T10:00:00+01:00"), false, "Plan: boom"});
  const std::string err = testing::internal::GetCapturedStderr();
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix check.
  EXPECT_EQ(err.rfind("[assistant] activity: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(ledger.snapshot().at(act::Task::Job).detail, "Plan: boom");
}
