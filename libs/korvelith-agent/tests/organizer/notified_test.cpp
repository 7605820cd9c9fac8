/*
 * Checks three things: when two notices count as the same, what a ledger of sent notices admits or
 * forgets, and how a refusal is worded. The ledger tests admit texts through one object, then open
 * the same directory again, so that what repeat_of, admit and snapshot see has been through
 * notified.json. Ledger times are counted from one fixed kNow instead of the real clock, which
 * lets the 48-hour limit be tested to the second.
 */
#include "korvelith_agent/organizer/notified.hpp"

#include <gtest/gtest.h>
#include <korvelith_agent_testing/clock.hpp>
#include <korvelith_testing/testing.hpp>
#include <sys/stat.h>

#include <clocale>

namespace nt = korvelith_agent::notified;
namespace clk = korvelith_agent::clock;
namespace fs = std::filesystem;
using namespace std::chrono;
using korvelith_testing::read_file;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;

namespace {

using korvelith_agent_testing::at;
using korvelith_agent_testing::berlin;

// Berlin is at +01:00 on this date, so the literal has the same offset as the times built with
// berlin().
const clk::LocalTime kNow = clk::parse_rfc3339("2025-03-03T12:00:00+01:00").value();

// Subtracts elapsed hours from the instant: hours_before(48) is 2025-03-01T12:00:00+01:00, with no
// clock change in between.
clk::LocalTime hours_before(int h) { return clk::LocalTime::at(kNow.instant - hours(h), berlin()); }

}  // namespace

TEST(SameNotice, ComparesNumbersAndWords) {
  struct Row {
    const char* a;
    const char* b;
    bool same;
  } rows[] = {
      {"!!!", " !!! ", true},
      {"!!!", "!!", false},
      {"  ...  ", "...", true},
      {"A", "a", true},  // a one-letter token is dropped: the trimmed texts are compared
      {"Your parcel arrives today.", "The parcel arrives today", true},
      {"Dentist at 10:30 tomorrow", "Dentist at 11:30 tomorrow", false},
      {"Meeting at 3pm", "Meeting at 4pm", false},
      {"Order 123", "Order 123, order 123", false},
      {"Order 123 shipped", "order 123 Shipped!", true},
      {"Invoice overdue", "Invoice overdue Friday", false},  // fewer than 3 tokens: equal sets only
      // five tokens on the shorter side: four shared are enough, three are not
      {"parcel delivery delayed storm warehouse", "parcel delivery delayed storm depot", true},
      {"parcel delivery delayed storm warehouse", "parcel delivery delayed rain depot", false},
      // four: all four needed
      {"parcel delivery delayed storm", "parcel delivery delayed rain", false},
      {"parcel delivery delayed storm", "storm parcel delayed delivery again today", true},
      {"Rent is due", "", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(nt::same_notice(r.a, r.b), r.same) << '"' << r.a << "\" / \"" << r.b << '"';
    // The number of shared words needed depends on the shorter text, so the answer must not depend
    // on which argument comes first.
    EXPECT_EQ(nt::same_notice(r.b, r.a), r.same) << "reversed: \"" << r.a << "\" / \"" << r.b << '"';
  }
}

TEST(Notified, AdmitsOnlyWhatIsNewAndForgetsAfter48Hours) {
  TempDir dir;
  {
    auto ledger = nt::Notified::open(dir.path(), berlin());
    // The second text repeats the first within the same call: a batch is checked against its own
    // earlier entries, not only against the stored ones.
    EXPECT_EQ(ledger.admit({"Your parcel arrives today.", "The parcel arrives today", "Rent is due"}, hours_before(48)),
              (std::vector<std::string>{"Your parcel arrives today.", "Rent is due"}));
    EXPECT_EQ(ledger.admit({"Dentist at 10:30 tomorrow"}, hours_before(47)),
              (std::vector<std::string>{"Dentist at 10:30 tomorrow"}));
  }
  const auto path = dir / "notified.json";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // This prefix pins the key order, the two-space indent and the local offset in the stored time.
  EXPECT_EQ(read_file(path).substr(0, 69), "[\n  {\n    \"at\": \"2025-03-01T12:00:00+01:00\",\n    \"text\": \"Your parcel");

  auto ledger = nt::Notified::open(dir.path(), berlin());
  // 47 hours old: a repeat; 48 hours old: forgotten.
  auto dentist = ledger.repeat_of("dentist at 10:30 tomorrow!", kNow);
  ASSERT_TRUE(dentist.has_value());
  EXPECT_EQ(dentist->text, "Dentist at 10:30 tomorrow");
  EXPECT_EQ(dentist->at, hours_before(47));
  EXPECT_FALSE(ledger.repeat_of("Rent is due", kNow).has_value());
  EXPECT_EQ(ledger.snapshot().size(), 3u) << "lookups drop nothing";

  // Admission drops the 48-hour-old entries (a future-dated one stays) and rewrites the
  // file even when nothing is admitted.
  write_file(path, R"([{"at": "2025-03-01T12:00:00+01:00", "text": "Rent is due", "extra": true},
                       {"at": "2025-03-01T12:00:01+01:00", "text": "Dentist at 10:30 tomorrow"},
                       {"at": "2025-03-09T08:00:00Z", "text": "From the future"}])");
  auto reread = nt::Notified::open(dir.path(), berlin());
  // The first text repeats an entry one second short of 48 hours old, the second one the future
  // entry, so neither is admitted. The result also shows that the unknown "extra" key did not make
  // the file unreadable.
  EXPECT_EQ(reread.admit({"Dentist at 10:30 tomorrow", "from the future"}, kNow), std::vector<std::string>{});
  auto kept = reread.snapshot();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].text, "Dentist at 10:30 tomorrow");
  // 08:00Z comes back as 09:00+01:00, the same instant in the zone given to open.
  EXPECT_EQ(kept[1].at.rfc3339(), "2025-03-09T09:00:00+01:00");
  EXPECT_EQ(read_file(path).find("Rent"), std::string::npos);
  EXPECT_EQ(reread.admit({"Rent is due", "Rent is due."}, kNow), std::vector<std::string>{"Rent is due"});
}

