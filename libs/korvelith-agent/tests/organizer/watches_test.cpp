// The organizer's bookkeeping of tracking checks on a real inbox file: which watches are
// due, how each check's outcome is recorded (back-off, notices, schedule), and failed
// notice deliveries.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "korvelith_agent/organizer.hpp"
#include "korvelith_testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvelith_agent;
using organizer::CheckOutcome;
using organizer::Item;
using organizer::ItemAction;
using organizer::ItemKind;
using organizer::Observation;
using organizer::Organizer;
using std::chrono::minutes;
using std::chrono::seconds;

// Writes items to an inbox file in a temporary directory and opens an organizer on it, so each
// test starts from stored state. Times are passed to the organizer as arguments derived from one
// fixed `now`, which lets back-offs and schedules be compared exactly instead of within a
// tolerance.
class OrganizerWatches : public ::testing::Test {
 protected:
  // Sets just enough for a live watch; snooze, failure count, fingerprint and notice stay at their
  // defaults until a test changes them on the returned item.
  static Item watch(std::string id, ItemKind kind, std::optional<clock::LocalTime> next_check) {
    Item it;
    it.id = std::move(id);
    it.title = "Title of " + it.id;
    it.watch = std::move(kind);
    it.status = "Waiting";
    it.next_check = next_check;
    return it;
  }
  static ItemKind package() { return {ItemKind::Package{.tracking_id = "trk-1"}}; }
  static ItemKind flight() { return {ItemKind::Flight{"LH400", clock::LocalTime{}, "JFK"}}; }
  // Stores the items before opening, so a second call in one test gives a new organizer over new
  // contents. If opening fails, the failure is recorded and a null pointer comes back.
  std::shared_ptr<Organizer> with(std::vector<Item> items) {
    auto written = organizer::write_inbox(path, items);
    EXPECT_TRUE(written) << written.error();
    auto org = Organizer::open(path, nullptr);
    EXPECT_TRUE(org) << org.error();
    return org ? *org : nullptr;
  }
  // Observes `outcome` on the current copy of the item, as a check handed it out now.
  Item observed(Organizer& org, const std::string& id, const CheckOutcome& outcome, clock::LocalTime at) {
    // The item is read again for each call because observe() drops an outcome, still returning
    // success, when the stored item has changed since the copy was taken.
    auto current = org.get(id);
    EXPECT_TRUE(current) << id;
    auto done = org.observe(*current, outcome, at);
    EXPECT_TRUE(done) << done.error();
    return *org.get(id);
  }
  // Identifies the file's state by inode and modification time in nanoseconds: a write in place
  // moves the time, and replacing the file normally changes the inode too. Comparing two results
  // shows whether a call wrote at all, even if the contents came out identical.
  std::pair<ino_t, long> written() const {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return {st.st_ino, st.st_mtim.tv_sec * 1'000'000'000L + st.st_mtim.tv_nsec};
  }

  // Declared before `path`, whose initializer uses it; members are initialized in declaration
  // order.
  korvelith_testing::TempDir dir;
  fs::path path = dir / "state/inbox.json";
  clock::LocalTime now = *clock::parse_rfc3339("2026-03-10T12:00:00Z");
};

TEST_F(OrganizerWatches, DueWatchesAreTheEightOldestLiveOnes) {
  std::vector<Item> items;
  // Ten due, stored out of time order, item-1 and item-9 due at the same time.
  const int ago[] = {3, 9, 1, 7, 5, 10, 2, 8, 6, 9};
  // The larger the number, the longer overdue: item-5 (10 minutes) leads, and item-1 and item-9
  // (both 9) tie and must keep their stored order.
  for (int i = 0; i < 10; ++i)
    items.push_back(watch("item-" + std::to_string(i), package(), now.plus(-minutes(ago[i]))));
  // This item and the next three are overdue by an hour and would sort first, but each has one
  // state that keeps it out: snoozed, proposed, finished or done.
  auto snoozed = watch("item-snoozed", package(), now.plus(-minutes(60)));
  snoozed.snoozed_until = now.plus(minutes(5));
  auto proposed = watch("item-proposed", {ItemKind::Order{.merchant = "Acme"}}, now.plus(-minutes(60)));
  proposed.proposed = true;
  auto finished = watch("item-finished", package(), now.plus(-minutes(60)));
  finished.monitoring_finished = true;
  auto closed = watch("item-closed", flight(), now.plus(-minutes(60)));
  closed.done = true;
  // A snooze that ends exactly at the queried time no longer holds the item back.
  auto woken = watch("item-woken", flight(), now.plus(-minutes(20)));
  woken.snoozed_until = now;
  items.insert(items.begin(), {snoozed, proposed, finished, closed, watch("item-later", package(), now.plus(seconds(1))),
                               watch("item-commitment", {ItemKind::Commitment{}}, std::nullopt), woken});
  auto org = with(items);
  std::vector<std::string> ids;
  for (const auto& it : org->due_watches(now)) ids.push_back(it.id);
  // Eleven watches are live and due; the limit of eight drops the least overdue, item-0 (3
  // minutes), item-6 (2) and item-2 (1).
  EXPECT_EQ(ids, (std::vector<std::string>{"item-woken", "item-5", "item-1", "item-9", "item-7", "item-3", "item-8",
                                           "item-4"}));
  // Eleven minutes earlier the numbered items are not due yet, and item-woken, due 20 minutes
  // before `now`, is still inside its snooze.
  EXPECT_TRUE(org->due_watches(now.plus(-minutes(11))).empty());
}

TEST_F(OrganizerWatches, FailuresBackOffAndNoticeEachNewError) {
  auto org = with({watch("item-p", package(), now)});
  Item item;
  for (int i = 1; i <= 3; ++i) {
    item = observed(*org, "item-p", std::unexpected(std::string("HTTP 503")), now);
    // Acknowledging after the first failure clears the notice, so one found after the third could
    // only have been raised by the repeated error.
    if (i == 1) {
      EXPECT_EQ(item.pending_notice, "Tracking needs attention: HTTP 503");
      ASSERT_TRUE(org->acknowledge(item, now));
    }
  }
  EXPECT_FALSE(item.pending_notice) << "the same error is told once";
  EXPECT_EQ(item.failures, 3u);
  EXPECT_EQ(item.last_error, "HTTP 503");
  // The delay grows with the failure count: 2400 s after the third failure, twice that after the
  // fourth, and 19200 s as the ceiling that both 20 failures and the largest count reach.
  EXPECT_EQ(item.next_check, now.plus(seconds(2400)));
  EXPECT_EQ(item.last_checked, now);
  EXPECT_EQ(item.status, "Waiting");
  // Three observations make three steps; the acknowledgement in between adds none.
  EXPECT_EQ(item.revision, 3u);

  item = observed(*org, "item-p", std::unexpected(std::string("Invalid API key")), now);
  EXPECT_EQ(item.pending_notice, "Tracking needs attention: Invalid API key");
  EXPECT_FALSE(item.notified_at);
  EXPECT_EQ(item.next_check, now.plus(seconds(4800)));

  // One success wipes the error and the count, so the twenty failures below count from zero.
  item = observed(*org, "item-p", Observation{.status = "In transit", .fingerprint = "transit"}, now);
  EXPECT_FALSE(item.last_error);
  EXPECT_EQ(item.failures, 0u);
  EXPECT_EQ(item.next_check, now.plus(seconds(900)));
  EXPECT_EQ(item.status, "In transit");

  for (int i = 0; i < 20; ++i) item = observed(*org, "item-p", std::unexpected(std::string("down")), now);
  EXPECT_EQ(item.failures, 20u);
  EXPECT_EQ(item.next_check, now.plus(seconds(19200)));
  // The count stops at its largest value instead of wrapping to no back-off.
  auto stored = *org->get("item-p");
  stored.failures = UINT32_MAX;
  auto capped = with({stored});
  item = observed(*capped, "item-p", std::unexpected(std::string("down")), now);
  EXPECT_EQ(item.failures, UINT32_MAX);
  EXPECT_EQ(item.next_check, now.plus(seconds(19200)));
}

TEST_F(OrganizerWatches, ObservationsFollowTheirTable) {
  auto parcel = watch("item-p", package(), now);
  parcel.fingerprint = "transit";
  parcel.pending_notice = "Out for delivery soon";
  parcel.notified_at = now.plus(-minutes(30));
  parcel.provider_id = "as-1";
  auto org = with({parcel, watch("item-f", flight(), now)});

  // The same fingerprint: status and schedule move, the notice stays as it was.
  auto item = observed(*org, "item-p",
                       Observation{.status = "Still in transit", .fingerprint = "transit", .notice = "ignored"}, now);
  EXPECT_EQ(item.status, "Still in transit");
  EXPECT_EQ(item.pending_notice, "Out for delivery soon");
  EXPECT_EQ(item.notified_at, now.plus(-minutes(30)));
  EXPECT_EQ(item.next_check, now.plus(seconds(900)));
  EXPECT_EQ(item.provider_id, "as-1") << "an absent id clears nothing";

  // A new fingerprint without a notice clears the pending one; its own schedule is kept.
  const auto tomorrow = now.plus(std::chrono::hours(20));
  item = observed(*org, "item-p",
                  Observation{.status = "At depot", .fingerprint = "depot", .provider_id = "as-2", .next_check = tomorrow},
                  now);
  EXPECT_FALSE(item.pending_notice);
  EXPECT_EQ(item.notified_at, now.plus(-minutes(30))) << "no new notice, so no new delivery";
  EXPECT_EQ(item.fingerprint, "depot");
  EXPECT_EQ(item.provider_id, "as-2");
  EXPECT_EQ(item.next_check, tomorrow);

  // A new fingerprint with a notice sets it to go out.
  item = observed(*org, "item-p", Observation{.status = "Out", .fingerprint = "out", .notice = "Out for delivery"}, now);
  EXPECT_EQ(item.pending_notice, "Out for delivery");
  EXPECT_FALSE(item.notified_at);

  // Finished: no next check, whatever the observation asks, and never due again.
  item = observed(*org, "item-p",
                  Observation{.status = "Delivered", .fingerprint = "delivered", .next_check = tomorrow, .finished = true},
                  now);
  EXPECT_TRUE(item.monitoring_finished);
  EXPECT_FALSE(item.next_check);
  // Four observations gave four steps, including the first, whose fingerprint had not changed.
  EXPECT_EQ(item.revision, 4u);

  item = observed(*org, "item-f", Observation{.status = "Scheduled", .fingerprint = "scheduled"}, now);
  // With no schedule in the observation, a flight is checked again after 300 s, a package after
  // 900 s.
  EXPECT_EQ(item.next_check, now.plus(seconds(300)));
  std::vector<std::string> due;
  for (const auto& it : org->due_watches(tomorrow)) due.push_back(it.id);
  EXPECT_EQ(due, std::vector<std::string>{"item-f"});
}

TEST_F(OrganizerWatches, StaleOutcomesAndFailedDeliveriesOnChangedItems) {
  auto org = with({watch("item-a", package(), now), watch("item-b", package(), now), watch("item-c", package(), now)});
  // Equal due times come back in stored order, so index 0 is item-a and index 2 is item-c. The
  // copies go stale as the items change below.
  const auto handed_out = org->due_watches(now);
  ASSERT_EQ(handed_out.size(), 3u);

  // The owner snoozed item-a while its check ran: its outcome is dropped unwritten.
  ASSERT_TRUE(org->act("item-a", {ItemAction::Snooze{now.plus(minutes(5))}}, now));
  const auto before = written();
  ASSERT_TRUE(org->observe(handed_out[0], std::unexpected(std::string("down")), now));
  EXPECT_EQ(written(), before);
  EXPECT_EQ(org->get("item-a")->failures, 0u);
  // A closed item is not observed either.
  ASSERT_TRUE(org->act("item-b", {ItemAction::Complete{}}, now));
  // Read after the completion, so the copy is current and the closed state alone makes observe()
  // drop the outcome.
  auto completed = *org->get("item-b");
  ASSERT_TRUE(org->observe(completed, std::unexpected(std::string("down")), now));
  EXPECT_FALSE(org->get("item-b")->last_checked);

  // A failed delivery is recorded on a closed item, without raising its revision ...
  ASSERT_TRUE(org->delivery_failed(completed, now));
  auto b = *org->get("item-b");
  EXPECT_EQ(b.notified_at, now);
  EXPECT_EQ(b.last_error, organizer::kDeliveryFailedText);
  EXPECT_EQ(b.revision, completed.revision);
  // ... but not on an older copy, nor on a deleted one.
  ASSERT_TRUE(org->delivery_failed(handed_out[0], now.plus(minutes(1))));
  EXPECT_FALSE(org->get("item-a")->notified_at);
  ASSERT_TRUE(org->act("item-c", {ItemAction::Delete{}}, now));
  const auto after_delete = written();
  ASSERT_TRUE(org->delivery_failed(handed_out[2], now));
  EXPECT_EQ(written(), after_delete);
  // Deleting takes item-c off the list, while the completed item-b stays on it.
  EXPECT_EQ(org->list().size(), 2u);
}

}  // namespace
