// The organizer's records as the inbox file, the owner's surfaces and the tools carry
// them: what is written, what is read back, what is refused and with which text.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "korvelith_agent/organizer.hpp"
#include "korvelith_agent/organizer/notified.hpp"
#include "korvelith_agent/organizer/records.hpp"
#include "korvelith_agent/organizer/temp_files.hpp"
#include "korvelith_agent_testing/local_zone.hpp"
#include "korvelith_agent_testing/pipe_swap.hpp"
#include "korvelith_testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
namespace decode = korvelith_core::decode;
namespace json = korvelith_core::json;
using namespace korvelith_agent;
using organizer::CreateItem;
using organizer::Item;
using organizer::ItemAction;
using organizer::ItemKind;
using Json = nlohmann::json;

// The fixtures are read in place from the source tree. What these tests save goes to a temporary
// folder, so the two files stay as they are.
const fs::path kData = korvelith_testing::source_dir() / "libs/korvelith-agent/tests/organizer/data";

using run_fixture::LocalZone;

// For texts known to parse: the result is dereferenced without a check, so a malformed literal
// here is a mistake in the test and not a case it reports.
clock::LocalTime at(const char* text) { return *clock::parse_rfc3339(text); }

// A sound element of the inbox file, as JSON to take apart.
Json element() {
  // Keys left out, such as `fingerprint`, `failures` and `draft`, fall back to their defaults.
  // Dumped, the element is one line of 173 characters with its keys sorted, and the expected
  // columns are counted from that. Changing a value here shifts them: `"status":"Waiting",` takes
  // 19 characters, so the element without it ends at column 154.
  return Json::parse(R"({"id":"item-1","title":"Call mum","watch":{"kind":"commitment"},
    "created_at":"2026-05-01T10:00:00Z","done":false,"status":"Waiting","monitoring_finished":false,"revision":4})");
}

// Gives one string for both outcomes, so a table can compare them alike. The value goes through
// its text form because the expected errors name a line and column. The path is left out, which
// keeps the expectations to message and position.
std::string read_item_error(const Json& value) {
  auto item = decode::from_bytes<Item>(value.dump());
  return item ? "read" : item.error().text_without_path();
}

TEST(OrganizerRecords, ItemsAreWrittenInTheirOrderWithNullsAndFractionsAsNeeded) {
  // Times are written in the local offset, so the zone is fixed before anything is written. Under
  // another zone the texts below would not end in `Z`.
  LocalZone utc("UTC");
  Item item;
  item.id = "item-9";
  item.title = "Reply";
  item.watch.value = ItemKind::FollowUp{.follow_up = organizer::FollowUpKind::Deadline};
  item.created_at = at("2026-05-01T10:00:00Z");
  item.status = "Open";
  // The fraction is written only when there is one, with three digits for 250 ms and six for a
  // microsecond. The last row also moves the hour: 12:00 at +02:00 is 10:00 in UTC.
  struct Case {
    const char* text;
    const char* written;
  } times[] = {
      {"2026-05-01T10:00:00Z", "2026-05-01T10:00:00Z"},
      {"2026-05-01T10:00:00.250+00:00", "2026-05-01T10:00:00.250Z"},
      {"2026-05-01T12:00:00.000001+02:00", "2026-05-01T10:00:00.000001Z"},
  };
  for (const auto& c : times) {
    item.due_at = at(c.text);
    EXPECT_EQ(organizer::to_json(item)["due_at"], c.written);
  }
  // `due_at` still holds the last row of the loop, which is why the expected text carries
  // `.000001Z`.
  const auto text = json::dump(organizer::to_json(item));
  // The whole text is compared because key order is part of the format. Unset fields appear as
  // null, but an unset `quote` of a follow-up is left out altogether: `watch` ends after
  // `thread_id`.
  EXPECT_EQ(text,
            R"({"id":"item-9","title":"Reply","notes":"","source":"","source_url":null,)"
            R"("due_at":"2026-05-01T10:00:00.000001Z","watch":{"kind":"follow_up","follow_up":"deadline",)"
            R"("account":null,"message_id":null,"thread_id":null},"created_at":"2026-05-01T10:00:00Z","done":false,)"
            R"("snoozed_until":null,"last_checked":null,"next_check":null,"status":"Open","last_error":null,)"
            R"("monitoring_finished":false,"revision":0,"provider_id":null,"fingerprint":"","pending_notice":null,)"
            R"("notified_at":null,"failures":0,"proposed":false,"draft":null,"kept":false})");
  // Listings carry the same keys, sorted.
  EXPECT_EQ(Json(organizer::to_json(item)).begin().key(), "created_at");
  EXPECT_EQ(organizer::inbox_text({}), "[]");
}

