// The computer's calendars as the assistant and the pages get them: the platform texts
// read strictly and turned into events (given texts), the five commands and the change
// event through `korvelithctl` on a home of the test's own with fixture folders, and the
// assistant's local calendar source inside the real core.

#include "korvelith_lib/meetings/calendar.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korvelith_agent/agent/tool_context.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_lib/assistant/assistant.hpp"
#include "korvelith_lib/assistant/host.hpp"
#include "korvelith_lib/assistant/lifecycle.hpp"
#include "korvelith_lib/core/core.hpp"
#include "korvelith_lib/core/event_names.hpp"
#include "korvelith_testing/ctl_session.hpp"
#include "korvelith_testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
namespace meetings = korvelith_lib::meetings;
namespace gcal = korvelith_agent::tools::google::calendar;
namespace rt = korvelith_core::rt;
using namespace std::chrono_literals;
using korvelith_testing::CtlSession;
using korvelith_testing::ScopedEnv;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;
using Json = nlohmann::json;

// A record as the platform layer writes it, with `extra` keys added or replaced.
std::string record(const Json& extra = Json::object()) {
  Json r = {{"id", "ev-1"},         {"external_id", "uid-1"}, {"calendar_id", "/cals/work"},
            {"calendar_title", "Work"}, {"title", "Standup"},   {"location", nullptr},
            {"notes", nullptr},      {"url", nullptr},         {"start_ms", 1741080600000},
            {"end_ms", 1741082400000}, {"occurrence_ms", 1741080600000}, {"all_day", false},
            {"status", "confirmed"},
            {"attendees", Json::array({{{"name", "Ann"}, {"email", "ann@example.com"}, {"status", "accepted"},
                                        {"is_current_user", true}}})},
            {"organizer", {{"name", "Carol"}, {"email", "carol@example.com"}, {"is_current_user", false}}}};
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    if (it.value().is_string() && it.value() == "<absent>") r.erase(it.key());
    else r[it.key()] = it.value();
  }
  return r.dump();
}

gcal::Event one(const std::string& text) {
  auto read = meetings::parse_events("[" + text + "]");
  EXPECT_TRUE(read) << read.error();
  if (!read || read->size() != 1) return {};
  return meetings::to_event(std::move(read->front()));
}

TEST(MacCalendarRecords, EventFieldsIdsAndTimes) {
  gcal::Event e = one(record());
  EXPECT_EQ(e.id, "ev-1@1741080600000");
  EXPECT_EQ(e.calendar_id, "/cals/work");
  EXPECT_EQ(e.status, "confirmed");
  EXPECT_EQ(e.summary, "Standup");
  EXPECT_EQ(e.ical_uid, "uid-1");
  EXPECT_EQ(e.location, std::nullopt);
  // Whole seconds carry no fraction; the offset is written out, never "Z".
  EXPECT_EQ(e.start->date_time, "2025-03-04T09:30:00+00:00");
  EXPECT_EQ(e.end->date_time, "2025-03-04T10:00:00+00:00");
  EXPECT_EQ(e.start->date, std::nullopt);
  EXPECT_EQ(e.start->time_zone, std::nullopt);
  ASSERT_EQ(e.attendees.size(), 1u);
  EXPECT_EQ(e.attendees[0], (gcal::Attendee{"ann@example.com", "Ann", "accepted", std::nullopt, std::nullopt, true}));
  EXPECT_EQ(e.organizer, (gcal::Organizer{"carol@example.com", "Carol", false}));
  EXPECT_TRUE(e.recurrence.empty());
  EXPECT_FALSE(e.all_day);

  EXPECT_EQ(one(record({{"start_ms", 1741080600250}})).start->date_time, "2025-03-04T09:30:00.250+00:00");
  EXPECT_EQ(one(record({{"calendar_id", "<absent>"}})).calendar_id, "");
  EXPECT_EQ(one(record({{"organizer", nullptr}})).organizer, std::nullopt);
  // Beyond the dates the agent can hold: the epoch.
  EXPECT_EQ(one(record({{"start_ms", INT64_MAX}})).start->date_time, "1970-01-01T00:00:00+00:00");

  // Three occurrences of a weekly event: one id before "@", the occurrence after it.
  std::vector<std::string> ids;
  for (std::int64_t week = 0; week < 3; ++week) {
    const std::int64_t at = 1741080600000 + week * 7 * 86400000;
    ids.push_back(one(record({{"occurrence_ms", at}, {"start_ms", at}})).id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"ev-1@1741080600000", "ev-1@1741685400000", "ev-1@1742290200000"}));

  EXPECT_EQ(one(record({{"id", nullptr}, {"external_id", "<absent>"}})).id, "event@1741080600000");
  // The UID may hold "@" itself: it stays whole, and the occurrence follows the last "@".
  gcal::Event at = one(record({{"id", nullptr}, {"external_id", "meet@example.com"}}));
  EXPECT_EQ(at.ical_uid, "meet@example.com");
  EXPECT_EQ(at.id, "meet@example.com@1741080600000");
}

