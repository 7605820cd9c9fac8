// The organizer's store on a real inbox file: opening, creating under its checks and
// limits, the owner's actions, expiry, and what reaches the file (or does not).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>

#include "korvelith_agent/organizer.hpp"
#include "korvelith_agent_testing/local_zone.hpp"
#include "korvelith_testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvelith_agent;
using organizer::CreateItem;
using organizer::Item;
using organizer::ItemAction;
using organizer::ItemKind;
using organizer::Organizer;
using std::chrono::hours;
using std::chrono::seconds;

// Gives each test a temporary folder, an inbox path inside it, an in-memory secret store and a
// fixed `now`. Tests either create items through the store, which applies its checks, or write
// `stored` items straight to the file to reach states that creation refuses, and then open it.
class OrganizerStore : public ::testing::Test {
 protected:
  // Creating a flight needs its tracking key: with `tracking-flightaware` removed, a sound flight
  // is answered with "Connect flightaware in tracking settings first". Having both keys in place
  // lets the tests reach the other checks.
  void SetUp() override {
    ASSERT_TRUE(secrets->set("tracking-flightaware", korvelith_core::SecretString("fa")));
    ASSERT_TRUE(secrets->set("tracking-aftership", korvelith_core::SecretString("as")));
  }
  // Every call opens a new store on the same file, so a second call sees what was saved and not
  // what the first store holds in memory. A failed open is recorded and yields null. Tests that
  // expect a refusal call `Organizer::open` themselves.
  std::shared_ptr<Organizer> open() {
    auto org = Organizer::open(path, secrets);
    EXPECT_TRUE(org) << org.error();
    return org ? *org : nullptr;
  }
  static CreateItem commitment(std::string title) {
    return CreateItem{.title = std::move(title), .watch = {ItemKind::Commitment{}}};
  }
  // The parameters are not in the order of the record: the destination comes before the departure
  // here and after it in `Flight`.
  CreateItem flight(std::string ident, std::string destination, clock::LocalTime departure) const {
    return CreateItem{.title = "Flight", .watch = {ItemKind::Flight{std::move(ident), departure, std::move(destination)}}};
  }
  // Builds an item without passing through `create`, so it can be a proposal, an order or a
  // follow-up. The title comes from the id, which lets a test address `item-7` by the title "Title
  // of item-7". `created_at` and `revision` keep their defaults.
  static Item stored(std::string id, ItemKind kind, bool proposed = false) {
    Item it;
    it.id = std::move(id);
    it.title = "Title of " + it.id;
    it.watch = std::move(kind);
    it.proposed = proposed;
    it.status = proposed ? "Proposed" : "Waiting";
    return it;
  }
  // Reads the raw bytes from disk each time, to be compared with what the store lists.
  std::string file() const { return korvelith_testing::read_file(path); }
  struct stat stat_of() const {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st;
  }

  korvelith_testing::TempDir dir;
  // Initialised from `dir`, so it must stay declared after it. The `state` folder does not exist
  // at first.
  fs::path path = dir / "state/inbox.json";
  std::shared_ptr<host::MemorySecretStore> secrets = std::make_shared<host::MemorySecretStore>();
  // A fixed time, passed to each call that needs one, so limits can be tested to the second
  // without depending on the real clock.
  clock::LocalTime now = *clock::parse_rfc3339("2026-03-10T12:00:00Z");
};

TEST_F(OrganizerStore, OpensAMissingFileEmptyWithoutWritingAndRefusesABadOne) {
  auto org = open();
  EXPECT_TRUE(org->list().empty());
  EXPECT_FALSE(fs::exists(path));
  // With nothing to close, expiry still succeeds and returns an empty list.
  EXPECT_TRUE(org->expire(now));
  EXPECT_FALSE(fs::exists(path)) << "a change of nothing writes nothing";

  korvelith_testing::write_file(path, "[]");
  EXPECT_TRUE(open()->list().empty());
  korvelith_testing::write_file(path, "{}");
  // A file that holds something other than a list is refused on opening and not treated as empty,
  // so a later save cannot overwrite it.
  EXPECT_EQ(Organizer::open(path, secrets).error(),
            "read inbox: invalid type: map, expected a sequence at line 1 column 0");
  // A pipe in the file's place is refused at once rather than read (which would wait for
  // a writer for good).
  fs::remove(path);
  // Making the pipe fails if the path is taken, which is why the file is removed first.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(Organizer::open(path, secrets).error(), "read inbox: " + path.string() + " is not a regular file");
}