TEST(OrganizerRecords, ItemsAreReadWithTheirDefaultsAndRefusalsInOrder) {
  LocalZone utc("UTC");
  // Both helpers take the element by value and return the changed copy, so calls can be nested and
  // one row cannot affect the next.
  auto with = [](Json j, const std::string& key, Json value) {
    j[key] = std::move(value);
    return j;
  };
  auto without = [](Json j, const std::string& key) {
    j.erase(key);
    return j;
  };
  // The column tells which group a fault belongs to. A bad `revision` is caught at its own value,
  // column 105, while a bad `due_at` or `watch` is reported at the closing brace: the due time
  // without an offset adds 31 characters to the 173, hence column 204. When `title` and
  // `monitoring_finished` are both missing, the item's own key is the one named. Extra keys in
  // `watch` are ignored for a commitment but refused for a flight or a package.
  struct Case {
    const char* name;
    Json value;
    std::string error;  // "read" when it reads
  } cases[] = {
      // The keys are written sorted. Faults of the created fields, read once the item's own
      // are complete, stand at the item's end.
      {"sound", element(), "read"},
      {"due without offset", with(element(), "due_at", "2026-06-01T10:00:00"),
       "input is not an RFC 3339 date and time with an offset at line 1 column 204"},
      {"no status", without(element(), "status"), "missing field `status` at line 1 column 154"},
      {"no revision", without(element(), "revision"), "missing field `revision` at line 1 column 160"},
      {"own keys before the created fields", without(without(element(), "title"), "monitoring_finished"),
       "missing field `monitoring_finished` at line 1 column 126"},
      {"no title", without(element(), "title"), "missing field `title` at line 1 column 154"},
      {"no watch", without(element(), "watch"), "missing field `watch` at line 1 column 143"},
      {"an array", Json::array({"item-1"}), "invalid type: sequence, expected struct Item at line 1 column 0"},
      {"a negative revision", with(element(), "revision", -1),
       "invalid value: integer `-1`, expected u64 at line 1 column 105"},
      {"commitment with more", with(element(), "watch", {{"kind", "commitment"}, {"ident", "x"}}), "read"},
      {"flight with more",
       with(element(), "watch",
            {{"kind", "flight"}, {"ident", "TP1"}, {"departure_at", "2026-06-01T10:00:00Z"}, {"destination", "LIS"},
             {"gate", "4"}}),
       "unknown field `gate`, expected one of `ident`, `departure_at`, `destination` at line 1 column 252"},
      {"package with more", with(element(), "watch", {{"kind", "package"}, {"tracking_id", "t"}, {"x", 1}}),
       "unknown field `x`, expected one of `tracking_id`, `away_from`, `away_until` at line 1 column 194"},
      {"order without account",
       with(element(), "watch", {{"kind", "order"}, {"merchant", "Shop"}, {"message_id", "m"}, {"thread_id", "t"}}),
       "missing field `account` at line 1 column 219"},
      {"unknown kind", with(element(), "watch", {{"kind", "train"}}),
       "unknown variant `train`, expected one of `commitment`, `follow_up`, `flight`, `package`, `order` at line 1 "
       "column 168"},
      {"follow-up kind", with(element(), "watch", {{"kind", "follow_up"}, {"follow_up", "call"}}),
       "unknown variant `call`, expected one of `reply`, `deadline`, `return`, `event`, `task` at line 1 column 191"},
  };
  // The row's name is printed on failure, since the message alone would not tell which input
  // produced it.
  for (const auto& c : cases) EXPECT_EQ(read_item_error(c.value), c.error) << c.name;

  // 10:00 in UTC and 12:00 at +02:00 are one instant. The offset is checked separately because
  // comparing instants says nothing about it.
  auto due = decode::from_bytes<Item>(with(element(), "due_at", "2026-06-01T10:00:00Z").dump());
  ASSERT_TRUE(due) << due.error().text();
  EXPECT_EQ(due->due_at->instant, at("2026-06-01T12:00:00+02:00").instant);
  EXPECT_EQ(due->due_at->offset, std::chrono::seconds(0));
  // 4 comes from the element. The values after it are defaults for keys that the element does not
  // have.
  EXPECT_EQ(due->revision, 4u);
  EXPECT_EQ(due->fingerprint, "");
  EXPECT_EQ(due->failures, 0u);
  EXPECT_FALSE(due->proposed);
  EXPECT_FALSE(due->draft);
  EXPECT_FALSE(due->kept);

  // An own key twice is refused; a created field twice too.
  EXPECT_EQ(decode::from_bytes<Item>(R"({"id":"a","id":"b"})").error().message, "duplicate field `id`");
  auto twice = element().dump();
  // Position 1 is just after the opening brace, so the inserted title comes first and the sound
  // one is the repeat. It has to be done on the text, because a JSON object in memory holds a key
  // once.
  twice.insert(1, R"("title":"x",)");
  EXPECT_EQ(decode::from_bytes<Item>(twice).error().message, "duplicate field `title`");

  // A key of neither record is read and dropped when the item is written again.
  auto extra = decode::from_bytes<Item>(with(element(), "colour", {{"deep", {1, 2}}}).dump());
  ASSERT_TRUE(extra) << extra.error().text();
  EXPECT_FALSE(organizer::to_json(*extra).contains("colour"));
  // Comparing with the plain element shows that the dropped key left no trace in the other fields
  // either.
  EXPECT_EQ(organizer::to_json(*extra), organizer::to_json(*decode::from_bytes<Item>(element().dump())));
}