TEST(Notified, AnUnreadableFileIsEmptyAndAFailedSaveIsOneLine) {
  TempDir dir;
  // An object instead of an array, an entry without a time, one without a text, and JSON that
  // breaks off.
  for (const char* text : {"{}", R"([{"text": "no time"}])", R"([{"at": "2025-03-01T12:00:00Z"}])", "["}) {
    write_file(dir / "notified.json", text);
    EXPECT_TRUE(nt::Notified::open(dir.path(), berlin()).snapshot().empty()) << text;
  }
  fs::remove(dir / "notified.json");
  auto ledger = nt::Notified::open(dir.path(), berlin());
  // A directory in the file's place makes the save fail. It is created after open, so the ledger
  // itself starts normally.
  fs::create_directory(dir / "notified.json");
  testing::internal::CaptureStderr();
  // A failed save does not hold the notice back: it is still admitted.
  EXPECT_EQ(ledger.admit({"Rent is due"}, kNow), std::vector<std::string>{"Rent is due"});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("[assistant] notified: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  // The entry is kept in memory, so a repeat is still caught while this ledger lives.
  EXPECT_TRUE(ledger.repeat_of("Rent is due", kNow).has_value());
}

TEST(Notified, RefusalNamesWhenTheOwnerWasToldInEnglish) {
  // The process's locale does not change the day and month names.
  std::setlocale(LC_ALL, "de_DE.UTF-8");
  EXPECT_EQ(nt::refusal("Rent is due", at("2025-03-01T09:30:00+01:00")),
            "Not sent: you already told the owner this on Sat 1 Mar at 09:30 (\"Rent is due\"). They have it; don't "
            "send it again in these or other words. Call notify_owner only for something new.");
  // Without a time the wording falls back to "earlier in this run".
  EXPECT_EQ(nt::refusal("Rent is due", std::nullopt),
            "Not sent: you already told the owner this earlier in this run (\"Rent is due\"). They have it; don't "
            "send it again in these or other words. Call notify_owner only for something new.");
  EXPECT_EQ(nt::refusal("x", at("2025-12-25T23:05:00+01:00")).substr(0, 64),
            "Not sent: you already told the owner this on Thu 25 Dec at 23:05");
  // The locale belongs to the whole process, so it is put back for the tests that follow.
  std::setlocale(LC_ALL, "C");
}