TEST(MacCalendarRecords, AllDayDatesInTheLocalZone) {
  ScopedEnv tz("TZ", "Europe/Berlin");
  ::tzset();
  // Local midnight of 4 March 2025 in Berlin (UTC+1).
  const std::int64_t start = 1741042800000;
  const struct {
    std::int64_t end_ms;
    const char* end;
  } cases[] = {
      {start + 86400000, "2025-03-05"},         // local midnight of 5 March
      {start + 86400000 - 1000, "2025-03-05"},  // 23:59:59 on 4 March
      {start, "2025-03-05"},                    // an end not after the start: one day
      {start - 3600000, "2025-03-05"},
      {start + 2 * 86400000, "2025-03-06"},
  };
  for (const auto& c : cases) {
    gcal::Event e = one(record({{"all_day", true}, {"start_ms", start}, {"end_ms", c.end_ms}}));
    EXPECT_EQ(e.start->date, "2025-03-04") << c.end_ms;
    EXPECT_EQ(e.end->date, c.end) << c.end_ms;
    EXPECT_EQ(e.start->date_time, std::nullopt);
    EXPECT_TRUE(e.all_day);
  }
  ::unsetenv("TZ");
  ::tzset();
}

TEST(MacCalendarRecords, AFaultAnywhereRefusesTheWholeText) {
  const std::string good = record();
  const struct {
    std::string text;
    const char* fault;
  } refused[] = {
      {"[" + good + "," + record({{"start_ms", 1741080600000.5}}) + "]", "start_ms"},
      {"[" + good + R"(,{"start_ms":1,"start_ms":2,"end_ms":3,"occurrence_ms":1,"all_day":false,"attendees":[]}])",
       "duplicate field `start_ms`"},
      {"[" + record({{"attendees", Json::array({{{"name", "Ann"}}})}}) + "]", "is_current_user"},
      {"[" + record({{"all_day", "<absent>"}}) + "]", "all_day"},
      {"[" + record({{"attendees", nullptr}}) + "]", "attendees"},
      {"[" + record({{"title", 5}}) + "]", "title"},
      {"[" + record({{"end_ms", 9223372036854775808ull}}) + "]", "end_ms"},
      {"[" + good + "] trailing", ""},
      {good, "sequence"},
  };
  for (const auto& r : refused) {
    auto got = meetings::parse_events(r.text);
    ASSERT_FALSE(got) << r.text;
    EXPECT_NE(got.error().find(r.fault), std::string::npos) << got.error();
  }
  // Unknown keys are passed over; an organizer has no status.
  auto fine = meetings::parse_events("[" + record({{"color", "#fff"}, {"organizer", {{"is_current_user", true}}}}) + "]");
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ(fine->front().organizer->status, std::nullopt);
}

TEST(MacCalendarRecords, CalendarsAndStatusWords) {
  auto raw = meetings::parse_calendars(R"([{"id":"/a","title":"Work","color":"#112233","source_title":"cals",
    "allows_modifications":false},{"title":"no id"},{"id":"/b","title":null}])");
  ASSERT_TRUE(raw) << raw.error();
  auto cals = meetings::to_calendars(std::move(*raw));
  ASSERT_EQ(cals.size(), 2u);
  EXPECT_EQ(cals[0].id, "/a");
  EXPECT_EQ(cals[0].summary, "Work");
  EXPECT_EQ(cals[0].background_color, "#112233");
  EXPECT_EQ(cals[1].summary, "");
  EXPECT_FALSE(meetings::parse_calendars(R"([{"id":1}])"));

  const std::pair<std::int32_t, const char*> words[] = {{0, "granted"},        {1, "denied"},     {2, "restricted"},
                                                        {3, "not_determined"}, {4, "write_only"}, {7, "denied"},
                                                        {-1, "denied"}};
  for (const auto& [code, word] : words) EXPECT_EQ(meetings::status_word(code), word) << code;
}

