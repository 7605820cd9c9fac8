// A follow-up's reminder stages on a simulated calendar in a pinned zone, and the
// organizer's notices and acknowledgements on a real inbox file.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "korvelith_agent/organizer.hpp"
#include "korvelith_agent_testing/local_zone.hpp"
#include "korvelith_testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvelith_agent;
using organizer::FollowUpKind;
using organizer::FollowUpStage;
using organizer::Item;
using organizer::ItemAction;
using organizer::ItemKind;
using organizer::Organizer;
using S = FollowUpStage;
using std::chrono::hours;
using std::chrono::minutes;

// Berlin keeps summer time from 29 March 2026, so offsets differ across that night.
clock::LocalTime t(const char* text) {
  // A malformed text fails the test but does not stop it: the caller goes on with a default time.
  // The parsed value carries the pinned zone's offset, not the one written in the text, which the
  // New York case below depends on.
  auto parsed = clock::parse_rfc3339(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(clock::LocalTime{});
}

TEST(FollowUpStages, StageOfDueDateAgeAndWorkingDay) {
  // Set before the first call to t, because parsing takes its offset from the local zone.
  run_fixture::LocalZone zone("Europe/Berlin");
  const auto created = t("2026-03-02T10:00:00+01:00");
  struct Case {
    const char* now;
    std::optional<const char*> due;
    FollowUpKind kind;
    FollowUpStage want;
  };
  // A day starts at 08:00, so 07:30 on the 10th still counts as the 9th and a date on the 10th is
  // Tomorrow. Days left: 8 is Waiting, 7 to 5 Week, 4 to 2 Soon, 1 Tomorrow, 0 Today until the due
  // time and Due after it. Days past: 1 and 2 are Overdue1, 3 to 6 Overdue3, 7 Lapsed. Without a
  // date only a Reply ages, to Owed3 after three days and Owed7 after seven.
  const Case cases[] = {
      {"2026-03-02T12:00:00+01:00", std::nullopt, FollowUpKind::Task, S::Open},
      {"2026-03-20T12:00:00+01:00", std::nullopt, FollowUpKind::Deadline, S::Open},
      {"2026-03-04T12:00:00+01:00", std::nullopt, FollowUpKind::Reply, S::Fresh},
      {"2026-03-05T07:59:59+01:00", std::nullopt, FollowUpKind::Reply, S::Fresh},  // still the 4th
      {"2026-03-05T08:00:00+01:00", std::nullopt, FollowUpKind::Reply, S::Owed3},
      {"2026-03-08T23:00:00+01:00", std::nullopt, FollowUpKind::Reply, S::Owed3},
      {"2026-03-09T08:00:00+01:00", std::nullopt, FollowUpKind::Reply, S::Owed7},
      {"2026-03-02T12:00:00+01:00", "2026-03-10T09:00:00+01:00", FollowUpKind::Task, S::Waiting},  // 8 days
      {"2026-03-03T12:00:00+01:00", "2026-03-10T09:00:00+01:00", FollowUpKind::Task, S::Week},     // 7
      {"2026-03-05T12:00:00+01:00", "2026-03-10T09:00:00+01:00", FollowUpKind::Reply, S::Week},    // 5, by date
      {"2026-03-06T12:00:00+01:00", "2026-03-10T09:00:00+01:00", FollowUpKind::Task, S::Soon},     // 4
      {"2026-03-08T12:00:00+01:00", "2026-03-10T09:00:00+01:00", FollowUpKind::Task, S::Soon},     // 2
      {"2026-03-09T12:00:00+01:00", "2026-03-10T09:00:00+01:00", FollowUpKind::Task, S::Tomorrow},
      {"2026-03-10T07:30:00+01:00", "2026-03-10T10:00:00+01:00", FollowUpKind::Task, S::Tomorrow},
      {"2026-03-10T08:00:00+01:00", "2026-03-10T10:00:00+01:00", FollowUpKind::Task, S::Today},
      {"2026-03-10T10:00:00+01:00", "2026-03-10T10:00:00+01:00", FollowUpKind::Task, S::Due},
      {"2026-03-11T07:00:00+01:00", "2026-03-10T10:00:00+01:00", FollowUpKind::Task, S::Due},  // before 08:00
      {"2026-03-11T08:00:00+01:00", "2026-03-10T10:00:00+01:00", FollowUpKind::Task, S::Overdue1},
      {"2026-03-12T12:00:00+01:00", "2026-03-10T10:00:00+01:00", FollowUpKind::Task, S::Overdue1},
      {"2026-03-13T12:00:00+01:00", "2026-03-10T10:00:00+01:00", FollowUpKind::Task, S::Overdue3},
      {"2026-03-16T12:00:00+01:00", "2026-03-10T10:00:00+01:00", FollowUpKind::Task, S::Overdue3},
      {"2026-03-17T12:00:00+01:00", "2026-03-10T10:00:00+01:00", FollowUpKind::Reply, S::Lapsed},
      // Each date in its own offset: the due instant is 29 March 23:30 in winter time but
      // shows 30 March in the summer time it was stored with.
      {"2026-03-28T23:30:00+01:00", "2026-03-30T00:30:00+02:00", FollowUpKind::Task, S::Soon},
  };
  for (const auto& c : cases) {
    std::optional<clock::LocalTime> due;
    if (c.due) due = t(*c.due);
    // Comparing labels instead of stages makes a failure readable, and the times name the row.
    EXPECT_EQ(S::of(due, created, c.kind, t(c.now)).label(), c.want.label()) << c.now << " due " << c.due.value_or("-");
  }
  // A due time carrying another zone's offset is dated in that zone: 20:00 in New York on
  // the 10th is the 11th in Berlin.
  clock::LocalTime new_york = t("2026-03-10T20:00:00-05:00");
  // Changing the offset leaves the instant alone and moves only the date it shows. That instant is
  // 01:00 UTC on the 11th: at -5 hours it reads the 10th, which is Today, while the Berlin offset
  // of the next check reads 02:00 on the 11th, which is Tomorrow.
  new_york.offset = -hours(5);
  EXPECT_EQ(S::of(new_york, created, FollowUpKind::Task, t("2026-03-10T12:00:00+01:00")), S::Today);
  EXPECT_EQ(S::of(t("2026-03-10T20:00:00-05:00"), created, FollowUpKind::Task, t("2026-03-10T12:00:00+01:00")),
            S::Tomorrow);
}

TEST(FollowUpStages, StatusAlertAndFingerprintTexts) {
  const std::optional<clock::LocalTime> due = t("2026-03-05T09:00:00+01:00");
  struct Case {
    FollowUpStage stage;
    const char* label;
    const char* status;
    std::optional<const char*> alert;
  };
  // A missing alert marks a stage that is entered silently: the status changes but nobody is
  // notified. Only the Due text carries the notes, on a second line.
  const Case cases[] = {
      {S::Open, "open", "Open", std::nullopt},
      {S::Waiting, "waiting", "Due March 5", std::nullopt},
      {S::Week, "week", "Due March 5", "Deadline in a week: Sign lease (due March 5)"},
      {S::Soon, "soon", "Due March 5", std::nullopt},
      {S::Tomorrow, "tomorrow", "Due tomorrow", "Deadline tomorrow: Sign lease"},
      {S::Today, "today", "Due today", std::nullopt},
      {S::Due, "due", "Due today", "Reminder: Sign lease\nbring a pen"},
      {S::Overdue1, "overdue1", "Overdue since March 5", "Overdue: Sign lease (due March 5)"},
      {S::Overdue3, "overdue3", "Overdue since March 5", "Still open three days past its date: Sign lease"},
      {S::Lapsed, "lapsed", "A week overdue (March 5)", "Sign lease is a week overdue. Mark it done or delete it."},
      {S::Fresh, "fresh", "Waiting on your reply", std::nullopt},
      {S::Owed3, "owed3", "Waiting on your reply for 3 days", "Still owed: Sign lease \u2014 three days without a reply"},
      {S::Owed7, "owed7", "Waiting on your reply for a week", "Still owed: Sign lease \u2014 a week without a reply"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.stage.label(), c.label);
    EXPECT_EQ(S::status(c.stage, due), c.status) << c.label;
    const auto alert = S::alert(c.stage, FollowUpKind::Deadline, "Sign lease", "bring a pen", due);
    // A silent stage must give no value at all, not an empty text.
    EXPECT_EQ(alert, c.alert ? std::optional<std::string>(*c.alert) : std::nullopt) << c.label;
  }
  // The kind picks the opening words of the Week and Tomorrow alerts. With empty notes the Due
  // alert also loses its line break.
  EXPECT_EQ(S::alert(S::Week, FollowUpKind::Reply, "T", "", due), "Reply owed in a week: T (due March 5)");
  EXPECT_EQ(S::alert(S::Tomorrow, FollowUpKind::Task, "T", "", due), "To do tomorrow: T");
  EXPECT_EQ(S::alert(S::Due, FollowUpKind::Event, "T", "", due), "Reminder: T");
  // Without a date the date text is empty rather than a failure.
  EXPECT_EQ(S::status(S::Overdue1, std::nullopt), "Overdue since ");

  // The number is the due instant in Unix seconds, here 08:00 UTC on 5 March 2026. Moving the date
  // therefore changes the fingerprint even when the stage stays the same.
  EXPECT_EQ(S::fingerprint(S::Week, due), "stage|Some(1772697600)|week");
  EXPECT_EQ(S::fingerprint(S::Open, std::nullopt), "stage|None|open");
  clock::LocalTime before_epoch;
  // One day before the epoch gives -86400, so the sign has to survive the formatting.
  before_epoch.instant = clock::Instant(-std::chrono::days(1));
  EXPECT_EQ(S::fingerprint(S::Lapsed, before_epoch), "stage|Some(-86400)|lapsed");
  // The date is the one the time shows at its own offset.
  clock::LocalTime pacific = t("2026-12-31T23:30:00-08:00");
  // 23:30 at -8 hours is 07:30 UTC on the next day, so the same instant reads December 31 with
  // this offset and January 1 with offset 0.
  pacific.offset = -hours(8);
  EXPECT_EQ(organizer::month_day(pacific), "December 31");
  pacific.offset = hours(0);
  EXPECT_EQ(organizer::month_day(pacific), "January 1");
}

// Each test gets its own directory and inbox file. Tests write cards to the file, open an
// Organizer on it, then move time forward only through the timestamps they pass in.
class OrganizerNotices : public ::testing::Test {
 protected:
  std::shared_ptr<Organizer> open() {
    auto org = Organizer::open(path, nullptr);
    // The message after << is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(org) << org.error();
    return org ? *org : nullptr;
  }
  // An accepted card of the given kind, created at `created`.
  static Item card(std::string id, ItemKind kind, clock::LocalTime created, std::optional<clock::LocalTime> due = {}) {
    // Fingerprint and revision keep their defaults, so the first notices call sees a follow-up as
    // not yet staged and saves its stage as revision 1.
    Item it;
    it.id = std::move(id);
    it.title = "Title of " + it.id;
    it.watch = std::move(kind);
    it.created_at = created;
    it.due_at = due;
    it.status = "Open";
    return it;
  }
  static ItemKind follow_up(FollowUpKind kind) { return {ItemKind::FollowUp{.follow_up = kind}}; }
  // Writing the file directly lets a test begin from states such as a held notice or a dismissed
  // card without acting its way there.
  std::shared_ptr<Organizer> with(std::vector<Item> items) {
    auto written = organizer::write_inbox(path, items);
    EXPECT_TRUE(written) << written.error();
    return open();
  }
  // More than a query: the call also stores new stages, statuses and pending notices. The returned
  // items are copies, and acknowledge later compares them with the stored ones.
  std::vector<Item> notices(Organizer& org, const char* now) {
    auto due = org.notices(t(now));
    EXPECT_TRUE(due) << due.error();
    return due.value_or(std::vector<Item>{});
  }
  static std::vector<std::string> ids(const std::vector<Item>& items) {
    std::vector<std::string> out;
    for (const auto& it : items) out.push_back(it.id);
    return out;
  }
  // Delivers every notice due at `now` and gives their texts.
  std::vector<std::string> deliver(Organizer& org, const char* now) {
    std::vector<std::string> texts;
    // The list is fetched once, before any acknowledgement, so each item is acknowledged in the
    // state in which it was offered.
    for (const auto& it : notices(org, now)) {
      texts.push_back(it.pending_notice.value_or(""));
      EXPECT_TRUE(org.acknowledge(it, t(now)));
    }
    return texts;
  }
  // The file's identity: a save replaces it, so a new inode or time shows a write.
  std::pair<ino_t, timespec> written() const {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return {st.st_ino, st.st_mtim};
  }
  // timespec has no equality operator, so its fields are compared one by one.
  static bool same(const std::pair<ino_t, timespec>& a, const std::pair<ino_t, timespec>& b) {
    return a.first == b.first && a.second.tv_sec == b.second.tv_sec && a.second.tv_nsec == b.second.tv_nsec;
  }

  // Members are built in this order before the test body runs: the zone is pinned before t parses
  // anything, and dir must exist before path is made from it.
  run_fixture::LocalZone zone{"Europe/Berlin"};
  korvelith_testing::TempDir dir;
  fs::path path = dir / "state/inbox.json";
};

TEST_F(OrganizerNotices, AReplyOwedWithoutADateIsRemindedByItsAge) {
  auto org = with({card("item-a", follow_up(FollowUpKind::Reply), t("2026-03-02T10:00:00+01:00"))});
  // Nothing is said on the first day, but the call still stores the Fresh stage, as the checks
  // below show.
  EXPECT_TRUE(deliver(*org, "2026-03-02T12:00:00+01:00").empty());
  auto item = *org->get("item-a");
  EXPECT_EQ(item.status, "Waiting on your reply");
  EXPECT_EQ(item.fingerprint, "stage|None|fresh");
  EXPECT_EQ(item.revision, 1u);
  EXPECT_FALSE(item.pending_notice);

  // 6 March is four days after creation, within Owed3. The revision goes from 1 to 2 for the new
  // stage, and the acknowledgement adds nothing to it.
  EXPECT_EQ(deliver(*org, "2026-03-06T12:00:00+01:00"),
            std::vector<std::string>{"Still owed: Title of item-a \u2014 three days without a reply"});
  item = *org->get("item-a");
  EXPECT_EQ(item.status, "Waiting on your reply for 3 days");
  EXPECT_EQ(item.fingerprint, "stage|None|owed3");
  EXPECT_EQ(item.revision, 2u);
  EXPECT_FALSE(item.pending_notice) << "acknowledged";
  EXPECT_EQ(item.notified_at, t("2026-03-06T12:00:00+01:00"));
  EXPECT_TRUE(deliver(*org, "2026-03-07T12:00:00+01:00").empty()) << "the same stage says nothing again";

  EXPECT_EQ(deliver(*org, "2026-03-09T12:00:00+01:00"),
            std::vector<std::string>{"Still owed: Title of item-a \u2014 a week without a reply"});
  EXPECT_EQ(org->get("item-a")->status, "Waiting on your reply for a week");
  // What the store holds is what the file holds.
  auto reopened = open();
  EXPECT_EQ(reopened->get("item-a")->fingerprint, "stage|None|owed7");
  // Three stages were stored, fresh, owed3 and owed7, one revision each.
  EXPECT_EQ(reopened->get("item-a")->revision, 3u);
}

TEST_F(OrganizerNotices, ADeadlineMovesFromWeekToSoonWithoutASecondNotice) {
  const auto due = t("2026-03-16T17:00:00+01:00");
  auto org = with({card("item-d", follow_up(FollowUpKind::Deadline), t("2026-03-01T10:00:00+01:00"), due)});
  // Six days are left on 10 March, so the first stage seen is Week and its alert goes out at once.
  EXPECT_EQ(deliver(*org, "2026-03-10T12:00:00+01:00"),
            std::vector<std::string>{"Deadline in a week: Title of item-d (due March 16)"});
  auto item = *org->get("item-d");
  EXPECT_EQ(item.status, "Due March 16");
  EXPECT_EQ(item.fingerprint, "stage|Some(1773676800)|week");
  const auto revision = item.revision;

  // Four days are left, which is Soon, a silent stage. The fingerprint and the revision move on,
  // but no notice is created.
  EXPECT_TRUE(deliver(*org, "2026-03-12T12:00:00+01:00").empty());
  item = *org->get("item-d");
  EXPECT_EQ(item.status, "Due March 16");
  EXPECT_EQ(item.fingerprint, "stage|Some(1773676800)|soon");
  EXPECT_EQ(item.revision, revision + 1);
  EXPECT_FALSE(item.pending_notice);
}

TEST_F(OrganizerNotices, AFollowUpDueThisMorningAroundTheStartOfTheWorkingDay) {
  auto org = with({card("item-m", follow_up(FollowUpKind::Task), t("2026-03-01T10:00:00+01:00"),
                        t("2026-03-10T10:00:00+01:00"))});
  // At 07:30 the working day is still the 9th, so an item due at 10:00 the same morning is
  // announced as tomorrow's.
  EXPECT_EQ(deliver(*org, "2026-03-10T07:30:00+01:00"), std::vector<std::string>{"To do tomorrow: Title of item-m"});
  EXPECT_EQ(org->get("item-m")->status, "Due tomorrow");
  EXPECT_TRUE(deliver(*org, "2026-03-10T09:00:00+01:00").empty());
  EXPECT_EQ(org->get("item-m")->status, "Due today");
  EXPECT_EQ(org->get("item-m")->fingerprint, "stage|Some(1773133200)|today");
  // Reaching the due time moves Today to Due. Both show "Due today", so only the fingerprint and
  // the reminder tell them apart.
  EXPECT_EQ(deliver(*org, "2026-03-10T10:00:00+01:00"), std::vector<std::string>{"Reminder: Title of item-m"});
  EXPECT_EQ(org->get("item-m")->status, "Due today");
}

TEST_F(OrganizerNotices, ADatelessTaskStaysOpenAndAQuietCallWritesNothing) {
  auto org = with({card("item-t", follow_up(FollowUpKind::Task), t("2026-03-01T10:00:00+01:00"))});
  // The first call does write, replacing the empty fingerprint with the open stage, so the file's
  // identity is taken only after it.
  EXPECT_TRUE(deliver(*org, "2026-03-01T12:00:00+01:00").empty());
  const auto before = written();
  // One second, weeks and a year later the stage is still Open: a task without a date does not
  // age.
  for (const char* now : {"2026-03-01T12:00:01+01:00", "2026-03-20T12:00:00+01:00", "2027-03-01T12:00:00+01:00"})
    EXPECT_TRUE(deliver(*org, now).empty()) << now;
  EXPECT_TRUE(same(written(), before)) << "the same fingerprints write nothing";
  const auto item = *org->get("item-t");
  EXPECT_EQ(item.status, "Open");
  EXPECT_EQ(item.fingerprint, "stage|None|open");
  EXPECT_EQ(item.revision, 1u);
  EXPECT_FALSE(item.notified_at);
}

TEST_F(OrganizerNotices, RemindersSnoozesAndRetries) {
  const auto now = t("2026-03-10T12:00:00+01:00");
  // Five cards, one due: item-c fell due an hour ago, item-w falls due in an hour, item-h is
  // snoozed with a notice already pending, item-s gets its snooze below, and item-x is done but
  // still carries an old notice.
  auto call = card("item-c", {ItemKind::Commitment{}}, t("2026-03-01T10:00:00+01:00"), now.plus(-hours(1)));
  call.notes = "call first";
  auto waiting = card("item-w", {ItemKind::Commitment{}}, t("2026-03-01T10:00:00+01:00"), now.plus(hours(1)));
  auto held = card("item-h", {ItemKind::Commitment{}}, t("2026-03-01T10:00:00+01:00"));
  held.snoozed_until = t("2026-03-11T09:00:00+01:00");
  held.pending_notice = "Held back";
  auto later = card("item-s", follow_up(FollowUpKind::Reply), t("2026-03-01T10:00:00+01:00"));
  auto dismissed = card("item-x", follow_up(FollowUpKind::Reply), t("2026-03-01T10:00:00+01:00"));
  dismissed.done = true;
  dismissed.proposed = true;
  dismissed.status = "Dismissed";
  dismissed.pending_notice = "Left over";
  auto org = with({call, waiting, held, later, dismissed});
  // The snooze goes through the store and comes before the first notices call. At nine days old,
  // item-s would otherwise be staged as owed for a week right away.
  ASSERT_TRUE(org->act("item-s", {ItemAction::Snooze{t("2026-03-11T09:00:00+01:00")}}, now));

  const auto due = notices(*org, "2026-03-10T12:00:00+01:00");
  ASSERT_EQ(ids(due), std::vector<std::string>{"item-c"}) << "nor the snoozed, the early nor the dismissed";
  EXPECT_EQ(due[0].pending_notice, "Reminder: Title of item-c\ncall first");
  EXPECT_EQ(org->get("item-s")->fingerprint, "") << "a snoozed follow-up keeps its stage";
  // A dismissed card is passed over entirely: its old notice is neither offered nor cleared.
  EXPECT_EQ(org->get("item-x")->pending_notice, "Left over");
  ASSERT_TRUE(org->acknowledge(due[0], now));
  EXPECT_FALSE(org->get("item-c")->pending_notice);
  // At 12:30 item-w is still half an hour early, so an empty list also shows that item-c is not
  // repeated.
  EXPECT_TRUE(notices(*org, "2026-03-10T12:30:00+01:00").empty()) << "a reminder is said once";

  // The next morning both snoozes end: the held notice goes out, the follow-up is reminded
  // instead of staged, and acknowledging clears the snooze.
  const auto morning = notices(*org, "2026-03-11T09:00:00+01:00");
  // The notices follow the order of the cards in the file. item-w is among them because its time,
  // 13:00 the day before, has passed.
  ASSERT_EQ(ids(morning), (std::vector<std::string>{"item-w", "item-h", "item-s"}));
  // The stored text goes out as it was and is not replaced by a newly made reminder.
  EXPECT_EQ(morning[1].pending_notice, "Held back");
  EXPECT_EQ(morning[2].pending_notice, "Reminder: Title of item-s");
  for (const auto& it : morning) ASSERT_TRUE(org->acknowledge(it, t("2026-03-11T09:00:00+01:00")));
  // The snooze has to be cleared here. While it stayed set, item-s would count as a reminder and
  // not return to its stages five minutes later.
  EXPECT_FALSE(org->get("item-s")->snoozed_until);
  EXPECT_FALSE(org->get("item-h")->snoozed_until);
  // Unsnoozed, the follow-up goes back to its stages.
  EXPECT_EQ(deliver(*org, "2026-03-11T09:05:00+01:00"),
            std::vector<std::string>{"Still owed: Title of item-s \u2014 a week without a reply"});
}

TEST_F(OrganizerNotices, AFailedDeliveryIsOfferedAgainAfterFifteenMinutes) {
  auto org = with({card("item-c", {ItemKind::Commitment{}}, t("2026-03-01T10:00:00+01:00"),
                        t("2026-03-10T11:00:00+01:00"))});
  auto due = notices(*org, "2026-03-10T12:00:00+01:00");
  ASSERT_EQ(due.size(), 1u);
  // Records the error and keeps the notice pending. The retry is due 15 minutes after this time:
  // 12:10 is too early, 12:15 is exactly enough.
  ASSERT_TRUE(org->delivery_failed(due[0], t("2026-03-10T12:00:00+01:00")));
  auto item = *org->get("item-c");
  EXPECT_EQ(item.last_error, organizer::kDeliveryFailedText);
  // A failed delivery does not raise the revision, so the copy handed out earlier still matches
  // the stored item.
  EXPECT_EQ(item.revision, due[0].revision);
  EXPECT_TRUE(notices(*org, "2026-03-10T12:10:00+01:00").empty());
  auto again = notices(*org, "2026-03-10T12:15:00+01:00");
  ASSERT_EQ(ids(again), std::vector<std::string>{"item-c"});
  EXPECT_EQ(again[0].pending_notice, "Reminder: Title of item-c");

  // An acknowledgement of an older copy, or of another notice text, matches nothing.
  auto stale = again[0];
  // Setting a new reminder changes the stored item, which leaves the copy taken above out of date.
  ASSERT_TRUE(org->act("item-c", {ItemAction::Remind{t("2026-03-10T13:00:00+01:00")}}, t("2026-03-10T12:15:00+01:00")));
  // Acknowledging an outdated copy still returns success and changes nothing: the new reminder
  // time and the delivery error stay, and notified_at remains unset.
  ASSERT_TRUE(org->acknowledge(stale, t("2026-03-10T12:16:00+01:00")));
  item = *org->get("item-c");
  EXPECT_EQ(item.snoozed_until, t("2026-03-10T13:00:00+01:00"));
  EXPECT_FALSE(item.notified_at);
  EXPECT_EQ(item.last_error, organizer::kDeliveryFailedText);

  auto reminded = notices(*org, "2026-03-10T13:00:00+01:00");
  ASSERT_EQ(reminded.size(), 1u);
  auto other = reminded[0];
  // This copy is current in everything but its text, so the notice text has to match as well
  // before the pending notice is cleared.
  other.pending_notice = "Something else";
  ASSERT_TRUE(org->acknowledge(other, t("2026-03-10T13:00:00+01:00")));
  EXPECT_TRUE(org->get("item-c")->pending_notice);
  // With a full match one call clears the notice, the error and the snooze together. notified_at
  // takes the time passed here, 13:01, not the 13:00 at which the notice was offered.
  ASSERT_TRUE(org->acknowledge(reminded[0], t("2026-03-10T13:01:00+01:00")));
  item = *org->get("item-c");
  EXPECT_FALSE(item.pending_notice);
  EXPECT_FALSE(item.last_error) << "the delivery failure is over";
  EXPECT_FALSE(item.snoozed_until);
  EXPECT_EQ(item.notified_at, t("2026-03-10T13:01:00+01:00"));
}

}  // namespace
