// The events of a local calendar as occurrences: each VEVENT's repetition rules, extra
// dates and exceptions expanded inside the window, and moved or changed occurrences
// (RECURRENCE-ID) put in place of the ones they replace.
//
// Rules are expanded on wall-clock times, so that a weekly 10:00 meeting stays at 10:00
// across a change of the clock; each occurrence is then placed in its zone: a TZID of the
// system's time-zone database, else the file's own VTIMEZONE of that name; UTC for a "Z"
// value; the machine's zone for a floating time and for a date.

#include "calendar_store.hpp"

#include <korvelith_core/log.hpp>
#include <korvelith_core/utf8.hpp>

#include <libical/ical.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <tuple>

namespace korvelith_native::calendar::detail {

namespace {

using namespace std::chrono;
using korvelith_core::tz::Zone;

// A rule is stepped at most this often per read: enough for a minutely rule over a
// week's window, and a bound on what a hostile rule can cost.
constexpr int kMaxSteps = 100'000;
// A nominal day, used only for the search margin in Series::expand. Real all-day ends come from
// the zone, as a day with a clock change has 23 or 25 hours.
constexpr std::int64_t kDayMs = 86'400'000;

// The nanosecond instants of the zone code cover 1678 to 2262; dates outside are left out.
constexpr int kFirstYear = 1680;
// Checked on each value in wall_seconds and again in occurrence_span, where adding the length can
// pass the end of the range.
constexpr int kLastYear = 2260;

// Where a value's wall-clock fields lie.
struct Place {
  // Floating is also the fallback for a TZID that neither the system nor the file knows, and the
  // place of every date.
  enum class Kind { Utc, Zoned, FileZone, Floating } kind = Kind::Floating;
  std::optional<Zone> zone;           // Zoned
  icaltimezone* file_zone = nullptr;  // FileZone: the file's VTIMEZONE
};

// With the pointer cleared, place alone says which clock the fields are on, and the fields can go
// to the rule iterator as plain wall-clock time.
struct Value {
  icaltimetype wall;  // fields only; the zone pointer is cleared
  Place place;
};

using Date = std::tuple<int, int, int>;

std::optional<std::string> text(const char* value) {
  if (value == nullptr) return std::nullopt;
  return korvelith_core::utf8::lossy(value);
}

// Reads the generic value and not a getter for each kind, so one function serves SUMMARY, LOCATION
// and DESCRIPTION. Only the first property of the kind counts.
std::optional<std::string> text_property(icalcomponent* c, icalproperty_kind kind) {
  icalproperty* p = icalcomponent_get_first_property(c, kind);
  icalvalue* v = p != nullptr ? icalproperty_get_value(p) : nullptr;
  return v != nullptr ? text(icalvalue_get_text(v)) : std::nullopt;
}

Place place_of(icalproperty* p, const icaltimetype& t, icalcomponent* vcal) {
  if (icaltime_is_utc(t)) return Place{Place::Kind::Utc};
  icalparameter* param = icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER);
  const char* id = param != nullptr ? icalparameter_get_tzid(param) : nullptr;
  // A date ignores its TZID: an all-day event covers the day as the machine's zone has it.
  if (id == nullptr || t.is_date) return Place{};
  if (auto zone = Zone::named(id)) return Place{Place::Kind::Zoned, zone};
  if (vcal != nullptr) {
    // The zone belongs to vcal, so a Place of this kind must not outlive the parsed file.
    if (icaltimezone* own = icalcomponent_get_timezone(vcal, id)) return Place{Place::Kind::FileZone, {}, own};
  }
  return Place{};
}

// None for a year outside the range or a day that does not exist, such as 30 February. A date
// ignores whatever its time fields hold. Second 60 carries over, so 10:59:60 counts as 11:00:00.
std::optional<local_seconds> wall_seconds(const icaltimetype& t) {
  if (t.year < kFirstYear || t.year > kLastYear) return std::nullopt;
  const year_month_day ymd{year(t.year), month(static_cast<unsigned>(t.month)), day(static_cast<unsigned>(t.day))};
  if (!ymd.ok()) return std::nullopt;
  auto s = local_days(ymd) + hours(t.is_date ? 0 : t.hour) + minutes(t.is_date ? 0 : t.minute) +
           seconds(t.is_date ? 0 : t.second);
  return s;
}

// floor rounds towards the past, so instants before 1970 are cut the same way as later ones.
std::int64_t ms_of(Zone::Resolved r) { return floor<milliseconds>(r.first).time_since_epoch().count(); }

// The instant of a wall-clock time in `zone`: the earlier of a repeated one; one the
// clock skips counts with the offset before the gap, so 02:30 becomes 03:30.
std::int64_t resolve_ms(const Zone& zone, local_seconds wall) {
  const auto r = zone.resolve(wall);
  if (r.kind != Zone::Resolved::Kind::Skipped) return ms_of(r);
  // One second before the gap's end the old offset still holds. With a change from +1 to +2 hours,
  // 02:30 less 1 hour is 01:30 UTC, which the new offset shows as 03:30.
  const auto before = zone.offset_at(r.first - seconds(1));
  return (wall.time_since_epoch() - before).count() * 1000;
}

// Turns wall-clock fields into an instant, or none when wall_seconds refuses them. Starts,
// exceptions and RECURRENCE-IDs all pass through here, which is what makes them comparable as
// plain numbers.
std::optional<std::int64_t> to_ms(const icaltimetype& t, const Place& place, const Zone& local) {
  auto wall = wall_seconds(t);
  if (!wall) return std::nullopt;
  if (t.is_date) return ms_of(local.resolve(*wall));  // a skipped midnight: the day starts after the gap
  switch (place.kind) {
    case Place::Kind::Utc:
      return wall->time_since_epoch().count() * 1000;
    case Place::Kind::Zoned:
      return resolve_ms(*place.zone, *wall);
    case Place::Kind::FileZone: {
      icaltimetype copy = t;
      copy.zone = nullptr;
      // The seconds are widened to 64 bits before the multiplication, so it cannot overflow a
      // narrower time_t.
      return static_cast<std::int64_t>(icaltime_as_timet_with_zone(copy, place.file_zone)) * 1000;
    }
    case Place::Kind::Floating:
      break;
  }
  return resolve_ms(local, *wall);
}

// The reverse of wall_seconds. It starts from the null time so that the fields not set here are
// zero.
icaltimetype fields(local_seconds wall, bool date) {
  const auto d = floor<days>(wall);
  const year_month_day ymd{d};
  // d was rounded down, so the remainder lies within one day for times before 1970 as well.
  const hh_mm_ss<seconds> hms{wall - d};
  icaltimetype t = icaltime_null_time();
  t.year = static_cast<int>(ymd.year());
  t.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  t.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  if (date) {
    t.is_date = 1;
  } else {
    t.hour = static_cast<int>(hms.hours().count());
    t.minute = static_cast<int>(hms.minutes().count());
    t.second = static_cast<int>(hms.seconds().count());
  }
  return t;
}

// The wall-clock time `ms` shows in `place`.
icaltimetype wall_at(std::int64_t ms, const Place& place, const Zone& local, bool date) {
  // Division cuts towards zero, so a negative remainder takes one second more: -1500 ms gives -1,
  // then -2, the second that contains it.
  const sys_seconds at(seconds(ms / 1000 - (ms % 1000 < 0 ? 1 : 0)));
  // Only libical can read a file's VTIMEZONE, so the conversion goes through it. A date is left to
  // the code below, as dates lie in the machine's zone.
  if (place.kind == Place::Kind::FileZone && !date) {
    icaltimetype t = icaltime_from_timet_with_zone(at.time_since_epoch().count(), 0, icaltimezone_get_utc_timezone());
    icaltimezone_convert_time(&t, icaltimezone_get_utc_timezone(), place.file_zone);
    t.zone = nullptr;
    return t;
  }
  // Stays zero for a UTC place, which none of the branches below touches.
  seconds offset{0};
  if (date || place.kind == Place::Kind::Floating) {
    offset = local.offset_at(at);
  } else if (place.kind == Place::Kind::Zoned) {
    offset = place.zone->offset_at(at);
  }
  return fields(local_seconds((at + offset).time_since_epoch()), date);
}

// None for a missing property or a null time, which is how libical hands back a value it does not
// have. The place is found from t, which still has its zone pointer; only the copy in v loses it.
std::optional<Value> read_value(icalproperty* p, icaltimetype t, icalcomponent* vcal) {
  if (p == nullptr || icaltime_is_null_time(t)) return std::nullopt;
  Value v{t, place_of(p, t, vcal)};
  v.wall.zone = nullptr;
  return v;
}

// The scheme is matched in any case of letters, and address is written only on success.
bool mailto(std::string_view value, std::string& address) {
  if (value.size() < 7 || korvelith_core::utf8::ascii_lower(value.substr(0, 7)) != "mailto:") return false;
  address = korvelith_core::utf8::lossy(value.substr(7));
  return true;
}

bool ascii_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && korvelith_core::utf8::ascii_lower(a) == korvelith_core::utf8::ascii_lower(b);
}