// ---- Through korvelithctl ----------------------------------------------------------------------

// A weekly meeting from Monday 2 March 2026, 09:00 UTC, three times.
std::string weekly_ics() {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nX-WR-CALNAME:Work\r\n"
         "BEGIN:VEVENT\r\nUID:weekly@example.com\r\nDTSTART:20260302T090000Z\r\nDTEND:20260302T093000Z\r\n"
         "RRULE:FREQ=WEEKLY;COUNT=3\r\nSUMMARY:Weekly\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}
constexpr std::int64_t kMonday = 1772409600000;  // 2026-03-02T00:00:00Z
constexpr std::int64_t kWeek = 7 * 86400000LL;

Json window(std::int64_t from, std::int64_t to) { return {{"fromMs", from}, {"toMs", to}}; }

std::vector<std::string> ids(const Json& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.at("id"));
  return out;
}

// A session on `home` whose calendars are those of `folder`.
std::vector<std::string> calendar_env(const TempDir& home, const fs::path& folder) {
  auto env = CtlSession::home_env(home.path());
  env.push_back("KORVELITH_LOCAL_CALENDARS=" + folder.string());
  return env;
}

TEST(MacCalendarCommands, AccessListsAndWindowsAsAPageSeesThem) {
  TempDir home;
  const fs::path folder = home / "cals";
  auto env = calendar_env(home, folder);

  {
    CtlSession ctl(env);
    EXPECT_EQ(ctl.ok("macos_calendar_status"), "not_determined");
    // An empty window needs no access and reads nothing.
    EXPECT_EQ(ctl.ok("macos_calendar_events", window(kMonday, kMonday)), Json::array());
    EXPECT_EQ(ctl.ok("macos_calendar_events", window(kMonday + 1, kMonday)), Json::array());
    const std::string denied =
        "Calendar access isn't granted to Korvelith (add iCalendar files under " + folder.string() + ")";
    EXPECT_EQ(ctl.err("macos_calendar_events", window(kMonday, kMonday + kWeek)), denied);
    EXPECT_EQ(ctl.err("macos_calendar_calendars"), denied);
    EXPECT_NE(ctl.err("macos_calendar_events", {{"fromMs", 1.5}, {"toMs", 2}}).find("fromMs"), std::string::npos);

    EXPECT_EQ(ctl.ok("macos_calendar_request_access"), true);
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(ctl.ok("macos_calendar_status"), "granted");
    EXPECT_EQ(ctl.ok("macos_calendar_events", window(kMonday, kMonday + kWeek)), Json::array());
    EXPECT_EQ(ctl.end(), 0);
  }

  write_file(folder / "work.ics", weekly_ics());
  CtlSession ctl(env);
  const Json cals = ctl.ok("macos_calendar_calendars");
  ASSERT_EQ(cals.size(), 1u);
  EXPECT_EQ(cals[0]["summary"], "Work");
  const std::string cal_id = cals[0]["id"];

  const Json week = ctl.ok("macos_calendar_events", window(kMonday, kMonday + kWeek));
  ASSERT_EQ(week.size(), 1u) << week;
  EXPECT_EQ(week[0]["summary"], "Weekly");
  EXPECT_EQ(week[0]["calendar_id"], cal_id);
  EXPECT_EQ(week[0]["ical_uid"], "weekly@example.com");
  EXPECT_EQ(week[0]["start"], Json({{"date_time", "2026-03-02T09:00:00+00:00"}, {"date", nullptr}, {"time_zone", nullptr}}));

  const Json three = ctl.ok("macos_calendar_events", window(kMonday, kMonday + 3 * kWeek));
  ASSERT_EQ(three.size(), 3u) << three;
  const std::int64_t first = kMonday + 9 * 3600000;
  for (int i = 0; i < 3; ++i) {
    const std::string id = three[i]["id"];
    const auto cut = id.rfind('@');
    EXPECT_EQ(id.substr(0, cut), ids(three)[0].substr(0, ids(three)[0].rfind('@')));
    EXPECT_EQ(id.substr(cut + 1), std::to_string(first + i * kWeek));
  }
  // The pages find an occurrence again from a day either side of the number in its id.
  const Json again = ctl.ok("macos_calendar_events", window(first + kWeek - 86400000, first + kWeek + 86400000));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["id"], three[1]["id"]);
  EXPECT_EQ(ctl.end(), 0);
}