TEST(OrganizerRecords, KindsReadTheirFieldsAndCompareByInstant) {
  LocalZone utc("UTC");
  // These are decoded from a JSON value already in memory, not from text, so no position is
  // involved.
  auto kind = [](const Json& watch) { return decode::from_value<ItemKind>(watch); };
  // The nested `tracking` object accepts a key it does not know, unlike the fields of a flight or
  // a package. Its first member stays unset because the input gives only a number.
  auto order = kind({{"kind", "order"}, {"merchant", "Shop"}, {"account", "a"}, {"message_id", "m"}, {"thread_id", "t"},
                     {"tracking", {{"number", "1Z"}, {"extra", true}}}});
  ASSERT_TRUE(order) << order.error().text();
  const auto& o = std::get<ItemKind::Order>(order->value);
  // `items` and the wish to track may be missing from an order, whereas a missing `account` is
  // refused.
  EXPECT_TRUE(o.items.empty());
  EXPECT_FALSE(o.track_wanted);
  EXPECT_EQ(o.tracking, (organizer::Tracking{std::nullopt, "1Z"}));

  auto follow_up = kind({{"kind", "follow_up"}, {"follow_up", "reply"}});
  ASSERT_TRUE(follow_up) << follow_up.error().text();
  const auto& f = std::get<ItemKind::FollowUp>(follow_up->value);
  // An absent key and a null one both mean unset for these four. When written again, three come
  // back as null and `quote` is omitted.
  EXPECT_FALSE(f.account || f.message_id || f.thread_id || f.quote);
  Item item;
  item.watch = *follow_up;
  EXPECT_EQ(organizer::to_json(item)["watch"].dump(),
            R"({"kind":"follow_up","follow_up":"reply","account":null,"message_id":null,"thread_id":null})");

  ItemKind::Order a{.merchant = "Shop", .items = {"Kettle", "Mugs"}};
  ItemKind::Order b = a;
  EXPECT_EQ(ItemKind{a}, ItemKind{b});
  // The same two names in another order make a different order: items are compared as a sequence,
  // not as a set.
  b.items = {"Mugs", "Kettle"};
  EXPECT_NE(ItemKind{a}, ItemKind{b});
  ItemKind::Flight one{"TP1", at("2026-06-01T10:00:00Z"), "LIS"}, two{"TP1", at("2026-06-01T12:00:00+02:00"), "LIS"};
  // The offset is set by hand so that the two flights surely differ in it. They must still be
  // equal, because 12:00 at +02:00 is the instant 10:00 UTC.
  two.departure_at.offset = std::chrono::hours(2);
  EXPECT_EQ(ItemKind{one}, ItemKind{two});
  // Adding one second moves the instant itself, and that is enough to make them unequal.
  two.departure_at = two.departure_at.plus(std::chrono::seconds(1));
  EXPECT_NE(ItemKind{one}, ItemKind{two});
  EXPECT_EQ(ItemKind{ItemKind::Commitment{}}, ItemKind{ItemKind::Commitment{}});
  EXPECT_NE(ItemKind{ItemKind::Commitment{}}, ItemKind{one});
  // An unset first member is a value of its own and does not match any set one.
  EXPECT_NE((organizer::Tracking{"ups", "1"}), (organizer::Tracking{std::nullopt, "1"}));
}

