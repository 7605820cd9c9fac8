// The calendar sync pass against the calendar half of the Google stand-in on loopback,
// with the mirror on a temporary folder and the wall clock pinned.

#include <gtest/gtest.h>

#include <google_standin/google_standin.hpp>
#include <korvelith_agent/calendar/store.hpp>
#include <korvelith_agent_testing/clock.hpp>
#include <korvelith_agent_testing/standin_tokens.hpp>
#include <korvelith_core/runtime.hpp>
#include <korvelith_testing/testing.hpp>

#include <fmt/format.h>

#include <atomic>
#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace store = korvelith_agent::calendar_store;
namespace kclock = korvelith_agent::clock;
namespace rt = korvelith_core::rt;
using google_standin::Fault;
using google_standin::Json;
using korvelith_testing::TempDir;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using korvelith_agent_testing::StandinTokens;
using namespace std::chrono_literals;

namespace {

constexpr const char* kAnn = "ann@example.com";
constexpr const char* kTeam = "team#1@group.calendar.example";
constexpr const char* kCara = "cara@example.com";
constexpr std::int64_t kT0Ms = 1'772'366'400'000;  // 2026-03-01T12:00:00Z
constexpr const char* kWindowStart = "2026-01-30T12:00:00+00:00";
constexpr const char* kWindowEnd = "2026-05-30T12:00:00+00:00";

Json timed(const std::string& id, const std::string& start, const std::string& end) {
  return {{"id", id}, {"status", "confirmed"}, {"summary", "Event " + id},
          {"start", {{"dateTime", start}}}, {"end", {{"dateTime", end}}}};
}

Json fixture() {
  Json ann_cals = Json::array();
  ann_cals.push_back({{"id", kAnn}, {"summary", kAnn}, {"primary", true}, {"accessRole", "owner"}});
  ann_cals.push_back({{"id", "hidden@group"}, {"summary", "Hidden"}, {"accessRole", "reader"}, {"hidden", true}});
  ann_cals.push_back({{"id", kTeam}, {"summary", "Team"}, {"accessRole", "reader"}, {"hidden", false}, {"selected", false}});
  ann_cals.push_back({{"id", "busy@group"}, {"summary", "Busy"}, {"accessRole", "freeBusyReader"}});
  Json mine = Json::array({timed("e1", "2026-03-02T09:00:00Z", "2026-03-02T10:00:00Z"),
                           timed("e2", "2026-03-03T09:00:00+01:00", "2026-03-03T10:00:00+01:00"),
                           {{"id", "nostart"}, {"summary", "No start"}},
                           {{"id", "gone"}, {"status", "cancelled"}},
                           timed("late", "2026-05-30T12:00:00Z", "2026-05-30T13:00:00Z")});
  Json team = Json::array({{{"id", "t1"}, {"summary", "Offsite"}, {"start", {{"date", "2026-03-05"}}},
                            {"end", {{"date", "2026-03-06"}}}}});
  Json elsewhere = Json::array({timed("x", "2026-03-02T09:00:00Z", "2026-03-02T10:00:00Z")});
  Json cara = Json::array();
  for (int i = 1; i <= 12; ++i)
    cara.push_back(timed(fmt::format("c{:02}", i), fmt::format("2026-03-{:02}T09:00:00Z", i),
                         fmt::format("2026-03-{:02}T10:00:00Z", i)));
  return {{"accounts",
           {{{"email", kAnn},
             {"calendars", ann_cals},
             {"events", {{kAnn, mine}, {kTeam, team}, {"hidden@group", elsewhere}, {"busy@group", elsewhere}}}},
            {{"email", kCara},
             {"calendars", Json::array({{{"id", kCara}, {"summary", kCara}, {"primary", true}}})},
             {"events", {{kCara, cara}}}}}}};
}

struct World {
  TempDir dir;
  google_standin::GoogleStandin standin{fixture()};
  std::shared_ptr<StandinTokens> tokens = std::make_shared<StandinTokens>(
      standin, std::map<std::string, std::string>{{"ann", kAnn}, {"ann2", kAnn}, {"cara", kCara}});
  std::shared_ptr<store::Calendars> cals = store::Calendars::create(dir.path() / "integrations" / "calendar",
                                                                    standin.calendar_base(),
                                                                    korvelith_agent::http::client(), tokens);
  std::atomic<std::int64_t> wall_ms = kT0Ms;