// ---- The assistant's local calendar -------------------------------------------------------------

TEST(MacCalendarSource, TheHostHandsItOutOnlyWhileTheFoldersCanBeRead) {
  TempDir dir;
  const fs::path folder = dir / "cals";
  ScopedEnv home_env("HOME", (dir / "home").string());
  ScopedEnv data_env("XDG_DATA_HOME", (dir / "home/.local/share").string());
  ScopedEnv state_env(korvelith_lib::assistant::kStateDirSetting, (dir / "state").string());
  ScopedEnv folders("KORVELITH_LOCAL_CALENDARS", folder.string());
  fs::create_directories(dir / "home");
  auto core = std::make_unique<korvelith_lib::Core>();
  auto state = core->app().state<korvelith_lib::assistant::AssistantState>();
  ASSERT_NE(state, nullptr);
  auto host = state->make_host(core->app(), dir / "state", nullptr);
  auto status = [&] {
    auto word = core->call_blocking("macos_calendar_status", korvelith_lib::ipc::Json::object());
    return word ? word->get<std::string>() : word.error();
  };
  EXPECT_EQ(status(), "not_determined");
  EXPECT_EQ(host->local_calendar(), nullptr);

  // The host reads the access as last seen off the runtime's threads, never the disk itself:
  // the new folder counts once something has looked again.
  write_file(folder / "work.ics", weekly_ics());
  EXPECT_EQ(host->local_calendar(), nullptr);
  EXPECT_EQ(status(), "granted");
  auto source = host->local_calendar();
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->label(), "This computer");
  const korvelith_agent::clock::Instant from{std::chrono::milliseconds(kMonday)};
  // A fraction of a millisecond is dropped, as the command's whole milliseconds are.
  auto read = source->events(from + 300us, from + std::chrono::milliseconds(3 * kWeek) + 999us);
  auto got = rt::block_on(std::move(read));
  ASSERT_TRUE(got) << got.error();
  auto command = core->call_blocking("macos_calendar_events",
                                     korvelith_lib::ipc::Json{{"fromMs", kMonday}, {"toMs", kMonday + 3 * kWeek}});
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(gcal::to_json(std::span<const gcal::Event>(*got)).dump(), command->dump());
  EXPECT_EQ(got->size(), 3u);
  auto empty = rt::block_on(source->events(from, from));
  EXPECT_EQ(empty, (std::vector<gcal::Event>{}));

  // Opened, the assistant's run context holds the source, the owner's switch permitting.
  auto opened = rt::block_on(korvelith_lib::assistant::open(core->app()));
  ASSERT_TRUE(opened) << opened.error();
  auto agent = state->agent();
  ASSERT_NE(agent, nullptr);
  korvelith_agent::agent::ToolContextSpec read_it;
  read_it.local_calendar = korvelith_agent::agent::LocalCalendar::Read;
  auto ctx = korvelith_agent::agent::tool_context(*agent, read_it);
  ASSERT_NE(ctx.local_calendar, nullptr);
  auto through = rt::block_on(ctx.local_calendar->calendars());
  ASSERT_TRUE(through) << through.error();
  EXPECT_EQ(through->size(), 1u);

  fs::remove_all(folder);
  EXPECT_NE(status(), "granted");
  EXPECT_EQ(host->local_calendar(), nullptr);
  EXPECT_EQ(korvelith_agent::agent::tool_context(*agent, read_it).local_calendar, nullptr);
  core->shutdown();
}

// ---- The change event -----------------------------------------------------------------------------

bool is_change(const Json& line) { return line.contains("event") && line["event"] == "calendar:mac-changed"; }

