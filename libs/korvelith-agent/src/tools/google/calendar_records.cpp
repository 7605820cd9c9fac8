#include "korvelith_agent/tools/google/calendar.hpp"

#include <korvelith_core/utf8.hpp>

namespace korvelith_agent::tools::google::calendar {

namespace {

using korvelith_core::json::OrderedJson;

OrderedJson to_json_value(const std::string& s) { return OrderedJson(s); }
OrderedJson to_json_value(bool b) { return OrderedJson(b); }
OrderedJson to_json_value(const EventTime& t) { return to_json(t); }
OrderedJson to_json_value(const Organizer& o) { return to_json(o); }

template <class T>
OrderedJson or_null(const std::optional<T>& value) {
  if (!value) return OrderedJson(nullptr);
  return to_json_value(*value);
}

// ASCII case folded, nothing trimmed: `text` begins with `word` and a colon.
bool starts_with_word(const std::optional<std::string>& text, std::string_view word) {
  if (!text || text->size() <= word.size()) return false;
  return korvelith_core::utf8::ascii_lower(std::string_view(*text).substr(0, word.size())) == word &&
         (*text)[word.size()] == ':';
}

bool ascii_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// "%Y-%m-%d" exactly.
std::optional<std::chrono::local_days> read_date(std::string_view s) {
  auto digits = [&](std::size_t at, std::size_t n, int& out) {
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, m, d;
  if (s.size() != 10 || s[4] != '-' || s[7] != '-' || !digits(0, 4, y) || !digits(5, 2, m) || !digits(8, 2, d))
    return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::local_days(ymd);
}

std::optional<clock::Instant> instant_of(const std::optional<EventTime>& time, const clock::Zone& zone) {
  if (!time) return std::nullopt;
  if (time->date_time) {
    auto parsed = clock::parse_rfc3339(*time->date_time, zone);
    if (!parsed) return std::nullopt;
    return parsed->instant;
  }
  if (!time->date) return std::nullopt;
  auto day = read_date(*time->date);
  if (!day) return std::nullopt;
  const auto midnight = zone.resolve(std::chrono::local_seconds(*day));
  if (midnight.kind == clock::Zone::Resolved::Kind::Skipped) return std::nullopt;
  return midnight.first;
}

}  // namespace

OrderedJson to_json(const EventTime& t) {
  OrderedJson j;
  j["date_time"] = or_null(t.date_time);
  j["date"] = or_null(t.date);
  j["time_zone"] = or_null(t.time_zone);
  return j;
}

OrderedJson to_json(const Attendee& a) {
  OrderedJson j;
  j["email"] = or_null(a.email);
  j["display_name"] = or_null(a.display_name);
  j["response_status"] = or_null(a.response_status);
  j["organizer"] = or_null(a.organizer);
  j["optional"] = or_null(a.optional);
  j["self_"] = or_null(a.self_);
  return j;
}

OrderedJson to_json(const Organizer& o) {
  OrderedJson j;
  j["email"] = or_null(o.email);
  j["display_name"] = or_null(o.display_name);
  j["self_"] = or_null(o.self_);
  return j;
}

OrderedJson to_json(const Event& e) {
  OrderedJson j;
  j["id"] = e.id;
  j["calendar_id"] = e.calendar_id;
  j["status"] = or_null(e.status);
  j["summary"] = or_null(e.summary);
  j["description"] = or_null(e.description);
  j["location"] = or_null(e.location);
  j["start"] = or_null(e.start);
  j["end"] = or_null(e.end);
  OrderedJson attendees = OrderedJson::array();
  for (const auto& a : e.attendees) attendees.push_back(to_json(a));
  j["attendees"] = std::move(attendees);
  j["organizer"] = or_null(e.organizer);
  j["html_link"] = or_null(e.html_link);
  j["recurring_event_id"] = or_null(e.recurring_event_id);
  j["recurrence"] = e.recurrence;
  j["updated"] = or_null(e.updated);
  j["created"] = or_null(e.created);
  j["ical_uid"] = or_null(e.ical_uid);
  j["hangout_link"] = or_null(e.hangout_link);
  j["url"] = or_null(e.url);
  j["all_day"] = e.all_day;
  return j;
}

OrderedJson to_json(const Calendar& c) {
  OrderedJson j;
  j["id"] = c.id;
  j["summary"] = c.summary;
  j["summary_override"] = or_null(c.summary_override);
  j["description"] = or_null(c.description);
  j["primary"] = or_null(c.primary);
  j["time_zone"] = or_null(c.time_zone);
  j["background_color"] = or_null(c.background_color);
  j["foreground_color"] = or_null(c.foreground_color);
  j["access_role"] = or_null(c.access_role);
  j["hidden"] = or_null(c.hidden);
  j["selected"] = or_null(c.selected);
  return j;
}

OrderedJson to_json(std::span<const Event> events) {
  OrderedJson list = OrderedJson::array();
  for (const auto& e : events) list.push_back(to_json(e));
  return list;
}

OrderedJson to_json(std::span<const Calendar> calendars) {
  OrderedJson list = OrderedJson::array();
  for (const auto& c : calendars) list.push_back(to_json(c));
  return list;
}

bool Event::is_cancelled() const {
  if (status && *status == "cancelled") return true;
  return starts_with_word(summary, "cancelled") || starts_with_word(summary, "canceled");
}

bool Event::is_declined_by(std::string_view email) const {
  if (starts_with_word(summary, "declined")) return true;
  for (const auto& a : attendees) {
    const bool owner = a.self_ == true || (a.email && ascii_equal(*a.email, email));
    if (owner && a.response_status == "declined") return true;
  }
  return false;
}

std::optional<std::pair<clock::Instant, clock::Instant>> Event::span(const clock::Zone& zone) const {
  auto from = instant_of(start, zone);
  if (!from) return std::nullopt;
  auto to = instant_of(end, zone).value_or(*from);
  return std::pair{*from, std::max(*from, to)};
}

Event RawEvent::into_event(std::string_view calendar_id) && {
  auto time = [](std::optional<RawTime>& raw) -> std::optional<EventTime> {
    if (!raw) return std::nullopt;
    return EventTime{std::move(raw->date_time), std::move(raw->date), std::move(raw->time_zone)};
  };
  Event e;
  e.all_day = start && !start->date_time && start->date;
  e.id = std::move(id);
  e.calendar_id = calendar_id;
  e.status = std::move(status);
  e.summary = std::move(summary);
  e.description = std::move(description);
  e.location = std::move(location);
  e.start = time(start);
  e.end = time(end);
  if (attendees) {
    e.attendees.reserve(attendees->size());
    for (auto& a : *attendees)
      e.attendees.push_back(Attendee{std::move(a.email), std::move(a.display_name), std::move(a.response_status),
                                     a.organizer, a.optional, a.self});
  }
  if (organizer)
    e.organizer = Organizer{std::move(organizer->email), std::move(organizer->display_name), organizer->self};
  e.html_link = std::move(html_link);
  e.recurring_event_id = std::move(recurring_event_id);
  if (recurrence) e.recurrence = std::move(*recurrence);
  e.updated = std::move(updated);
  e.created = std::move(created);
  e.ical_uid = std::move(ical_uid);
  e.hangout_link = std::move(hangout_link);
  return e;
}

Calendar RawCal::into_calendar() && {
  return Calendar{std::move(id),          std::move(summary).value_or(std::string()),
                  std::move(summary_override), std::move(description),
                  primary,                std::move(time_zone),
                  std::move(background_color), std::move(foreground_color),
                  std::move(access_role), hidden,
                  selected};
}

}  // namespace korvelith_agent::tools::google::calendar