TEST(OrganizerRecords, ActionsReadAsTheirVariantsAllow) {
  auto action = [](const char* text) { return decode::from_bytes<ItemAction>(text); };
  // A missing field is reported at the end of the object, which is 19 characters long.
  EXPECT_EQ(action(R"({"action":"snooze"})").error().text(), "missing field `until` at line 1 column 19");
  // `until` belongs to snooze, so remind refuses it. The list in the message names the fields of
  // the chosen action, not those of every action.
  EXPECT_EQ(action(R"({"action":"remind","at":"2026-06-01T10:00:00Z","until":1})").error().message,
            "unknown field `until`, expected `at`");
  EXPECT_EQ(action(R"({"action":"accept","track":true,"why":1})").error().message,
            "unknown field `why`, expected one of `track`, `away_from`, `away_until`");
  EXPECT_EQ(action(R"({"action":"finish"})").error().message,
            "unknown variant `finish`, expected one of `complete`, `reopen`, `snooze`, `remind`, `delete`, `accept`, "
            "`dismiss`");
  auto accept = action(R"({"action":"accept"})");
  ASSERT_TRUE(accept);
  const auto& a = std::get<ItemAction::Accept>(accept->value);
  EXPECT_FALSE(a.track || a.away_from || a.away_until);
  // Complete takes no fields and ignores extras, while remind and accept refuse them. The `action`
  // key need not come first: the variant is still found after another key.
  auto complete = action(R"({"extra":[1],"action":"complete"})");
  ASSERT_TRUE(complete);
  EXPECT_TRUE(std::holds_alternative<ItemAction::Complete>(complete->value));
}

TEST(OrganizerRecords, TheInboxFileReadsAndWritesBackInTheLocalOffset) {
  korvelith_testing::TempDir dir;
  const auto fixture = korvelith_testing::read_file(kData / "inbox.json");
  {
    // The inner block ends the UTC zone before the Berlin one is set up further down.
    LocalZone utc("UTC");
    auto items = organizer::read_inbox(kData / "inbox.json");
    ASSERT_TRUE(items) << items.error();
    ASSERT_EQ(items->size(), 6u);
    // Byte for byte the same: reading and writing lose nothing, neither key order nor layout, as
    // long as the zone matches the fixture's.
    EXPECT_EQ(organizer::inbox_text(*items), fixture);
    // What the file holds reaches every field.
    const auto& order = std::get<ItemKind::Order>((*items)[4].watch.value);
    EXPECT_EQ(order.tracking, (organizer::Tracking{"ups", "1Z999"}));
    EXPECT_EQ(order.expected_until->text(), "2026-04-03");
    EXPECT_EQ((*items)[1].draft, "Dear Ann,\nFriday works.");
    EXPECT_EQ(std::get<ItemKind::FollowUp>((*items)[1].watch.value).quote, "Could you let me know by Friday?");

    // Neither `state` nor `deeper` exists yet, so the save has to create the folders itself.
    const auto path = dir / "state/deeper/inbox.json";
    ASSERT_TRUE(organizer::write_inbox(path, *items));
    EXPECT_EQ(korvelith_testing::read_file(path), fixture);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type. The owner alone may read and
    // write the file, and alone may enter the folder made for it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The temporary file used for saving has been renamed into place, so none is left behind.
    EXPECT_FALSE(fs::exists(dir / "state/deeper/inbox.md.tmp"));
  }
  // The same file read under another zone keeps its instants but is written with Berlin's offsets,
  // so the expected text is a second fixture.
  LocalZone berlin("Europe/Berlin");
  auto items = organizer::read_inbox(kData / "inbox.json");
  ASSERT_TRUE(items) << items.error();
  EXPECT_EQ(organizer::inbox_text(*items), korvelith_testing::read_file(kData / "inbox-berlin.json"));
}

