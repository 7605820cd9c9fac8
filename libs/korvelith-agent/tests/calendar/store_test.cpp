// The calendar mirror's account files, opening and writing accounts, its queries and its
// progress records, on temporary folders.

#include <gtest/gtest.h>

#include <korvelith_agent/calendar/store.hpp>
#include <korvelith_agent_testing/clock.hpp>
#include <korvelith_testing/testing.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace store = korvelith_agent::calendar_store;
namespace calendar = korvelith_agent::tools::google::calendar;
namespace kclock = korvelith_agent::clock;
namespace rt = korvelith_core::rt;
using korvelith_testing::read_file;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;
using namespace std::chrono_literals;

namespace {

class NoTokens : public store::TokenSource {
 public:
  rt::Task<std::expected<korvelith_core::SecretString, std::string>> access_token(std::string) override {
    co_return std::unexpected(std::string("no tokens here"));
  }
};

struct World {
  TempDir dir;
  std::filesystem::path root = dir.path() / "integrations" / "calendar";
  std::shared_ptr<store::Calendars> cals =
      store::Calendars::create(root, "http://127.0.0.1:9/calendar/v3", korvelith_agent::http::client(),
                               std::make_shared<NoTokens>());

  std::shared_ptr<store::Account> open(const std::string& id, const std::string& email) {
    auto a = cals->account(id, email);
    EXPECT_TRUE(a) << a.error();
    return a.value_or(nullptr);
  }
};

kclock::Instant utc(std::string_view text) { return korvelith_agent_testing::at(text).instant; }

calendar::Event timed(std::string id, std::string calendar_id, std::string start, std::string end) {
  calendar::Event e;
  e.id = std::move(id);
  e.calendar_id = std::move(calendar_id);
  e.start = calendar::EventTime{std::move(start), std::nullopt, std::nullopt};
  e.end = calendar::EventTime{std::move(end), std::nullopt, std::nullopt};
  return e;
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

}  // namespace

TEST(CalendarStore, FilesAreWrittenExactlyAndReadBack) {
  World w;
  auto ann = w.open("ann", "Ann@Example.COM");
  ann->update_store([](store::Store& s) {
    calendar::Calendar c;
    c.id = "ann@example.com";
    c.summary = "Ann";
    c.primary = true;
    s.calendar_list = {c};
    s.events_by_calendar["ann@example.com"]["b"] = timed("b", "ann@example.com", "2026-03-01T10:00:00Z", "2026-03-01T11:00:00Z");
    s.events_by_calendar["ann@example.com"]["a"] = timed("a", "ann@example.com", "2026-03-01T09:00:00Z", "2026-03-01T09:30:00Z");
    s.events_by_calendar["empty"];
    store::CalendarCursor cursor;
    cursor.sync_token = "tok";
    cursor.last_synced_at = 1'772'000'000'000;
    cursor.backfill_complete = true;
    cursor.backfill_anchor_at = 1'772'000'000'000;
    s.cursors["ann@example.com"] = cursor;
    s.cursors["empty"] = store::CalendarCursor{};
    s.last_synced_at = 1'772'000'000;
  });
  // The first write creates the mirror root and the account folder, private.
  ASSERT_TRUE(ann->persist(true));
  const auto dir = w.root / "ann";
  EXPECT_EQ(mode_of(dir), 0700u);
  for (const char* name : {"calendars.json", "events.json", "sync-state.json"}) EXPECT_EQ(mode_of(dir / name), 0600u) << name;

  EXPECT_EQ(read_file(dir / "calendars.json"),
            R"([{"id":"ann@example.com","summary":"Ann","summary_override":null,"description":null,"primary":true,)"
            R"("time_zone":null,"background_color":null,"foreground_color":null,"access_role":null,"hidden":null,"selected":null}])");
  const std::string event_a =
      R"({"id":"a","calendar_id":"ann@example.com","status":null,"summary":null,"description":null,"location":null,)"
      R"("start":{"date_time":"2026-03-01T09:00:00Z","date":null,"time_zone":null},)"
      R"("end":{"date_time":"2026-03-01T09:30:00Z","date":null,"time_zone":null},"attendees":[],"organizer":null,)"
      R"("html_link":null,"recurring_event_id":null,"recurrence":[],"updated":null,"created":null,"ical_uid":null,)"
      R"("hangout_link":null,"url":null,"all_day":false})";
  const std::string events = read_file(dir / "events.json");
  EXPECT_TRUE(events.starts_with(R"({"ann@example.com":{"a":)" + event_a + R"(,"b":{"id":"b",)")) << events;
  EXPECT_TRUE(events.ends_with(R"("all_day":false}},"empty":{}})")) << events;
  EXPECT_EQ(read_file(dir / "sync-state.json"),
            R"({"calendars":{"ann@example.com":{"sync_token":"tok","last_synced_at":1772000000000,"backfill_complete":true,)"
            R"("backfill_anchor_at":1772000000000,"tokenless":false,"last_error":null},)"
            R"("empty":{"sync_token":null,"last_synced_at":null,"backfill_complete":false,"backfill_anchor_at":null,)"
            R"("tokenless":false,"last_error":null}},"last_synced_at":1772000000,"last_error":null})");

  // A forgotten account reopens from its files as it was.
  const auto before = ann->read_store([](const store::Store& s) { return s.events_by_calendar; });
  w.cals->forget("ann");
  auto again = w.open("ann", "");
  EXPECT_EQ(again->email(), "") << "the address lives in memory only";
  again->read_store([&](const store::Store& s) {
    EXPECT_EQ(s.events_by_calendar, before);
    EXPECT_EQ(s.cursors.size(), 2u);
    EXPECT_EQ(s.calendar_list.size(), 1u);
    EXPECT_EQ(s.last_synced_at, 1'772'000'000);
  });
  EXPECT_NE(again, ann);

  // Without write_calendars the calendar list stays as it was on disk.
  again->update_store([](store::Store& s) { s.calendar_list.clear(); });
  ASSERT_TRUE(again->persist(false));
  EXPECT_TRUE(read_file(dir / "calendars.json").starts_with(R"([{"id":"ann@example.com")"));
}

TEST(CalendarStore, OpeningReadsEachFileWholeOrNotAtAll) {
  struct Case {
    const char* what;
    const char* state;   // sync-state.json, none: missing
    const char* events;  // events.json, none: missing
    std::size_t cursors;
    std::size_t events_held;
    bool backfill_complete;
  };
  const std::vector<Case> cases = {
      {"no files", nullptr, nullptr, 0, 0, false},
      {"one cursor", R"({"calendars":{"c":{"backfill_complete":true}}})", nullptr, 1, 0, true},
      {"last_error twice", R"({"calendars":{"c":{}},"last_error":"a","last_error":"b"})", nullptr, 0, 0, false},
      {"a key twice in a cursor", R"({"calendars":{"c":{"tokenless":true,"tokenless":false}}})", nullptr, 0, 0, false},
      {"not JSON", "{calendars", nullptr, 0, 0, false},
      {"unknown keys skipped", R"({"calendars":{"c":{"backfill_complete":false,"x":[1]}},"extra":{}})", nullptr, 1, 0, false},
      {"a calendar id twice: the last wins", R"({"calendars":{"c":{"backfill_complete":false},"c":{"backfill_complete":true}}})",
       R"({"c":{"e":{"id":"e"},"e":{"id":"e2"}},"d":{}})", 1, 1, true},
      {"one bad event refuses the file", nullptr, R"({"c":{"e":{"id":"e"}},"d":{"f":{"summary":"no id"}}})", 0, 0, false},
  };
  for (const auto& c : cases) {
    World w;
    const auto dir = w.root / "acc";
    std::filesystem::create_directories(dir);
    if (c.state) write_file(dir / "sync-state.json", c.state);
    if (c.events) write_file(dir / "events.json", c.events);
    write_file(dir / "calendars.json", "[{\"id\":\"c\"},{\"id\":\"d\",\"summary\":null}]");  // null summary: unreadable
    auto acc = w.open("acc", "a@x");
    acc->read_store([&](const store::Store& s) {
      EXPECT_EQ(s.cursors.size(), c.cursors) << c.what;
      std::size_t held = 0;
      for (const auto& [id, events] : s.events_by_calendar) held += events.size();
      EXPECT_EQ(held, c.events_held) << c.what;
      EXPECT_EQ(s.backfill_complete(), c.backfill_complete) << c.what;
      EXPECT_TRUE(s.calendar_list.empty()) << c.what;
      if (c.events_held) {
        EXPECT_EQ(s.events_by_calendar.at("c").at("e").id, "e2") << c.what;
      }
      if (!c.cursors) {
        EXPECT_FALSE(s.last_error) << c.what;
      }
    });
    EXPECT_FALSE(w.cals->covers("a@x", utc("2026-03-01T00:00:00Z"), utc("2026-03-02T00:00:00Z"))) << c.what;
  }
}

TEST(CalendarStore, AccountsByAddressAndUnknownIds) {
  World w;
  auto ann = w.open("ann", "Ann@Example.COM");
  EXPECT_EQ(ann->email(), "ann@example.com");
  EXPECT_EQ(w.cals->by_email("aNN@example.com"), ann);
  EXPECT_EQ(w.open("ann", ""), ann);
  EXPECT_EQ(ann->email(), "ann@example.com") << "an empty address keeps the stored one";
  EXPECT_EQ(w.open("ann", "ann2@example.com")->email(), "ann2@example.com");
  EXPECT_EQ(w.cals->by_email("ann@example.com"), nullptr);
  EXPECT_NE(w.open("Ann", "x@y"), ann) << "ids differ in case: two accounts";

  // Nothing that is not open answers or fails.
  EXPECT_FALSE(w.cals->calendars("nobody@x"));
  EXPECT_FALSE(w.cals->events_in("nobody@x", utc("2026-03-01T00:00:00Z"), utc("2026-03-02T00:00:00Z")));
  EXPECT_FALSE(w.cals->covers("nobody@x", utc("2026-03-01T00:00:00Z"), utc("2026-03-02T00:00:00Z")));
  EXPECT_FALSE(w.cals->cooling("nobody"));
  w.cals->cancel("nobody");
  w.cals->forget("nobody");
  w.cals->cancel("ann");  // open, but no sync holds a token

  for (const char* bad : {"", ".", "..", "a/b", "../x"}) {
    auto refused = w.cals->account(bad, "a@x");
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().starts_with("unusable account id ")) << refused.error();
  }
  EXPECT_FALSE(std::filesystem::exists(w.root)) << "opening touches no file";
}

TEST(CalendarStore, CoversAndEventsIn) {
  World w;
  auto ann = w.open("ann", "ann@example.com");
  const auto anchor = utc("2026-03-01T12:00:00Z");
  const std::int64_t anchor_ms = 1'772'366'400'000;
  ASSERT_EQ(anchor.time_since_epoch(), std::chrono::milliseconds(anchor_ms));
  auto set_cursors = [&](std::vector<store::CalendarCursor> cursors) {
    ann->update_store([&](store::Store& s) {
      s.cursors.clear();
      for (std::size_t i = 0; i < cursors.size(); ++i) s.cursors["c" + std::to_string(i)] = cursors[i];
    });
  };
  store::CalendarCursor done;
  done.backfill_complete = true;
  done.backfill_anchor_at = anchor_ms;
  const auto lo = anchor - std::chrono::milliseconds(store::kWindowBeforeMs);
  const auto hi = anchor + std::chrono::milliseconds(store::kWindowAfterMs);
  set_cursors({done, done});
  EXPECT_TRUE(w.cals->covers("ann@example.com", lo, hi));
  EXPECT_FALSE(w.cals->covers("ann@example.com", lo - 1ms, hi));
  EXPECT_FALSE(w.cals->covers("ann@example.com", lo, hi + 1ms));
  store::CalendarCursor anchorless = done;
  anchorless.backfill_anchor_at.reset();
  set_cursors({done, anchorless});
  EXPECT_FALSE(w.cals->covers("ann@example.com", anchor, anchor + 1h));
  store::CalendarCursor incomplete = done;
  incomplete.backfill_complete = false;
  set_cursors({done, incomplete});
  EXPECT_FALSE(w.cals->covers("ann@example.com", anchor, anchor + 1h));
  set_cursors({});
  EXPECT_FALSE(w.cals->covers("ann@example.com", anchor, anchor + 1h));

  // [from, to): a zero-length event at `from` is in, one ending at `from` and one starting
  // at `to` are out; the order is by calendar id, then event id.
  ann->update_store([](store::Store& s) {
    s.events_by_calendar["b"]["z"] = timed("z", "b", "2026-03-01T10:00:00Z", "2026-03-01T10:00:00Z");
    s.events_by_calendar["b"]["y"] = timed("y", "b", "2026-03-01T09:00:00Z", "2026-03-01T10:00:00Z");
    s.events_by_calendar["b"]["x"] = timed("x", "b", "2026-03-01T11:00:00Z", "2026-03-01T12:00:00Z");
    s.events_by_calendar["a"]["w"] = timed("w", "a", "2026-03-01T10:59:00Z", "2026-03-01T11:30:00Z");
    s.events_by_calendar["a"]["v"] = timed("v", "a", "2026-03-01T09:00:00Z", "2026-03-01T12:00:00Z");
    calendar::Event no_start;
    no_start.id = "u";
    s.events_by_calendar["a"]["u"] = no_start;
  });
  auto kept = w.cals->events_in("ann@example.com", utc("2026-03-01T10:00:00Z"), utc("2026-03-01T11:00:00Z"));
  ASSERT_TRUE(kept);
  std::vector<std::string> ids;
  for (const auto& e : *kept) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"v", "w", "z"}));
}