TEST(MacCalendarWatch, OneEventABurstAboutHalfASecondAfterItsFirstChange) {
  TempDir home;
  const fs::path folder = home / "cals";
  fs::create_directories(folder);
  auto env = calendar_env(home, folder);
  CtlSession ctl(env);
  // The watch is in place once a command has been answered: setup runs before the first.
  EXPECT_EQ(ctl.ok("macos_calendar_status"), "granted");

  const auto first = std::chrono::steady_clock::now();
  // Ten writes spread over about 80 ms. A loaded machine may stretch them; one event still
  // stands for them all while the last comes well inside the first's 500 ms.
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_until(first + i * 8ms);
    write_file(folder / ("e" + std::to_string(i) + ".ics"), weekly_ics());
  }
  ASSERT_LT(std::chrono::steady_clock::now() - first, 400ms);
  Json change = ctl.next(is_change, 10s);
  const auto after = std::chrono::steady_clock::now() - first;
  ASSERT_FALSE(change.is_null());
  EXPECT_EQ(change["payload"], nullptr);
  EXPECT_GE(after, 500ms);
  EXPECT_LT(after, 3s);  // generous: does not wait for the burst to end or for another change
  EXPECT_TRUE(ctl.next(is_change, 1500ms).is_null()) << "a second event for one burst";

  // Two changes 600 ms apart: two events.
  const auto second = std::chrono::steady_clock::now();
  write_file(folder / "a.ics", weekly_ics());
  ASSERT_FALSE(ctl.next(is_change, 10s).is_null());
  std::this_thread::sleep_until(second + 600ms);
  write_file(folder / "b.ics", weekly_ics());
  ASSERT_FALSE(ctl.next(is_change, 10s).is_null());
  EXPECT_TRUE(ctl.next(is_change, 1500ms).is_null());
  EXPECT_EQ(ctl.end(), 0);
}

TEST(MacCalendarWatch, AFolderMadeByTheRequestIsWatchedToo) {
  TempDir home;
  const fs::path folder = home / "later";
  auto env = calendar_env(home, folder);
  CtlSession ctl(env);
  EXPECT_EQ(ctl.ok("macos_calendar_request_access"), true);
  write_file(folder / "work.ics", weekly_ics());
  ASSERT_FALSE(ctl.next(is_change, 10s).is_null());
  EXPECT_EQ(ctl.end(), 0);
}

// The whole check in a fresh process, where the write-once slot is still empty whatever
// ran before in this one. Returns the first failure, or "" when all held.
std::string first_emitter_and_timer_failure() {
  TempDir dir;
  fs::create_directories(dir / "cals");
  ScopedEnv folders("KORVELITH_LOCAL_CALENDARS", (dir / "cals").string());
  korvelith_lib::AppState first, second;
  std::mutex mutex;
  std::vector<std::string> seen;
  auto count = [&](korvelith_lib::AppState& app, std::string who) {
    app.events().subscribe([&, who](const korvelith_lib::Event& e) {
      if (e.name != korvelith_lib::event_names::kCalendarMacChanged) return;
      std::lock_guard lock(mutex);
      seen.push_back(who);
    });
  };
  count(first, "first");
  count(second, "second");
  auto events = [&] {
    std::lock_guard lock(mutex);
    return seen;
  };
  auto joined = [&] {
    std::string all;
    for (const auto& who : events()) all += who + " ";
    return "[" + all + "]";
  };
  meetings::start_calendar_watch(first);
  meetings::start_calendar_watch(second);

  meetings::on_calendar_changed();
  if (!korvelith_testing::eventually([&] { return !events().empty(); })) return "no event from the first change";
  if (events() != std::vector<std::string>{"first"}) return "the first emitter was not kept: " + joined();
  if (meetings::CHANGE_PENDING.load()) return "flag left set after the first timer";

  testing::internal::CaptureStderr();
  meetings::fail_timer_starts_for_testing(1);
  meetings::on_calendar_changed();
  const std::string log = testing::internal::GetCapturedStderr();
  if (log.find("[meetings] calendar change timer not started: ") == std::string::npos)
    return "no log line for the failed timer: " + log;
  if (meetings::CHANGE_PENDING.load()) return "flag left set after a timer that could not start";

  meetings::on_calendar_changed();
  if (!korvelith_testing::eventually([&] { return events().size() == 2; }))
    return "the change after a failed timer was lost: " + joined();
  if (events() != std::vector<std::string>{"first", "first"}) return "wrong emitter: " + joined();

  // Once its app has shut down, the kept emitter reaches nothing (and nothing freed): wait
  // until the timer has come back from the emitter, then look.
  first.shutdown();
  const int emitted = meetings::timer_emits_for_testing();
  meetings::on_calendar_changed();
  if (!korvelith_testing::eventually([&] { return meetings::timer_emits_for_testing() > emitted; }))
    return "the timer after shut-down never finished";
  if (events().size() != 2u) return "a shut-down app still got the event: " + joined();

  // Exits with a timer asleep: the slot it will call must outlive the exit-time destructors.
  meetings::on_calendar_changed();
  return "";
}

TEST(MacCalendarWatch, TheFirstEmitterStaysAndATimerThatCannotStartLosesNoLaterChange) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string failure = first_emitter_and_timer_failure();
        if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
        std::exit(failure.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