TEST(OrganizerRecords, AnInboxFileIsReadWholeOrNotAtAll) {
  LocalZone utc("UTC");
  korvelith_testing::TempDir dir;
  const auto path = dir / "inbox.json";
  // Writes the text and reads it back, giving either the number of items or the error, so one
  // comparison covers both outcomes.
  auto read = [&](const std::string& text) {
    korvelith_testing::write_file(path, text);
    auto items = organizer::read_inbox(path);
    return items ? "read " + std::to_string(items->size()) : items.error();
  };
  // A file that does not exist counts as an empty inbox, not as an error.
  EXPECT_EQ(organizer::read_inbox(dir / "none.json").value().size(), 0u);
  EXPECT_EQ(read("[]"), "read 0");
  EXPECT_EQ(read("[\n" + element().dump() + ",\n" + element().dump() + "\n]"), "read 2");
  auto second = element();
  second.erase("monitoring_finished");
  EXPECT_EQ(read("[\n" + element().dump() + ",\n" + second.dump() + "\n]"),
            "read inbox: missing field `monitoring_finished` at line 3 column 145");
  EXPECT_EQ(read("{}"), "read inbox: invalid type: map, expected a sequence at line 1 column 0");
  // The byte 0xff cannot occur in UTF-8. This is refused before any JSON is parsed, and the text
  // has no `read inbox:` prefix.
  EXPECT_EQ(read("[\xff]"), "stream did not contain valid UTF-8");

  // A folder where the file goes fails the rename; a file where the folder goes fails first.
  fs::create_directories(dir / "taken/inbox.json/inside");
  auto saved = organizer::write_inbox(dir / "taken/inbox.json", {});
  ASSERT_FALSE(saved);
  // Only the prefix is compared, since the rest comes from the failed rename.
  EXPECT_EQ(saved.error().rfind("save inbox: ", 0), 0u) << saved.error();
  korvelith_testing::write_file(dir / "plain", "x");
  saved = organizer::write_inbox(dir / "plain/inbox.json", {});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().find("save inbox"), std::string::npos) << saved.error();
}

// The inbox is opened once, without blocking, and what was opened is checked and read: a
// pipe swapped in is refused, never waited on, and a file that grew is read only so far.
TEST(OrganizerRecords, AnInboxSwappedForAPipeOrGrownPastItsBoundIsRefused) {
  korvelith_testing::TempDir dir;
  const auto path = dir / "inbox.json";
  // The callback sorts each read into one of two outcomes. Any error other than the one for a pipe
  // fails the test at once.
  auto swapped = pipe_swap::race(path, "[]", [&] {
    auto items = organizer::read_inbox(path);
    if (!items) {
      EXPECT_EQ(items.error(), "read inbox: " + path.string() + " is not a regular file");
    }
    return items ? pipe_swap::Read::Read : pipe_swap::Read::Refused;
  });
  EXPECT_TRUE(swapped.finished) << "a read waited on a pipe";
  // Both counts must be above zero. Otherwise the race may have met just the file or just the pipe
  // and would prove nothing about the swap.
  EXPECT_GT(swapped.refused, 0);
  EXPECT_GT(swapped.read, 0);

  // Past the bound (sparse, so no disk is spent): refused without reading it whole.
  fs::remove(path);
  korvelith_testing::write_file(path, "[]");
  // 64 << 20 is 67,108,864 bytes, and this is one more. The added bytes are zeros and not valid
  // JSON, so getting the size message shows that the size is judged before the content.
  fs::resize_file(path, (64u << 20) + 1);
  EXPECT_EQ(organizer::read_inbox(path).error(), "read inbox: " + path.string() + " is too large");
}

// A save cut short by a kill leaves its temporary file: the next open sweeps it, and only it.
TEST(OrganizerRecords, OpeningSweepsTheTemporaryFilesOfSavesCutShort) {
  korvelith_testing::TempDir dir;
  ASSERT_TRUE(organizer::write_inbox(dir / "inbox.json", {}));
  // Two of the names belong to the stores opened next. `notes.md.tmp` belongs to neither and must
  // survive.
  for (const char* left : {"inbox.md.tmp", "notified.md.tmp", "notes.md.tmp"}) korvelith_testing::write_file(dir / left, "[");
  // Opening needs no secret store, so a null one is enough here. The checks come after both opens
  // and so show what the two do together.
  ASSERT_TRUE(organizer::Organizer::open(dir / "inbox.json", nullptr));
  (void)notified::Notified::open(dir.path());
  EXPECT_FALSE(fs::exists(dir / "inbox.md.tmp"));
  EXPECT_FALSE(fs::exists(dir / "notified.md.tmp"));
  EXPECT_TRUE(fs::exists(dir / "notes.md.tmp"));
  EXPECT_TRUE(fs::exists(dir / "inbox.json"));
}

TEST(OrganizerRecords, CreateItemsReadTheirFieldsAndIgnoreTheRest) {
  // `id` is not a field of this record and is dropped, so a caller cannot pick an item's id. A
  // null `due_at` reads as unset.
  auto create = decode::from_value<CreateItem>(
      Json{{"title", "t"}, {"watch", {{"kind", "commitment"}}}, {"id", "item-x"}, {"due_at", nullptr}});
  ASSERT_TRUE(create) << create.error().text();
  EXPECT_EQ(create->title, "t");
  EXPECT_FALSE(create->due_at);
  EXPECT_EQ(decode::from_value<CreateItem>(Json{{"watch", {{"kind", "commitment"}}}}).error().message,
            "missing field `title`");
}

}  // namespace