// Attendees are read with a status; the organizer is read without one, so its status stays unset.
Participant participant(icalproperty* p, const char* value, bool with_status, const Settings& settings) {
  Participant out;
  if (icalparameter* cn = icalproperty_get_first_parameter(p, ICAL_CN_PARAMETER)) out.name = text(icalparameter_get_cn(cn));
  std::string address;
  // An attendee named by another kind of URI gets no email, and so cannot be matched with the
  // owner below.
  if (value != nullptr && mailto(value, address)) out.email = std::move(address);
  if (with_status) {
    icalparameter* ps = icalproperty_get_first_parameter(p, ICAL_PARTSTAT_PARAMETER);
    // Without PARTSTAT an attendee has not answered yet.
    switch (ps != nullptr ? icalparameter_get_partstat(ps) : ICAL_PARTSTAT_NEEDSACTION) {
      case ICAL_PARTSTAT_NEEDSACTION:
        out.status = "needsAction";
        break;
      case ICAL_PARTSTAT_ACCEPTED:
        out.status = "accepted";
        break;
      case ICAL_PARTSTAT_DECLINED:
        out.status = "declined";
        break;
      case ICAL_PARTSTAT_TENTATIVE:
        out.status = "tentative";
        break;
      // Other answers, such as DELEGATED, leave the status unset.
      default:
        break;
    }
  }
  if (out.email) {
    // Settings::from_environment takes "mailto:" off the owner's addresses as mailto does here, so
    // the bare addresses are compared, without regard to ASCII case.
    out.is_current_user = std::any_of(settings.owner.begin(), settings.owner.end(),
                                      [&](const std::string& o) { return ascii_equal(o, *out.email); });
  }
  return out;
}