  World() {
    cals->set_wall_clock([this] { return kclock::Instant(std::chrono::milliseconds(wall_ms.load())); });
  }
  void at(std::chrono::milliseconds since_t0) { wall_ms = kT0Ms + since_t0.count(); }

  std::expected<store::SyncResult, std::string> sync(const std::string& id, const std::string& email, bool force = false,
                                                     std::optional<std::int64_t> skip = std::nullopt) {
    return rt::block_on(cals->sync(id, email, force, skip));
  }
  store::SyncResult ok(const std::string& id, const std::string& email, bool force = false,
                       std::optional<std::int64_t> skip = std::nullopt) {
    auto r = sync(id, email, force, skip);
    EXPECT_TRUE(r) << r.error();
    return r.value_or(store::SyncResult{});
  }
  store::Store held(const std::string& id) {
    auto acc = cals->account(id, "");
    return (*acc)->read_store([](const store::Store& s) { return s; });
  }
  std::size_t asked(std::string_view route) { return standin.requests_of(route).size(); }
  void fault(std::string route, int status, std::string body, std::chrono::milliseconds delay = 0ms) {
    Fault f;
    f.route = std::move(route);
    f.status = status;
    f.body = std::move(body);
    f.delay = delay;
    standin.add_fault(std::move(f));
  }
};

std::vector<std::string> ids_of(const store::EventMap& events) {
  std::vector<std::string> out;
  for (const auto& [id, e] : events) out.push_back(id);
  return out;
}

Pairs without(Pairs query, std::string_view key) {
  std::erase_if(query, [&](const auto& p) { return p.first == key; });
  return query;
}

}  // namespace

TEST(CalendarSync, FirstPassMirrorsTheKeptCalendars) {
  World w;
  auto sub = w.cals->subscribe();
  EXPECT_EQ(w.ok("ann", "Ann@Example.com"), (store::SyncResult{4, 0}));
  EXPECT_EQ(w.tokens->asked, 1);

  // Hidden and free/busy calendars are dropped; one neither shown nor selected is kept.
  const auto s = w.held("ann");
  ASSERT_EQ(s.calendar_list.size(), 2u);
  EXPECT_EQ(s.calendar_list[0].id, kAnn);
  EXPECT_EQ(s.calendar_list[1].id, kTeam);
  EXPECT_EQ(ids_of(s.events_by_calendar.at(kAnn)), (std::vector<std::string>{"e1", "e2", "nostart"}))
      << "cancelled events and events from the window's end on are skipped; one without a start is kept";
  EXPECT_TRUE(s.events_by_calendar.at(kTeam).at("t1").all_day);
  for (const auto& [id, cursor] : s.cursors) {
    EXPECT_TRUE(cursor.backfill_complete) << id;
    EXPECT_EQ(cursor.backfill_anchor_at, kT0Ms) << id;
    EXPECT_EQ(cursor.last_synced_at, kT0Ms) << id;
    EXPECT_TRUE(cursor.sync_token) << id;
    EXPECT_FALSE(cursor.tokenless) << id;
  }
  EXPECT_EQ(s.last_synced_at, kT0Ms / 1000);
  EXPECT_FALSE(s.last_error);

  const auto seen = w.standin.requests_of("events.list");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].target.starts_with("/calendar/v3/calendars/ann%40example.com/events?")) << seen[0].target;
  EXPECT_EQ(seen[0].query, (Pairs{{"singleEvents", "true"}, {"maxResults", "2500"}, {"showDeleted", "true"},
                                  {"timeMin", kWindowStart}}));
  EXPECT_TRUE(seen[1].target.starts_with("/calendar/v3/calendars/team%231%40group.calendar.example/events?"));

  // Progress: the start, after each calendar, the end.
  std::vector<store::SyncProgress> got;
  while (auto p = sub.try_recv()) got.push_back(*p);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(got[0].syncing);
  EXPECT_EQ(got[0].events, 0u);
  EXPECT_EQ(got[1].events, 3u);
  EXPECT_EQ(got[2].events, 4u);
  EXPECT_TRUE(got[2].syncing);
  EXPECT_EQ(got[3], (store::SyncProgress{"ann", kAnn, 4, 2, false, true, std::nullopt, kT0Ms / 1000}));

  // The files hold what memory holds.
  const auto folder = w.dir.path() / "integrations" / "calendar" / "ann";
  EXPECT_EQ(korvelith_testing::read_file(folder / "sync-state.json"), store::state_file(s));
  EXPECT_EQ(korvelith_testing::read_file(folder / "events.json"), store::events_file(s.events_by_calendar));
  EXPECT_EQ(korvelith_testing::read_file(folder / "calendars.json"), store::calendars_file(s.calendar_list));
}

