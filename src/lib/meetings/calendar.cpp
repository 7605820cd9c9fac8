/*
 * Reads calendars and events as JSON text from the native layer and turns them into the gcal types
 * that the commands and MacCalendar return. Each read runs off the runtime threads in three steps:
 * fetch the text, decode it into records, convert the records. No text at all is reported as
 * missing access, while text that does not decode gives the decoder's own message. The last access
 * status seen sits in one atomic, so it can be looked up without asking the native layer again.
 */
#include "korvelith_lib/meetings/calendar.hpp"

#include "korvelith_core/decode.hpp"
#include "korvelith_core/utf8.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"
#include "korvelith_lib/meetings/meetings.hpp"
#include "korvelith_lib/recording/permissions.hpp"
#include "korvelith_native/calendar.hpp"
#include "korvelith_native/meetings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>

namespace korvelith_core::decode {
// These tables tie JSON keys to members. The key strings have to match the text the native layer
// produces; the C++ members can be renamed without touching it.
template <>
struct Record<korvelith_lib::meetings::MacParticipant> {
  using P = korvelith_lib::meetings::MacParticipant;
  static constexpr std::string_view expecting = "struct MacParticipant";
  static constexpr bool objects_only = true;
  static constexpr auto fields = std::tuple{field("name", &P::name), field("email", &P::email),
                                            field("status", &P::status),
                                            required("is_current_user", &P::is_current_user)};
};
// The times are milliseconds since 1970. occurrence_ms is no time of its own in the result:
// to_event uses it to build the event's id.
template <>
struct Record<korvelith_lib::meetings::MacCalendarEvent> {
  using E = korvelith_lib::meetings::MacCalendarEvent;
  static constexpr std::string_view expecting = "struct MacCalendarEvent";
  static constexpr bool objects_only = true;
  static constexpr auto fields = std::tuple{
      field("id", &E::id),
      field("external_id", &E::external_id),
      field("calendar_id", &E::calendar_id),
      field("calendar_title", &E::calendar_title),
      field("title", &E::title),
      field("location", &E::location),
      field("notes", &E::notes),
      field("url", &E::url),
      required("start_ms", &E::start_ms),
      required("end_ms", &E::end_ms),
      required("occurrence_ms", &E::occurrence_ms),
      required("all_day", &E::all_day),
      field("status", &E::status),
      required("attendees", &E::attendees),
      field("organizer", &E::organizer)};
};
template <>
struct Record<korvelith_lib::meetings::RawCal> {
  using C = korvelith_lib::meetings::RawCal;
  static constexpr std::string_view expecting = "struct RawCal";
  static constexpr bool objects_only = true;
  static constexpr auto fields =
      std::tuple{field("id", &C::id), field("title", &C::title), field("color", &C::color)};
};
}  // namespace korvelith_core::decode