// An empty UID counts as none. Otherwise unrelated events with empty UIDs would be joined as one
// series.
std::optional<std::string> uid_of(icalcomponent* c) {
  icalproperty* p = icalcomponent_get_first_property(c, ICAL_UID_PROPERTY);
  if (p == nullptr || icalproperty_get_uid(p) == nullptr || *icalproperty_get_uid(p) == '\0') return std::nullopt;
  return text(icalproperty_get_uid(p));
}

// Owns nothing: the pointers lead into the ParsedFile list given to expand_events and hold only
// while that list stays unchanged.
struct Item {
  icalcomponent* event;
  icalcomponent* vcal;
  const std::filesystem::path* file;
  int index;  // of the VEVENT in its file
};

// The fields that an occurrence takes from its component.
EventRecord describe(const Item& item, const std::optional<std::string>& uid, const Found& calendar,
                     const Settings& settings) {
  icalcomponent* c = item.event;
  EventRecord r;
  // Without a UID the file and the place in it name the event, the same on every read.
  r.id = uid ? *uid : korvelith_core::utf8::lossy(item.file->filename().string()) + "#" + std::to_string(item.index);
  r.external_id = uid;
  r.calendar_id = korvelith_core::utf8::lossy(calendar.path.string());
  r.calendar_title = calendar.title;
  r.title = text_property(c, ICAL_SUMMARY_PROPERTY);
  r.location = text_property(c, ICAL_LOCATION_PROPERTY);
  r.notes = text_property(c, ICAL_DESCRIPTION_PROPERTY);
  if (icalproperty* p = icalcomponent_get_first_property(c, ICAL_URL_PROPERTY)) r.url = text(icalproperty_get_url(p));
  if (icalproperty* p = icalcomponent_get_first_property(c, ICAL_STATUS_PROPERTY)) {
    switch (icalproperty_get_status(p)) {
      case ICAL_STATUS_CONFIRMED:
        r.status = "confirmed";
        break;
      case ICAL_STATUS_TENTATIVE:
        r.status = "tentative";
        break;
      case ICAL_STATUS_CANCELLED:
        r.status = "cancelled";
        break;
      // Status values outside these three leave the field unset.
      default:
        break;
    }
  }
  for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_ATTENDEE_PROPERTY); p != nullptr;
       p = icalcomponent_get_next_property(c, ICAL_ATTENDEE_PROPERTY))
    r.attendees.push_back(participant(p, icalproperty_get_attendee(p), true, settings));
  if (icalproperty* p = icalcomponent_get_first_property(c, ICAL_ORGANIZER_PROPERTY))
    r.organizer = participant(p, icalproperty_get_organizer(p), false, settings);
  return r;
}