TEST(CalendarSync, WhenASyncIsDue) {
  World w;
  w.ok("ann", kAnn);
  const auto lists = w.asked("calendarList.list");
  w.at(59s);
  EXPECT_EQ(w.ok("ann", kAnn, false, 60), (store::SyncResult{0, 0}));
  EXPECT_EQ(w.asked("calendarList.list"), lists) << "skipped without a request";
  w.at(60s);
  w.ok("ann", kAnn, false, 60);
  EXPECT_EQ(w.asked("calendarList.list"), lists + 1);
  // Force always runs and backfills; the window moved on with the clock, so "late", which
  // began right at its end, is inside it now.
  EXPECT_EQ(w.ok("ann", kAnn, true, 60), (store::SyncResult{5, 0}));
  EXPECT_EQ(w.asked("calendarList.list"), lists + 2);
  // A clock turned back leaves the last sync in the future: that counts as due.
  w.at(-3600s);
  w.ok("ann", kAnn, false, 60);
  EXPECT_EQ(w.asked("calendarList.list"), lists + 3);

  // A recent sync without any cursor is not a complete mirror.
  korvelith_testing::write_file(w.dir.path() / "integrations" / "calendar" / "ann2" / "sync-state.json",
                                fmt::format(R"({{"calendars":{{}},"last_synced_at":{}}})", kT0Ms / 1000));
  w.at(0s);
  EXPECT_EQ(w.ok("ann2", kAnn, false, 60), (store::SyncResult{4, 0}));
}

TEST(CalendarSync, TwoSyncsOfOneAccountRunOneAfterTheOther) {
  World w;
  w.fault("events.list", 0, "", 200ms);  // hold the first pass up a little
  auto first = std::async(std::launch::async, [&] { return w.sync("ann", kAnn, false, 60); });
  auto second = std::async(std::launch::async, [&] { return w.sync("ann", kAnn, false, 60); });
  auto a = first.get(), b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->added + b->added, 4u) << "one pass did the work, the other found it recent";
  EXPECT_EQ(w.asked("calendarList.list"), 1u);
}

TEST(CalendarSync, TheCalendarListDecidesWhatIsKept) {
  World w;
  w.ok("ann", kAnn);
  // The team calendar leaves the list: its cursor and events go, uncounted.
  w.fault("calendarList.list", 200, Json{{"items", Json::array({{{"id", kAnn}, {"summary", kAnn}}})}}.dump());
  EXPECT_EQ(w.ok("ann", kAnn), (store::SyncResult{0, 0}));
  auto s = w.held("ann");
  EXPECT_EQ(s.cursors.size(), 1u);
  EXPECT_EQ(s.events_by_calendar.size(), 1u);
  EXPECT_EQ(s.calendar_list.size(), 1u);

  // An empty list empties the mirror and its files.
  w.fault("calendarList.list", 200, R"({"items":[]})");
  EXPECT_EQ(w.ok("ann", kAnn), (store::SyncResult{0, 0}));
  const auto folder = w.dir.path() / "integrations" / "calendar" / "ann";
  EXPECT_EQ(korvelith_testing::read_file(folder / "calendars.json"), "[]");
  EXPECT_EQ(korvelith_testing::read_file(folder / "events.json"), "{}");
  EXPECT_EQ(korvelith_testing::read_file(folder / "sync-state.json"),
            fmt::format(R"({{"calendars":{{}},"last_synced_at":{},"last_error":null}})", kT0Ms / 1000));
}