TEST(CalendarStore, ProgressCountsAndWriteFailures) {
  World w;
  auto sub = w.cals->subscribe();
  auto ann = w.open("ann", "Ann@Example.com");
  ann->update_store([](store::Store& s) {
    s.calendar_list.resize(2);
    for (int i = 0; i < 3; ++i) s.events_by_calendar["c1"]["e" + std::to_string(i)] = calendar::Event{};
    for (int i = 0; i < 4; ++i) s.events_by_calendar["c2"]["e" + std::to_string(i)] = calendar::Event{};
    s.last_error = "boom";
  });
  w.cals->announce("ann", *ann);
  auto got = sub.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(korvelith_core::json::dump(store::to_json(*got)),
            R"({"account_id":"ann","email":"ann@example.com","events":7,"calendars":2,"syncing":false,)"
            R"("backfill_complete":false,"last_error":"boom","last_synced_at":null})");
  EXPECT_EQ(korvelith_core::json::dump(store::to_json(store::SyncResult{3, 1})), R"({"added":3,"deleted":1})");

  // A file where the account folder belongs, then a folder where a file belongs.
  write_file(w.root / "ann", "in the way");
  auto blocked = ann->persist(true);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("create " + (w.root / "ann").string() + ": ")) << blocked.error();
  ann->record_error("later");  // its write fails too, silently
  EXPECT_EQ(ann->read_store([](const store::Store& s) { return s.last_error; }), "later");
  std::filesystem::remove(w.root / "ann");
  std::filesystem::create_directories(w.root / "ann" / "events.json");
  auto shadowed = ann->persist(true);
  ASSERT_FALSE(shadowed);
  EXPECT_TRUE(shadowed.error().starts_with("write " + (w.root / "ann" / "events.json").string() + ": "))
      << shadowed.error();
  EXPECT_TRUE(std::filesystem::exists(w.root / "ann" / "calendars.json")) << "the files before the failure are written";
  EXPECT_FALSE(std::filesystem::exists(w.root / "ann" / "sync-state.json")) << "the ones after it are not";
}