// How long an occurrence lasts: whole days for a date, milliseconds for a time.
struct Length {
  // Only one of the two fields is used, depending on whether the start is a date. The defaults
  // serve an event that names no end: one whole day for a date, a single instant for a time.
  std::int64_t days = 1;
  std::int64_t ms = 0;
};

std::optional<Value> dtstart(const Item& item) {
  icalproperty* p = icalcomponent_get_first_property(item.event, ICAL_DTSTART_PROPERTY);
  return p != nullptr ? read_value(p, icalproperty_get_dtstart(p), item.vcal) : std::nullopt;
}

// DTEND is preferred, then DURATION, then the defaults of Length. A negative length is raised to
// zero, or to one day for a date.
Length length_of(const Item& item, const Value& start, std::int64_t start_ms, const Settings& settings) {
  Length len;
  const bool date = start.wall.is_date != 0;
  if (icalproperty* p = icalcomponent_get_first_property(item.event, ICAL_DTEND_PROPERTY)) {
    if (auto end = read_value(p, icalproperty_get_dtend(p), item.vcal)) {
      if (date) {
        const auto a = wall_seconds(start.wall), b = wall_seconds(end->wall);
        // DTEND is exclusive: 3 May to 5 May is two days. An end on the start day itself still
        // gives one.
        if (a && b) len.days = std::max<std::int64_t>(1, floor<days>(*b - *a).count());
      } else if (auto end_ms = to_ms(end->wall, end->place, settings.zone)) {
        // This is elapsed time between two instants, so start and end may be in different zones.
        // From 10:00 to 11:30 in one zone gives 5,400,000 ms.
        len.ms = std::max<std::int64_t>(0, *end_ms - start_ms);
      }
      return len;
    }
  }
  if (icalproperty* p = icalcomponent_get_first_property(item.event, ICAL_DURATION_PROPERTY)) {
    const std::int64_t secs = icaldurationtype_as_int(icalproperty_get_duration(p));
    if (date) {
      // Whole days only: 259,200 seconds give 3 days, and 36 hours, 129,600 seconds, give 1.
      len.days = std::max<std::int64_t>(1, secs / 86'400);
    } else {
      len.ms = std::max<std::int64_t>(0, secs * 1000);
    }
  }
  return len;
}

struct Window {
  std::int64_t start, end;
  // Both spans are half open. With a window of 100 to 200, an event from 50 to 100 is outside and
  // one from 50 to 101 is inside. An event without length needs its own rule: at 100 it is inside,
  // at 200 it is not.
  bool holds(std::int64_t from, std::int64_t to) const {
    if (to <= from) return from >= start && from < end;
    return from < end && to > start;
  }
};

// Start and end of an occurrence that starts at `wall`.
std::optional<std::pair<std::int64_t, std::int64_t>> occurrence_span(const icaltimetype& wall, const Place& place,
                                                                     const Length& len, const Zone& local) {
  auto start = to_ms(wall, place, local);
  if (!start) return std::nullopt;
  if (!wall.is_date) return std::pair{*start, *start + len.ms};
  // Has a value here, as to_ms above succeeds only when wall_seconds does.
  auto day = wall_seconds(wall);
  // Days are added on the calendar and the end is then resolved in the zone, so the event ends at
  // midnight also when the clock changes on the way.
  const auto last = local_days(floor<days>(*day)) + days(len.days);
  // An end past the covered years cannot be resolved, so the occurrence is kept with no length.
  if (year_month_day(last).year() > year(kLastYear)) return std::pair{*start, *start};
  return std::pair{*start, ms_of(local.resolve(local_seconds(last)))};
}

// Works on one calendar and one window. It keeps references to settings and calendar, so both must
// outlive it.
class Series {
 public:
  Series(const Settings& settings, const Found& calendar, Window window)
      : settings_(settings), calendar_(calendar), window_(window) {}

  // A VEVENT without RECURRENCE-ID and the changed occurrences that share its UID.
  void expand(const Item& master, const std::optional<std::string>& uid, const std::vector<Item>& changed,
              std::vector<EventRecord>& out) {
    auto start = dtstart(master);
    if (!start) return;
    auto start_ms = to_ms(start->wall, start->place, settings_.zone);
    if (!start_ms) return;
    const Length len = length_of(master, *start, *start_ms, settings_);
    const bool date = start->wall.is_date != 0;

    // Keyed by instant so that a start named by DTSTART, a rule and an RDATE alike gives one
    // occurrence. emplace keeps the first.
    std::map<std::int64_t, icaltimetype> starts;  // by instant, with the wall time
    // DTSTART is an occurrence even when the rule itself would not produce it.
    starts.emplace(*start_ms, start->wall);
    // How far before the window an occurrence may start and still run into it. For a one-hour
    // event it is 3,600,000 + 172,800,000 = 176,400,000 ms. Starts found too early cost nothing,
    // as the window test below drops them.
    const std::int64_t reach = (date ? len.days * kDayMs : len.ms) + 2 * kDayMs;  // generous for clock changes
    for (icalproperty* p = icalcomponent_get_first_property(master.event, ICAL_RRULE_PROPERTY); p != nullptr;
         p = icalcomponent_get_next_property(master.event, ICAL_RRULE_PROPERTY))
      step_rule(master, icalproperty_get_rrule(p), *start, *start_ms, reach, starts);
    for (icalproperty* p = icalcomponent_get_first_property(master.event, ICAL_RDATE_PROPERTY); p != nullptr;
         p = icalcomponent_get_next_property(master.event, ICAL_RDATE_PROPERTY)) {
      const auto rdate = icalproperty_get_rdate(p);
      // An RDATE may be a period, of which only the start is used; the occurrence gets the length
      // of the series.
      const icaltimetype t = icaltime_is_null_time(rdate.time) ? rdate.period.start : rdate.time;
      if (auto v = read_value(p, t, master.vcal)) {
        if (auto ms = to_ms(v->wall, v->place, settings_.zone)) starts.emplace(*ms, v->wall);
      }
    }

    std::set<std::int64_t> excluded;
    std::set<Date> excluded_days;
    for (icalproperty* p = icalcomponent_get_first_property(master.event, ICAL_EXDATE_PROPERTY); p != nullptr;
         p = icalcomponent_get_next_property(master.event, ICAL_EXDATE_PROPERTY)) {
      auto v = read_value(p, icalproperty_get_exdate(p), master.vcal);
      if (!v) continue;
      // A plain date among the exceptions of a timed series strikes every occurrence on that day,
      // compared with the wall-clock date and not the UTC one.
      if (v->wall.is_date && !date) {
        excluded_days.emplace(v->wall.year, v->wall.month, v->wall.day);
      } else if (auto ms = to_ms(v->wall, v->place, settings_.zone)) {
        // Compared as instants, so an exception at 08:00Z strikes a 10:00 occurrence in a zone two
        // hours ahead.
        excluded.insert(*ms);
      }
    }

    std::map<std::int64_t, const Item*> moved;  // by the start they replace
    for (const auto& item : changed) {
      if (auto ms = recurrence_ms(item)) moved.emplace(*ms, &item);
    }

    // Read once and copied for each occurrence, since only the times differ.
    const EventRecord base = describe(master, uid, calendar_, settings_);
    for (const auto& [ms, wall] : starts) {
      // A moved occurrence is dropped at its old start even when its new time lies outside the
      // window; otherwise it would still show at the old time.
      if (excluded.contains(ms) || excluded_days.contains(Date{wall.year, wall.month, wall.day}) ||
          moved.contains(ms))
        continue;
      auto span = occurrence_span(wall, start->place, len, settings_.zone);
      if (!span || !window_.holds(span->first, span->second)) continue;
      EventRecord r = base;
      fill_times(r, *span, ms, date);
      out.push_back(std::move(r));
    }
    // These do not have to match an entry in starts: an occurrence moved into the window from far
    // outside it was not collected there, yet has to appear.
    for (const auto& [rid, item] : moved) {
      if (!excluded.contains(rid)) emit_changed(*item, uid, rid, len, out);
    }
  }

  // A changed occurrence whose series is not in the calendar stands alone.
  void lone(const Item& item, const std::optional<std::string>& uid, std::vector<EventRecord>& out) {
    // With no series to take a length from, the default Length applies when the item names no end
    // of its own.
    auto rid = recurrence_ms(item);
    if (rid) emit_changed(item, uid, *rid, Length{}, out);
  }

 private:
  void fill_times(EventRecord& r, std::pair<std::int64_t, std::int64_t> span, std::int64_t occurrence, bool date) {
    r.start_ms = span.first;
    r.end_ms = std::max(span.first, span.second);
    // The start the series gave, also for a moved occurrence, so it stays the same wherever the
    // occurrence is moved to.
    r.occurrence_ms = occurrence;
    r.all_day = date;
  }

  // Yields the start that a changed occurrence replaces. It goes through to_ms like the keys of
  // starts, so the two match even when one is written in UTC and the other in a zone.
  std::optional<std::int64_t> recurrence_ms(const Item& item) {
    icalproperty* p = icalcomponent_get_first_property(item.event, ICAL_RECURRENCEID_PROPERTY);
    auto v = p != nullptr ? read_value(p, icalproperty_get_recurrenceid(p), item.vcal) : std::nullopt;
    return v ? to_ms(v->wall, v->place, settings_.zone) : std::nullopt;
  }

  // `series` is the master's length, for a changed occurrence that names no end.
  void emit_changed(const Item& item, const std::optional<std::string>& uid, std::int64_t rid, const Length& series,
                    std::vector<EventRecord>& out) {
    auto start = dtstart(item);
    if (!start) return;
    auto start_ms = to_ms(start->wall, start->place, settings_.zone);
    if (!start_ms) return;
    // Tested here because length_of answers with a default when neither property exists, which
    // would hide that the series' length is wanted.
    const bool own_end = icalcomponent_get_first_property(item.event, ICAL_DTEND_PROPERTY) != nullptr ||
                         icalcomponent_get_first_property(item.event, ICAL_DURATION_PROPERTY) != nullptr;
    const Length len = own_end ? length_of(item, *start, *start_ms, settings_) : series;
    auto span = occurrence_span(start->wall, start->place, len, settings_.zone);
    if (!span || !window_.holds(span->first, span->second)) return;
    EventRecord r = describe(item, uid, calendar_, settings_);
    fill_times(r, *span, rid, start->wall.is_date != 0);
    out.push_back(std::move(r));
  }

  // Adds the starts of one rule to starts, from reach before the window up to its end. The rule is
  // taken by value because UNTIL is rewritten below.
  void step_rule(const Item& master, icalrecurrencetype rule, const Value& start, std::int64_t start_ms,
                 std::int64_t reach, std::map<std::int64_t, icaltimetype>& starts) {
    if (rule.freq == ICAL_NO_RECURRENCE) return;
    const bool date = start.wall.is_date != 0;
    // The iterator steps wall-clock times, so UNTIL is restated on the start's clock.
    if (!icaltime_is_null_time(rule.until)) {
      // An UNTIL of the same type as the start and not in UTC is already on the start's clock.
      // Otherwise it is converted: 08:00Z becomes 10:00 for a start two hours ahead.
      if (icaltime_is_utc(rule.until) || date != (rule.until.is_date != 0)) {
        Place until_place = icaltime_is_utc(rule.until) ? Place{Place::Kind::Utc} : start.place;
        icaltimetype u = rule.until;
        u.zone = nullptr;
        // A plain date as the end of a timed series includes that whole day, so it is moved to the
        // day's last second.
        if (u.is_date && !date) {
          u.is_date = 0;
          u.hour = 23;
          u.minute = 59;
          u.second = 59;
        }
        if (auto ms = to_ms(u, until_place, settings_.zone)) {
          rule.until = wall_at(*ms, start.place, settings_.zone, date);
        } else {
          // An UNTIL that cannot be placed is dropped, and the window's end or kMaxSteps ends the
          // loop instead.
          rule.until = icaltime_null_time();
        }
      }
      rule.until.zone = nullptr;
    }
    icalrecur_iterator* it = icalrecur_iterator_new(rule, start.wall);
    if (it == nullptr) {
      log_once(*master.file, "a repetition rule that cannot be read was left out");
      return;
    }
    const std::int64_t from = window_.start - reach;
    // Jumps close to the window, so that an old daily series does not use up its steps on past
    // years. A rule with COUNT is counted from its first occurrence and must be stepped from
    // there.
    if (rule.count == 0 && from > start_ms) icalrecur_iterator_set_start(it, wall_at(from, start.place, settings_.zone, date));
    int steps = 0;
    for (; steps < kMaxSteps; ++steps) {
      const icaltimetype next = icalrecur_iterator_next(it);
      if (icaltime_is_null_time(next)) break;
      auto ms = to_ms(next, start.place, settings_.zone);
      // The iterator goes forward in time, so the first start at or past the window's end finishes
      // the rule.
      if (!ms || *ms >= window_.end) break;
      // Earlier starts still pass through the loop when the rule has a COUNT, but are not kept.
      if (*ms >= from) starts.emplace(*ms, next);
    }
    icalrecur_iterator_free(it);
    // Reached only when the loop ran out; each break leaves steps below the limit.
    if (steps == kMaxSteps) log_once(*master.file, "a repetition rule repeats too often; later occurrences were left out");
  }

  const Settings& settings_;
  const Found& calendar_;
  Window window_;
};

}  // namespace