TEST(CalendarSync, EightBackfillPagesThenTheBoundedWindow) {
  World w;
  w.standin.set_calendar_page_cap(1);
  EXPECT_EQ(w.ok("cara", kCara), (store::SyncResult{12, 0}));
  const auto seen = w.standin.requests_of("events.list");
  ASSERT_EQ(seen.size(), 8u + 12u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const auto q = without(seen[i].query, "pageToken");
    if (i < 8)
      EXPECT_EQ(q, (Pairs{{"singleEvents", "true"}, {"maxResults", "2500"}, {"showDeleted", "true"}, {"timeMin", kWindowStart}}))
          << i;
    else
      EXPECT_EQ(q, (Pairs{{"singleEvents", "true"}, {"maxResults", "2500"}, {"showDeleted", "true"},
                          {"timeMin", kWindowStart}, {"timeMax", kWindowEnd}}))
          << i;
  }
  EXPECT_EQ(seen[8].query.size(), 5u) << "the window starts from its first page";
  auto cursor = w.held("cara").cursors.at(kCara);
  EXPECT_EQ(cursor, (store::CalendarCursor{std::nullopt, kT0Ms, true, kT0Ms, true, std::nullopt}));

  // A tokenless calendar fetches the same window again while its anchor is young...
  w.standin.set_calendar_page_cap(std::nullopt);
  w.standin.clear_requests();
  w.at(std::chrono::days(10));
  EXPECT_EQ(w.ok("cara", kCara), (store::SyncResult{12, 0}));
  auto again = w.standin.requests_of("events.list");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(without(again[0].query, "singleEvents"),
            (Pairs{{"maxResults", "2500"}, {"showDeleted", "true"}, {"timeMin", kWindowStart}, {"timeMax", kWindowEnd}}));
  const std::int64_t ten_days = kT0Ms + 10 * 86'400'000LL;
  EXPECT_EQ(w.held("cara").cursors.at(kCara), (store::CalendarCursor{std::nullopt, ten_days, true, kT0Ms, true, std::nullopt}));

  // ... and is backfilled afresh once it is older than 30 days.
  w.standin.clear_requests();
  w.at(std::chrono::days(31));
  w.ok("cara", kCara);
  again = w.standin.requests_of("events.list");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(without(again[0].query, "singleEvents"),
            (Pairs{{"maxResults", "2500"}, {"showDeleted", "true"}, {"timeMin", "2026-03-02T12:00:00+00:00"}}));
  cursor = w.held("cara").cursors.at(kCara);
  EXPECT_EQ(cursor.backfill_anchor_at, kT0Ms + 31 * 86'400'000LL);
  EXPECT_FALSE(cursor.tokenless);
  EXPECT_TRUE(cursor.sync_token);
}