namespace korvelith_lib::meetings {

namespace rt = korvelith_core::rt;
namespace clock = korvelith_agent::clock;
using namespace std::chrono;

namespace {

using Millis = sys_time<milliseconds>;

// The agent's dates, in whole milliseconds: outside them an instant has no date the
// agent could read back.
constexpr std::int64_t kFirstMs = ceil<milliseconds>(clock::kStartOfTime).time_since_epoch().count();
// The first bound is rounded up and this one down, so both stay inside the agent's range even when
// its ends fall between two milliseconds.
constexpr std::int64_t kLastMs = floor<milliseconds>(clock::kEndOfTime).time_since_epoch().count();

// An instant out of range becomes the start of 1970, not the nearest bound: kLastMs + 1 gives
// 1970-01-01.
Millis instant_of(std::int64_t ms) {
  if (ms < kFirstMs || ms > kLastMs) ms = 0;
  return Millis(milliseconds(ms));
}

// Writes an ISO date and time with a fixed zero offset, and a fraction only when there is one:
// 1700000000123 gives 2023-11-14T22:13:20.123+00:00, and 1700000000000 ends in :20+00:00.
std::string utc_text(std::int64_t ms) {
  const Millis at = instant_of(ms);
  // Rounding down keeps the time of day from going negative before 1970: -1 ms becomes
  // 1969-12-31T23:59:59.999.
  const auto day = floor<days>(at);
  const year_month_day date(day);
  const hh_mm_ss<milliseconds> time(at - day);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 time.hours().count(), time.minutes().count(), time.seconds().count());
  if (const auto fraction = time.subseconds().count(); fraction != 0) text += fmt::format(".{:03}", fraction);
  return text + "+00:00";
}

// Shifts the instant by the zone's offset at that very instant, then cuts to the day. The result
// is a local calendar date held in a sys_days, not a moment in UTC: 23:00 UTC at an offset of two
// hours falls on the next day.
sys_days local_day(std::int64_t ms, const clock::Zone& zone) {
  const clock::Instant at(instant_of(ms));
  return floor<days>(at + zone.offset_at(at));
}

std::string date_text(sys_days day) {
  const year_month_day date(day);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

gcal::Attendee attendee(MacParticipant p) {
  gcal::Attendee a;
  a.email = std::move(p.email);
  a.display_name = std::move(p.name);
  a.response_status = std::move(p.status);
  a.self_ = p.is_current_user;
  return a;
}

}  // namespace

// Gives either the whole list or the decoder's error text, never a partial list.
std::expected<std::vector<MacCalendarEvent>, std::string> parse_events(std::string_view text) {
  auto events = korvelith_core::decode::from_bytes<std::vector<MacCalendarEvent>>(text);
  if (!events) return std::unexpected(events.error().text());
  return std::move(*events);
}

std::expected<std::vector<RawCal>, std::string> parse_calendars(std::string_view text) {
  auto calendars = korvelith_core::decode::from_bytes<std::vector<RawCal>>(text);
  if (!calendars) return std::unexpected(calendars.error().text());
  return std::move(*calendars);
}

// Takes the event by value and moves its strings out, so the order of the steps matters where a
// member is read more than once.
gcal::Event to_event(MacCalendarEvent e, const clock::Zone& zone) {
  gcal::Event out;
  // One arm of the conditional is a fresh string, so base is a copy kept alive by the reference,
  // not a view of the record. The occurrence time is added so that repeats sharing an id stay
  // apart: id "a" at 1000 gives "a@1000".
  const std::string& base = e.id ? *e.id : e.external_id ? *e.external_id : std::string("event");
  out.id = base + "@" + std::to_string(e.occurrence_ms);
  out.calendar_id = e.calendar_id.value_or("");
  out.status = std::move(e.status);
  out.summary = std::move(e.title);
  out.description = std::move(e.notes);
  out.location = std::move(e.location);
  gcal::EventTime start, end;
  // All-day events carry plain dates in the given zone; timed ones carry UTC text, so the zone
  // plays no part in them.
  if (e.all_day) {
    const sys_days first = local_day(e.start_ms, zone);
    // The stored end is the instant the last day ends (midnight after it, or a moment
    // before); an end not after the start still gives the one day.
    const std::int64_t last_ms =
        std::max(e.start_ms, e.end_ms == std::numeric_limits<std::int64_t>::min() ? e.end_ms : e.end_ms - 1);
    // In a UTC zone, a start of 10 March 00:00 and an end of 12 March 00:00 make last_ms the final
    // millisecond of 11 March. The dates written are then 10 March and 12 March, the end being the
    // day after the last one. The check for the smallest integer above keeps the subtraction from
    // overflowing.
    start.date = date_text(first);
    end.date = date_text(local_day(last_ms, zone) + days(1));
  } else {
    start.date_time = utc_text(e.start_ms);
    end.date_time = utc_text(e.end_ms);
  }
  out.start = std::move(start);
  out.end = std::move(end);
  out.attendees.reserve(e.attendees.size());
  for (auto& p : e.attendees) out.attendees.push_back(attendee(std::move(p)));
  if (e.organizer) {
    gcal::Organizer o;
    o.email = std::move(e.organizer->email);
    o.display_name = std::move(e.organizer->name);
    o.self_ = e.organizer->is_current_user;
    out.organizer = std::move(o);
  }
  // external_id may only be moved from here on, because the id at the top can be built from it.
  out.ical_uid = std::move(e.external_id);
  out.url = std::move(e.url);
  out.all_day = e.all_day;
  return out;
}

std::vector<gcal::Calendar> to_calendars(std::vector<RawCal> calendars) {
  std::vector<gcal::Calendar> out;
  for (auto& c : calendars) {
    // A calendar without an id is left out; one without a title is kept with an empty summary.
    if (!c.id) continue;
    gcal::Calendar cal;
    cal.id = std::move(*c.id);
    cal.summary = c.title.value_or("");
    cal.background_color = std::move(c.color);
    out.push_back(std::move(cal));
  }
  return out;
}

// A code that is not listed reads as "denied", so an unfamiliar status is never taken for access.
std::string_view status_word(std::int32_t code) {
  switch (code) {
    case korvelith_native::meetings::kGranted: return "granted";
    case korvelith_native::meetings::kRestricted: return "restricted";
    case korvelith_native::meetings::kNotDetermined: return "not_determined";
    case korvelith_native::meetings::kWriteOnly: return "write_only";
    default: return "denied";
  }
}

// Names the first configured folder, or the environment variable when none is set. The path goes
// through the lossy conversion because a file name need not be valid UTF-8.
std::string access_text() {
  const auto settings = korvelith_native::calendar::Settings::from_environment();
  const std::string where = settings.folders.empty()
                                ? std::string("a folder named in KORVELITH_LOCAL_CALENDARS")
                                : korvelith_core::utf8::lossy(settings.folders.front().string());
  return "Calendar access isn't granted to Korvelith (add iCalendar files under " + where + ")";
}

// An empty or reversed range succeeds with no events, without asking the native layer, so it gives
// no access error even when access is missing.
rt::Task<std::expected<std::vector<gcal::Event>, std::string>> read_events(std::int64_t from_ms,
                                                                           std::int64_t to_ms) {
  if (from_ms >= to_ms) co_return std::vector<gcal::Event>{};
  auto job = rt::off_runtime_expected([from_ms, to_ms]() -> std::expected<std::vector<gcal::Event>, std::string> {
    // The native call takes seconds as doubles, so 1500 ms is passed as 1.5.
    auto text = ffi::take(korvelith_native::meetings::calendar_events_json(static_cast<double>(from_ms) / 1000.0,
                                                                          static_cast<double>(to_ms) / 1000.0));
    if (!text) return std::unexpected(access_text());
    auto records = parse_events(*text);
    if (!records) return std::unexpected(std::move(records.error()));
    std::vector<gcal::Event> events;
    events.reserve(records->size());
    // The zone is left to the default that to_event declares, and it decides the dates of all-day
    // events.
    for (auto& r : *records) events.push_back(to_event(std::move(r)));
    return events;
  });
  co_return co_await std::move(job);
}

rt::Task<std::expected<std::vector<gcal::Calendar>, std::string>> read_calendars() {
  auto job = rt::off_runtime_expected([]() -> std::expected<std::vector<gcal::Calendar>, std::string> {
    auto text = ffi::take(korvelith_native::meetings::calendar_calendars_json());
    if (!text) return std::unexpected(access_text());
    auto records = parse_calendars(*text);
    if (!records) return std::unexpected(std::move(records.error()));
    return to_calendars(std::move(*records));
  });
  co_return co_await std::move(job);
}

rt::Task<std::expected<std::vector<gcal::Calendar>, std::string>> MacCalendar::calendars() const {
  return read_calendars();
}

rt::Task<std::expected<std::vector<gcal::Event>, std::string>> MacCalendar::events(clock::Instant start,
                                                                                  clock::Instant end) const {
  // Whole seconds and the whole milliseconds after them: a finer part is dropped, toward
  // the past before 1970 too.
  const auto to_ms = [](clock::Instant at) { return floor<milliseconds>(at).time_since_epoch().count(); };
  // Two instants inside the same millisecond come out equal here, and read_events then answers
  // with an empty list.
  return read_events(to_ms(start), to_ms(end));
}

namespace {
// Stays -1 until the first refresh, so a reader can tell "not asked yet" from a stored status.
std::atomic<std::int32_t> known_status{-1};
}  // namespace

std::int32_t known_calendar_status() { return known_status.load(); }

// Asks the native layer and stores the answer. This can be slow, so the command handlers below run
// it off the runtime threads; known_calendar_status only loads the stored value.
std::int32_t refresh_calendar_status() {
  const std::int32_t status = korvelith_native::meetings::calendar_status();
  known_status.store(status);
  return status;
}

void install_calendar_commands(ipc::Dispatcher& dispatcher, AppState&) {
  using Json = korvelith_core::json::OrderedJson;
  // The status looks at the folders, which may sit on a slow mount: the blocking pool. It
  // always answers; a job that could not run counts as no access.
  dispatcher.handle("macos_calendar_status", [](ipc::Call&) -> rt::Task<std::string> {
    auto job = rt::off_runtime<std::int32_t>(refresh_calendar_status);
    auto code = co_await std::move(job);
    co_return std::string(status_word(code.value_or(korvelith_native::meetings::kDenied)));
  });
  dispatcher.handle("macos_calendar_request_access", [](ipc::Call&) -> rt::Task<std::expected<bool, std::string>> {
    auto job = rt::off_runtime<bool>([] {
      const bool granted = korvelith_native::meetings::calendar_request_blocking();
      // The request may have changed the access, so the stored status is renewed before the caller
      // hears the result.
      refresh_calendar_status();
      return granted;
    });
    co_return co_await std::move(job);
  });
  // Making and opening the folder waits on the file system and the desktop.
  dispatcher.handle("macos_calendar_open_settings", [](ipc::Call&) -> rt::Task<std::expected<void, std::string>> {
    auto job = rt::off_runtime_expected([] { return recording::open_privacy_pane("Privacy_Calendars"); });
    co_return co_await std::move(job);
  });
  dispatcher.handle("macos_calendar_calendars", [](ipc::Call&) -> rt::Task<std::expected<Json, std::string>> {
    auto read = read_calendars();
    auto calendars = co_await std::move(read);
    if (!calendars) co_return std::unexpected(std::move(calendars.error()));
    co_return gcal::to_json(std::span<const gcal::Calendar>(*calendars));
  });
  // Both bounds are milliseconds since 1970, passed on to read_events unchanged.
  dispatcher.handle(
      "macos_calendar_events",
      [](ipc::Call&, std::int64_t from_ms, std::int64_t to_ms) -> rt::Task<std::expected<Json, std::string>> {
        auto read = read_events(from_ms, to_ms);
        auto events = co_await std::move(read);
        if (!events) co_return std::unexpected(std::move(events.error()));
        co_return gcal::to_json(std::span<const gcal::Event>(*events));
      },
      ipc::arg<std::int64_t>("fromMs"), ipc::arg<std::int64_t>("toMs"));
}

}  // namespace korvelith_lib::meetings