// Works in two passes: first the events of all files are sorted into masters and changed
// occurrences, then they are expanded. A changed occurrence can come before its series or be in
// another file, so nothing can be expanded until all files are sorted. Records are appended to out
// series by series, not in order of time.
void expand_events(const Settings& settings, const Found& calendar, const std::vector<ParsedFile>& files,
                   std::int64_t start_ms, std::int64_t end_ms, std::vector<EventRecord>& out) {
  std::vector<std::pair<Item, std::optional<std::string>>> masters;
  std::map<std::string, std::vector<Item>> changed;  // by UID
  for (const auto& parsed : files) {
    icalcomponent* root = parsed.root.get();
    const std::filesystem::path& file = parsed.path;
    // Runs on through all VCALENDARs of a file, so that the ids describe builds for events without
    // a UID differ within the file.
    int index = 0;
    auto take = [&](icalcomponent* vcal) {
      for (icalcomponent* e = icalcomponent_get_first_component(vcal, ICAL_VEVENT_COMPONENT); e != nullptr;
           e = icalcomponent_get_next_component(vcal, ICAL_VEVENT_COMPONENT)) {
        Item item{e, vcal, &file, index++};
        auto uid = uid_of(e);
        // Without a UID a changed occurrence cannot be joined to a series, so it is handled as an
        // event of its own.
        if (uid && icalcomponent_get_first_property(e, ICAL_RECURRENCEID_PROPERTY) != nullptr) {
          changed[*uid].push_back(std::move(item));
        } else {
          masters.emplace_back(std::move(item), std::move(uid));
        }
      }
    };
    if (icalcomponent_isa(root) == ICAL_VCALENDAR_COMPONENT) {
      take(root);
    } else {
      for (icalcomponent* c = icalcomponent_get_first_component(root, ICAL_VCALENDAR_COMPONENT); c != nullptr;
           c = icalcomponent_get_next_component(root, ICAL_VCALENDAR_COMPONENT))
        take(c);
    }
  }

  Series series(settings, calendar, Window{start_ms, end_ms});
  std::set<std::string> with_master;
  // Lets the choice below give a reference in both cases, without copying a list for each master.
  static const std::vector<Item> none;
  for (const auto& [item, uid] : masters) {
    const auto hit = uid ? changed.find(*uid) : changed.end();
    series.expand(item, uid, hit != changed.end() ? hit->second : none, out);
    if (uid) with_master.insert(*uid);
  }
  for (const auto& [uid, items] : changed) {
    // The changed occurrences of this UID were already passed to expand with their master; running
    // them again would add them twice.
    if (with_master.contains(uid)) continue;
    for (const auto& item : items) series.lone(item, uid, out);
  }
}

}  // namespace korvelith_native::calendar::detail