TEST(CalendarStore, WindowTestAndTimeTexts) {
  const std::int64_t from = 1'772'366'400'000, to = from + 3'600'000;  // 2026-03-01T12:00Z, one hour
  auto ev = [](const char* start, const char* end) {
    return timed("e", "c", start, end);
  };
  struct Case {
    const char* what;
    calendar::Event event;
    bool in;
  };
  const std::vector<Case> cases = {
      {"zero-length at the start", ev("2026-03-01T12:00:00Z", "2026-03-01T12:00:00Z"), true},
      {"ends at the start", ev("2026-03-01T11:00:00Z", "2026-03-01T12:00:00Z"), false},
      {"ends 1 ms after the start", ev("2026-03-01T11:00:00Z", "2026-03-01T12:00:00.001Z"), true},
      {"starts at the end", ev("2026-03-01T13:00:00Z", "2026-03-01T14:00:00Z"), false},
      {"starts 1 ms before the end", ev("2026-03-01T12:59:59.999Z", "2026-03-01T14:00:00Z"), true},
      {"spans the window", ev("2026-03-01T00:00:00Z", "2026-03-02T00:00:00Z"), true},
      {"no start", calendar::Event{}, true},
      {"unreadable start", ev("soon", "later"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(store::in_window(c.event, from, to), c.in) << c.what;

  const auto fallback = utc("2026-03-01T12:00:00Z");
  struct Text {
    std::int64_t ms;
    const char* text;
  };
  for (const auto& t : std::vector<Text>{{from, "2026-03-01T12:00:00+00:00"},
                                         {from + 7, "2026-03-01T12:00:00.007+00:00"},
                                         {from - 2'592'000'000, "2026-01-30T12:00:00+00:00"},
                                         {0, "1970-01-01T00:00:00+00:00"},
                                         {-1, "1969-12-31T23:59:59.999+00:00"},
                                         {INT64_MAX, "2026-03-01T12:00:00+00:00"},
                                         {INT64_MIN, "2026-03-01T12:00:00+00:00"}})
    EXPECT_EQ(store::at_ms(t.ms, fallback), t.text) << t.ms;
}