TEST(CalendarSync, IncrementalChanges) {
  World w;
  w.ok("ann", kAnn);
  const auto before = w.held("ann").cursors.at(kAnn);
  w.at(1h);
  w.standin.clear_requests();
  w.standin.put_event(kAnn, kAnn, timed("n1", "2026-03-04T09:00:00Z", "2026-03-04T10:00:00Z"));  // new: added
  w.standin.delete_event(kAnn, kAnn, "e1");                                                  // stored: deleted
  w.standin.delete_event(kAnn, kAnn, "late");                                                // never stored: nothing
  w.standin.put_event(kAnn, kAnn, timed("e2", "2026-07-01T09:00:00Z", "2026-07-01T10:00:00Z"));  // moved out: deleted
  w.standin.put_event(kAnn, kAnn, Json{{"id", "ns2"}, {"summary", "no start"}});               // added
  // The window's edges: W(anchor) starts 2026-01-30T12:00Z and ends 2026-05-30T12:00Z.
  w.standin.put_event(kAnn, kAnn, timed("z0", "2026-01-30T12:00:00Z", "2026-01-30T12:00:00Z"));  // added
  w.standin.put_event(kAnn, kAnn, timed("z1", "2026-01-30T11:00:00Z", "2026-01-30T12:00:00Z"));  // out
  w.standin.put_event(kAnn, kAnn, timed("z2", "2026-05-30T12:00:00Z", "2026-05-30T13:00:00Z"));  // out
  w.standin.put_event(kAnn, kTeam,
                      Json{{"id", "t1"}, {"summary", "Offsite, moved"}, {"start", {{"date", "2026-03-06"}}},
                           {"end", {{"date", "2026-03-07"}}}});  // replaced: added
  EXPECT_EQ(w.ok("ann", kAnn), (store::SyncResult{4, 2}));

  const auto s = w.held("ann");
  EXPECT_EQ(ids_of(s.events_by_calendar.at(kAnn)), (std::vector<std::string>{"n1", "nostart", "ns2", "z0"}));
  EXPECT_EQ(s.events_by_calendar.at(kTeam).at("t1").summary, "Offsite, moved");
  const auto seen = w.standin.requests_of("events.list");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].query, (Pairs{{"singleEvents", "true"}, {"maxResults", "250"}, {"showDeleted", "true"},
                                  {"syncToken", *before.sync_token}}));
  const auto after = s.cursors.at(kAnn);
  EXPECT_NE(after.sync_token, before.sync_token);
  EXPECT_EQ(after.last_synced_at, kT0Ms + 3'600'000);
  EXPECT_EQ(after.backfill_anchor_at, kT0Ms) << "the window stays where the backfill put it";
}

TEST(CalendarSync, AnExpiredTokenBackfillsInTheSamePass) {
  World w;
  w.ok("ann", kAnn);
  w.standin.expire_sync_tokens(kAnn);
  w.standin.clear_requests();
  w.at(1h);
  EXPECT_EQ(w.ok("ann", kAnn), (store::SyncResult{5, 0})) << "with \"late\", inside the window that moved on";
  const auto seen = w.standin.requests_of("events.list");
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].query[3].first, "syncToken");
  EXPECT_EQ(seen[1].query.back(), (std::pair<std::string, std::string>{"timeMin", "2026-01-30T13:00:00+00:00"}));
  EXPECT_EQ(w.held("ann").cursors.at(kAnn).backfill_anchor_at, kT0Ms + 3'600'000);

  // A 410 on a window request is an error like any other.
  w.fault("events.list", 410, "{}");
  auto failed = w.sync("ann", kAnn, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "sync token expired; re-backfill required");
  EXPECT_EQ(w.held("ann").last_error, "sync token expired; re-backfill required");
  EXPECT_FALSE(w.cals->cooling("ann"));
}

TEST(CalendarSync, CancelAndForget) {
  World w;
  w.ok("ann", kAnn);
  for (bool forget : {false, true}) {
    w.standin.clear_requests();
    w.fault("events.list", 0, "", 300ms);
    auto running = std::async(std::launch::async, [&] { return w.sync("ann", kAnn, true); });
    ASSERT_TRUE(korvelith_testing::eventually([&] { return w.asked("events.list") == 1; }));
    if (forget)
      w.cals->forget("ann");
    else
      w.cals->cancel("ann");
    auto ended = running.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), "sync cancelled") << forget;
    EXPECT_EQ(w.asked("events.list"), 1u) << "no request after the cancel";
    EXPECT_FALSE(w.held("ann").last_error) << forget;
    EXPECT_FALSE(w.cals->cooling("ann"));
  }
}