TEST_F(OrganizerStore, ASaveMakesAWiderFileOwnerOnly) {
  korvelith_testing::write_file(path, "[]");
  // Opening accepts the wider mode. It is the save made by `create` that narrows 0644 to 0600.
  fs::permissions(path, fs::perms(0644));
  auto org = open();
  ASSERT_TRUE(org->create(commitment("first"), now));
  EXPECT_EQ(stat_of().st_mode & 0777, 0600u);
}

TEST_F(OrganizerStore, CreateChecksItsFieldsInOrder) {
  auto org = open();
  const std::string title_message = "Use a title of 1\u2013240 characters and notes under 16000 characters";
  const std::string link_message = "Source links must use HTTPS or HTTP without credentials";
  // 240 characters but 480 bytes. The row that uses it is refused while 240 ASCII letters pass, so
  // the limit on titles counts bytes, whatever the message says about characters.
  std::string two_byte;
  for (int i = 0; i < 240; ++i) two_byte += "\u00e9";
  // Works on a copy, so a row can state just the field in which it differs from a plain
  // commitment.
  auto with = [](CreateItem c, auto change) {
    change(c);
    return c;
  };
  const auto day = hours(24);
  // Most limits are tried from both sides: 16,000 bytes of notes pass and 16,001 do not; due at
  // `now` is refused and a nanosecond later is accepted. Departures are refused one second beyond
  // two days back (172,801 s) and beyond 365 days ahead (31,536,001 s). Airport codes meet two
  // checks: "AB" is too short and gets the airport message, while "LI S" and "LISBO" get the one
  // for identifiers. A title of spaces, a no-break space and a tab counts as blank.
  struct Case {
    const char* name;
    CreateItem input;
    std::string error;  // empty: created
  } cases[] = {
      {"240 two-byte characters", commitment(two_byte), title_message},
      {"240 ASCII characters", commitment(std::string(240, 'a')), ""},
      {"blank title", commitment(" \u00a0\t"), title_message},
      {"16000 bytes of notes", with(commitment("n1"), [](auto& c) { c.notes = std::string(16000, 'n'); }), ""},
      {"16001 bytes of notes", with(commitment("n2"), [](auto& c) { c.notes = std::string(16001, 'n'); }), title_message},
      {"2001 bytes of source", with(commitment("s"), [](auto& c) { c.source = std::string(2001, 's'); }), title_message},
      {"credentials", with(commitment("l1"), [](auto& c) { c.source_url = "https://ann:pw@example.com/x"; }), link_message},
      {"user name", with(commitment("l2"), [](auto& c) { c.source_url = "https://ann@example.com/x"; }), link_message},
      {"ftp", with(commitment("l3"), [](auto& c) { c.source_url = "ftp://example.com/x"; }), link_message},
      {"not a link", with(commitment("l4"), [](auto& c) { c.source_url = "example.com"; }), link_message},
      {"capital scheme", with(commitment("l5"), [](auto& c) { c.source_url = "HTTPS://example.com/x"; }), ""},
      {"due now", with(commitment("d1"), [&](auto& c) { c.due_at = now; }), "Choose a future reminder time"},
      {"due a nanosecond later",
       with(commitment("d2"), [&](auto& c) { c.due_at = clock::LocalTime{now.instant + std::chrono::nanoseconds(1)}; }),
       ""},
      {"follow-up", CreateItem{.title = "f", .watch = {ItemKind::FollowUp{}}},
       "Follow-ups are proposed by the assistant; accept a proposal instead"},
      {"order", CreateItem{.title = "o", .watch = {ItemKind::Order{.merchant = "Shop"}}},
       "Orders are detected from email; accept a proposal instead"},
      {"two-letter airport", flight("TP1", "AB", now.plus(day)), "Use a three- or four-letter destination airport code"},
      {"airport with a space", flight("TP1", "LI S", now.plus(day)), "Invalid tracking identifier"},
      {"five-letter airport", flight("TP1", "LISBO", now.plus(day)), "Invalid tracking identifier"},
      {"17-character ident", flight(std::string(17, 'T'), "LIS", now.plus(day)), "Invalid tracking identifier"},
      {"departed two days and a second ago", flight("TP2", "LIS", now.plus(-seconds(172'801))),
       "Choose a departure within the last two days or next year"},
      {"departs in a year and a second", flight("TP3", "LIS", now.plus(seconds(31'536'001))),
       "Choose a departure within the last two days or next year"},
      {"long tracking id", CreateItem{.title = "p", .watch = {ItemKind::Package{std::string(101, 'x')}}},
       "Invalid tracking identifier"},
      {"one away date",
       CreateItem{.title = "p", .watch = {ItemKind::Package{"trk_1", organizer::Date::parse("2026-04-01")}}},
       "Supply both away dates, with the end on or after the start"},
  };
  // The rows share one store, so the accepted ones stay in it and are counted again in the
  // comparison with the file below.
  for (auto& c : cases) {
    auto made = org->create(c.input, now);
    EXPECT_EQ(made ? "" : made.error(), c.error) << c.name;
  }
  // Blanks around a title are removed before it is stored.
  EXPECT_EQ(org->create(commitment("  x  "), now)->title, "x");

  // A flight that left exactly two days ago is checked at once; one in ten days an hour
  // before it leaves.
  auto left = org->create(flight("TP4", "LIS", now.plus(-seconds(172'800))), now);
  ASSERT_TRUE(left) << left.error();
  EXPECT_EQ(left->next_check->instant, now.instant);
  auto later = org->create(flight("TP5", "LISB", now.plus(day * 10)), now);
  ASSERT_TRUE(later) << later.error();
  // Departure is on 20 March at 12:00, so the first check falls on that day at 11:00.
  EXPECT_EQ(later->next_check->instant, now.instant + day * 10 - hours(1));
  // A commitment has nothing to look up, so no check is planned for it.
  EXPECT_EQ(org->create(commitment("c"), now)->next_check, std::nullopt);
  // 100 characters are the longest tracking id accepted, as 101 were refused above. A package is
  // due for its first check at once.
  auto parcel = org->create(CreateItem{.title = "p", .watch = {ItemKind::Package{std::string(100, 'x')}}}, now);
  ASSERT_TRUE(parcel) << parcel.error();
  EXPECT_EQ(parcel->next_check->instant, now.instant);
  EXPECT_TRUE(std::regex_match(parcel->id, std::regex("item-[0-9a-f]{1,8}"))) << parcel->id;

  // Every item created is in the file, in stored order.
  EXPECT_EQ(organizer::read_inbox(path).value().size(), org->list().size());
  // Compares the text as well as the count, so order and every written field must agree between
  // memory and disk.
  EXPECT_EQ(file(), organizer::inbox_text(org->list()));

  // The key is looked up when an item is created, not just on opening: the store already open
  // notices that it is gone.
  ASSERT_TRUE(secrets->remove("tracking-flightaware"));
  EXPECT_EQ(org->create(flight("TP6", "LIS", now.plus(day)), now).error(),
            "Connect flightaware in tracking settings first");
  // With the key still missing, a bad airport code is the fault reported. Fields are checked
  // before the connection.
  EXPECT_EQ(org->create(flight("TP6", "AB", now.plus(day)), now).error(),
            "Use a three- or four-letter destination airport code");
}

TEST_F(OrganizerStore, ADuplicateIsTheOpenItemAndLeavesTheFileAlone) {
  auto org = open();
  auto input = commitment("Call mum");
  input.due_at = now.plus(hours(2));
  auto first = org->create(input, now);
  ASSERT_TRUE(first);
  // A save replaces the file by renaming, which would show as a new inode. The pause that follows
  // makes a rewrite visible in the modification time too, even on a coarse clock.
  const auto before = stat_of();
  ::usleep(20'000);
  // The same instant at another offset is the same due time.
  input.due_at->offset = hours(5);
  // Returning the item already there counts as success, so a caller who asks twice gets the same
  // id and no error.
  auto again = org->create(input, now.plus(seconds(1)));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, first->id);
  const auto after = stat_of();
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // Once the first item is done it no longer counts as a duplicate, so the same input makes a new
  // item with an id of its own.
  ASSERT_TRUE(org->act(first->id, ItemAction{ItemAction::Complete{}}, now));
  auto second = org->create(input, now);
  ASSERT_TRUE(second);
  EXPECT_NE(second->id, first->id);
  EXPECT_EQ(org->list().size(), 2u);
}

TEST_F(OrganizerStore, AFullInboxStillAnswersItsDuplicates) {
  std::vector<Item> items;
  // 1000 items are the limit, and the list is written directly because creating them one by one
  // would save the file 1000 times.
  for (int i = 0; i < 1000; ++i) items.push_back(stored("item-" + std::to_string(i), {ItemKind::Commitment{}}));
  ASSERT_TRUE(organizer::write_inbox(path, items));
  auto org = open();
  // The search for a duplicate comes before the check for room. With the order reversed, this
  // would be answered with "Inbox is full".
  auto dup = org->create(commitment("Title of item-7"), now);
  ASSERT_TRUE(dup) << dup.error();
  EXPECT_EQ(dup->id, "item-7");
  EXPECT_EQ(org->create(commitment("new"), now).error(), "Inbox is full; delete completed items before adding more");
}

TEST_F(OrganizerStore, OwnerActionsFollowTheirTable) {
  // Two items share the id `twin` on purpose: the file may hold such a pair, and the actions must
  // still behave predictably on it.
  ASSERT_TRUE(organizer::write_inbox(
      path, {stored("c", {ItemKind::Commitment{}}), stored("p", {ItemKind::Order{.merchant = "Shop"}}, true),
             stored("f", {ItemKind::FollowUp{}}, true), stored("twin", {ItemKind::Commitment{}}),
             stored("twin", {ItemKind::Commitment{}})}));
  auto org = open();
  // Turns the result into text, empty for success, so each row of the table is one comparison.
  auto act = [&](const std::string& id, ItemAction::Value a) -> std::string {
    auto done = org->act(id, ItemAction{std::move(a)}, now);
    return done ? "" : done.error();
  };
  // A proposal has to be accepted or dismissed before these four apply to it. Delete is not among
  // them and works on a proposal directly.
  for (ItemAction::Value a : std::vector<ItemAction::Value>{ItemAction::Complete{}, ItemAction::Reopen{},
                                                             ItemAction::Snooze{now.plus(hours(1))},
                                                             ItemAction::Remind{now.plus(hours(1))}})
    EXPECT_EQ(act("p", a), "Accept or dismiss this proposal first");
  // The time must lie after `now`, so `now` itself is refused. The far end is 366 days, 31,622,400
  // seconds: exactly that is accepted and one second more is not.
  EXPECT_EQ(act("c", ItemAction::Snooze{now}), "Choose a reminder within the next year");
  EXPECT_EQ(act("c", ItemAction::Snooze{now.plus(seconds(31'622'401))}), "Choose a reminder within the next year");
  EXPECT_EQ(act("c", ItemAction::Snooze{now.plus(seconds(31'622'400))}), "");
  EXPECT_EQ(act("c", ItemAction::Accept{}), "This item is not a proposal");
  EXPECT_EQ(act("c", ItemAction::Dismiss{}), "Only a proposal can be dismissed");
  EXPECT_EQ(act("nope", ItemAction::Delete{}), "No such inbox item");

  // Kept to show that the refused accept below changes neither the file nor the revision.
  const auto text = file();
  EXPECT_EQ(act("p", ItemAction::Accept{true, organizer::Date::parse("2026-04-01"), std::nullopt}),
            "Supply both away dates, with the end on or after the start");
  EXPECT_EQ(file(), text);
  EXPECT_EQ(org->get("p")->revision, 0u);
  // Dismissing twice is allowed, and each time counts as a change, so the revision goes from 0 to
  // 2. The item stays marked as proposed but can no longer be accepted.
  EXPECT_EQ(act("p", ItemAction::Dismiss{}), "");
  EXPECT_EQ(act("p", ItemAction::Dismiss{}), "");
  EXPECT_EQ(org->get("p")->revision, 2u);
  EXPECT_TRUE(org->get("p")->proposed);
  EXPECT_EQ(act("p", ItemAction::Accept{}), "This item is not a proposal");
  EXPECT_EQ(act("f", ItemAction::Delete{}), "");
  EXPECT_FALSE(org->get("f"));

  // Of two items with one id, completing changes just the first. With `f` gone the list is c, p,
  // twin, twin, so the pair stands at positions 2 and 3.
  EXPECT_EQ(act("twin", ItemAction::Complete{}), "");
  auto listed = org->list();
  EXPECT_TRUE(listed[2].done);
  EXPECT_FALSE(listed[3].done);
  // Deleting, unlike completing, removes both items with the id, which takes the list from four to
  // two.
  EXPECT_EQ(act("twin", ItemAction::Delete{}), "");
  EXPECT_EQ(org->list().size(), 2u);
  // What is in memory is what the file holds.
  EXPECT_EQ(file(), organizer::inbox_text(org->list()));
}

TEST_F(OrganizerStore, ExpiryClosesWhatPassedOnAnEarlierDay) {
  run_fixture::LocalZone utc("UTC");
  // `now` was built before the zone was set, so it is made again from its instant. Expiry compares
  // local days, and the wrong offset could move a time into another day.
  now = clock::LocalTime::at(now.instant);
  // Half a day before `now`, but on the previous date: what counts is the day, not the hours that
  // have passed.
  const auto yesterday_late = *clock::parse_rfc3339("2026-03-09T23:59:00Z");
  auto due = [&](std::string id, clock::LocalTime at) {
    auto it = stored(std::move(id), {ItemKind::Commitment{}});
    it.due_at = at;
    return it;
  };
  // Marked as kept, this one stays open although its date has passed.
  auto kept = due("kept", yesterday_late);
  kept.kept = true;
  // A notice still waiting to be delivered also holds an item open, otherwise the reminder would
  // be lost with it.
  auto pending = due("pending", yesterday_late);
  pending.pending_notice = "Reminder: x";
  // A watch has no due date here. It closes because its monitoring is finished and its last check
  // was on an earlier day. `live` was checked at the same time but is still monitored, so it
  // stays.
  auto watch = stored("delivered", {ItemKind::Package{"trk"}});
  watch.monitoring_finished = true;
  watch.last_checked = yesterday_late;
  watch.status = "Delivered";
  auto live = stored("live", {ItemKind::Package{"trk2"}});
  live.last_checked = yesterday_late;
  // `today` was due an hour ago, at 11:00, and stays open because the day is not over.
  ASSERT_TRUE(organizer::write_inbox(path, {due("yesterday", yesterday_late), due("today", now.plus(-hours(1))), kept,
                                            pending, watch, live}));
  auto org = open();
  auto closed = org->expire(now);
  ASSERT_TRUE(closed) << closed.error();
  std::vector<std::string> ids;
  for (const auto& it : *closed) ids.push_back(it.id + ":" + it.status);
  // Closed items come back in stored order. An overdue commitment becomes "Expired", while a
  // finished watch keeps the status it ended with.
  EXPECT_EQ(ids, (std::vector<std::string>{"yesterday:Expired", "delivered:Delivered"}));
  EXPECT_EQ(org->get("yesterday")->revision, 1u);
  // Items already closed are not reported again, so calling this repeatedly does no harm.
  EXPECT_TRUE(org->expire(now)->empty());
}

TEST_F(OrganizerStore, AFailedSaveLeavesMemoryAndDiskAsTheyWere) {
  auto org = open();
  ASSERT_TRUE(org->create(commitment("first"), now));
  // Taken before the failure, to compare memory with afterwards.
  const auto listed = organizer::inbox_text(org->list());
  // A folder in the file's place fails the rename, as root too.
  fs::remove(path);
  // The folder is not empty, so it cannot be replaced by accident, and `held` shows afterwards
  // that it was left alone.
  fs::create_directories(path / "held");
  auto made = org->create(commitment("second"), now);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().rfind("save inbox: ", 0), 0u) << made.error();
  // The new item must not appear in memory when the save fails, or the list would show something
  // that is gone after a restart.
  EXPECT_EQ(organizer::inbox_text(org->list()), listed);
  EXPECT_TRUE(fs::is_directory(path / "held"));
  // The same holds for a change to an existing item: it stays open when completing it could not be
  // saved.
  auto acted = org->act(org->list()[0].id, ItemAction{ItemAction::Complete{}}, now);
  ASSERT_FALSE(acted);
  EXPECT_FALSE(org->list()[0].done);
}

TEST(OrganizerShared, TitlesIdentifiersAndOrderings) {
  // Case and punctuation go, and the gap left by the dash closes to a single space.
  EXPECT_EQ(organizer::normalised_title("Call Bob \u2014 re: Q3!"), "call bob re q3");
  EXPECT_EQ(organizer::normalised_title("  \u00dcBER  caf\u00e9\u2026 \u0665\u0666 "), "\u00fcber caf\u00e9 \u0665\u0666");
  // A title made of punctuation alone comes out empty, so distinct titles can share this result.
  EXPECT_EQ(organizer::normalised_title("!!"), "");
  // Letters, digits, underscore and hyphen are allowed. An empty text and a letter outside ASCII
  // are refused, even when well under the length given.
  EXPECT_TRUE(organizer::identifier("TP_1-a", 16));
  EXPECT_FALSE(organizer::identifier("", 16));
  EXPECT_FALSE(organizer::identifier("caf\u00e9", 16));
  // No dates at all is fine, and so is a single day away. An end before the start is refused.
  EXPECT_TRUE(organizer::away_dates(std::nullopt, std::nullopt));
  EXPECT_TRUE(organizer::away_dates(organizer::Date::parse("2026-04-01"), organizer::Date::parse("2026-04-01")));
  EXPECT_FALSE(organizer::away_dates(organizer::Date::parse("2026-04-02"), organizer::Date::parse("2026-04-01")));

  const auto t0 = *clock::parse_rfc3339("2026-03-10T12:00:00Z");
  std::vector<Item> items(4);
  for (size_t i = 0; i < items.size(); ++i) {
    items[i].id = std::to_string(i);
    // Creation times fall as the index rises: item 0 is 10 seconds after `t0` and item 3 is 7, so
    // item 3 is the oldest.
    items[i].created_at = t0.plus(seconds(static_cast<int>(10 - i)));
  }
  // Item 0 is due at 14:00 and item 2 at 13:00. Items 1 and 3 have neither time, which shows where
  // each ordering puts them.
  items[0].next_check = items[0].due_at = t0.plus(hours(2));
  items[2].next_check = items[2].due_at = t0.plus(hours(1));
  // A stable sort keeps items that compare equal in their starting order, so the resulting string
  // is the same on every run.
  auto order = [&](bool (*less)(const Item&, const Item&)) {
    auto sorted = items;
    std::stable_sort(sorted.begin(), sorted.end(), less);
    std::string ids;
    for (const auto& it : sorted) ids += it.id;
    return ids;
  };
  // Items without a next check come first, then 13:00 before 14:00.
  EXPECT_EQ(order(organizer::watch_order), "1320");
  // Here the undated items come last instead, the older one (3) before the newer (1).
  EXPECT_EQ(order(organizer::commitment_order), "2031");
  // The newest first, which is also the order they started in; the due times play no part.
  EXPECT_EQ(order(organizer::proposal_order), "0123");
}

}  // namespace