TEST(CalendarSync, AForgottenAccountIsNotWrittenAgain) {
  // The owner forgets the account and removes its folder while the last calendar's page
  // is on its way: the pass that was running leaves the folder gone.
  World w;
  w.ok("ann", kAnn);
  const auto folder = w.dir.path() / "integrations" / "calendar" / "ann";
  ASSERT_TRUE(std::filesystem::exists(folder));
  w.standin.clear_requests();
  w.fault("events.list", 0, "");
  w.fault("events.list", 0, "", 400ms);
  auto running = std::async(std::launch::async, [&] { return w.sync("ann", kAnn); });
  ASSERT_TRUE(korvelith_testing::eventually([&] { return w.asked("events.list") == 2; }));
  w.cals->forget("ann");
  std::filesystem::remove_all(folder);
  auto ended = running.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "sync cancelled");
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(CalendarSync, AForgetDuringTheOpenKeepsTheAccountOut) {
  World w;
  bool forgot = false;
  w.cals->set_file_probe([&](std::string_view step) {
    if (step != "open" || std::exchange(forgot, true)) return;
    w.cals->forget("ann");
  });
  EXPECT_EQ(w.sync("ann", kAnn), std::unexpected(std::string(store::kSyncCancelled)));
  EXPECT_FALSE(w.cals->by_email(kAnn));
  EXPECT_FALSE(std::filesystem::exists(w.dir.path() / "integrations" / "calendar" / "ann"));
  EXPECT_TRUE(w.cals->account("ann", kAnn));
}

TEST(CalendarSync, FileStepsRunOffTheRuntime) {
  World w;
  std::mutex mutex;
  std::vector<std::pair<std::string, bool>> steps;
  w.cals->set_file_probe([&](std::string_view step) {
    std::lock_guard lock(mutex);
    steps.emplace_back(step, rt::on_runtime_thread());
  });
  w.ok("ann", kAnn);
  std::lock_guard lock(mutex);
  ASSERT_GE(steps.size(), 2u);
  EXPECT_EQ(steps.front().first, "open");
  for (const auto& [step, on_runtime] : steps) EXPECT_FALSE(on_runtime) << step;
  EXPECT_TRUE(std::any_of(steps.begin(), steps.end(), [](const auto& s) { return s.first == "persist"; }));
}

TEST(CalendarSync, RateLimitedAccountsRest) {
  struct Case {
    int status;
    const char* body;
    bool rests;
  };
  for (const auto& c : std::vector<Case>{{429, "slow down", true},
                                         {403, R"({"error":{"message":"Quota exceeded for quota metric"}})", true},
                                         {403, "forbidden", false}}) {
    World w;
    w.fault("calendarList.list", c.status, c.body);
    testing::internal::CaptureStderr();
    auto failed = w.sync("ann", kAnn);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with(fmt::format("calendars: HTTP {} ", c.status))) << failed.error();
    EXPECT_EQ(w.held("ann").last_error, failed.error());
    EXPECT_EQ(w.cals->cooling("ann"), c.rests) << c.body;
    EXPECT_EQ(log, c.rests ? "[calendar] Google rate-limited ann@example.com; resting it for 60s\n" : "") << c.body;
    if (!c.rests) continue;
    const int asked = w.tokens->asked;
    EXPECT_EQ(w.ok("ann", kAnn), (store::SyncResult{0, 0}));
    EXPECT_EQ(w.tokens->asked, asked) << "a resting account makes no request";
    EXPECT_EQ(w.asked("calendarList.list"), 1u);
    w.cals->advance_clock(60s);
    EXPECT_EQ(w.ok("ann", kAnn), (store::SyncResult{4, 0}));
    EXPECT_FALSE(w.held("ann").last_error);
  }

  // The token source's text is the outcome, recorded like any other.
  World w;
  auto refused = w.sync("nobody", "nobody@example.com");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no tokens for nobody");
  EXPECT_EQ(w.held("nobody").last_error, "no tokens for nobody");
}
