#pragma once

// Google Calendar: the five records every source of calendars and events is held in
// (Google's API and the computer's own calendars alike), their one JSON form, the three
// questions asked of an event, the Calendar API v3 client, and the texts in which events
// are handed to the model.
//
// The JSON form is the same in the mirror files and in IPC replies: snake-case keys equal
// to the field names ("self_" with its underscore), every key always written in field
// order, null for an absent value, compact. Reading takes keys in any order, skips
// unknown ones, refuses a key given twice and a value of the wrong type; null is absent
// for an optional field and a type error for the others. Optional booleans stay
// three-valued.
//
// The client keeps no state: each operation makes one attempt per request through the
// shared HTTP client and gives its value or an error text that begins with its context
// ("calendars", "events of {id}", "create event"). Only an expired sync token has a case
// of its own.

#include "korvelith_agent/tools/google/calendar_records.hpp"

#include "korvelith_agent/clock.hpp"
#include "korvelith_agent/http.hpp"

#include <korvelith_core/decode.hpp>
#include <korvelith_core/http_client.hpp>
#include <korvelith_core/json.hpp>
#include <korvelith_core/runtime.hpp>
#include <korvelith_core/secret.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvelith_agent::tools::google::calendar {

struct EventTime {
  std::optional<std::string> date_time;  // RFC 3339 with its offset, for a timed event
  std::optional<std::string> date;       // "%Y-%m-%d", for an all-day event
  std::optional<std::string> time_zone;  // informative only

  friend bool operator==(const EventTime&, const EventTime&) = default;
};

struct Attendee {
  std::optional<std::string> email;
  std::optional<std::string> display_name;
  std::optional<std::string> response_status;  // only "declined" is read
  std::optional<bool> organizer;
  std::optional<bool> optional;
  std::optional<bool> self_;  // the owner of the calendar the event was read from

  friend bool operator==(const Attendee&, const Attendee&) = default;
};

struct Organizer {
  std::optional<std::string> email;
  std::optional<std::string> display_name;
  std::optional<bool> self_;

  friend bool operator==(const Organizer&, const Organizer&) = default;
};

struct Event {
  std::string id;
  std::string calendar_id;
  std::optional<std::string> status;  // only "cancelled" is read
  std::optional<std::string> summary;
  std::optional<std::string> description;
  std::optional<std::string> location;
  std::optional<EventTime> start;
  std::optional<EventTime> end;  // of an all-day event, the day after its last
  std::vector<Attendee> attendees;
  std::optional<Organizer> organizer;
  std::optional<std::string> html_link;
  std::optional<std::string> recurring_event_id;
  std::vector<std::string> recurrence;  // iCalendar rule lines, verbatim
  std::optional<std::string> updated;
  std::optional<std::string> created;
  std::optional<std::string> ical_uid;  // the same meeting in two calendars shares it
  std::optional<std::string> hangout_link;
  std::optional<std::string> url;  // the computer's calendars only
  bool all_day = false;

  // Status "cancelled", or a summary beginning "cancelled:" or "canceled:" (ASCII case
  // folded, nothing trimmed).
  bool is_cancelled() const;
  // A summary beginning "declined:", or an attendee standing for the owner (its self_
  // flag, else its address equal to `email` in ASCII case) whose answer is "declined".
  bool is_declined_by(std::string_view email) const;
  // (start, end) in UTC with the start not after the end; none without a readable start.
  // A date is local midnight in `zone` (the earlier of a repeated one; a skipped one is
  // unreadable); an unreadable end is the start.
  std::optional<std::pair<clock::Instant, clock::Instant>> span(const clock::Zone& zone = clock::Zone::local()) const;

  friend bool operator==(const Event&, const Event&) = default;
};

struct Calendar {
  std::string id;
  std::string summary;  // empty when the source gives none
  std::optional<std::string> summary_override;  // the owner's name for it
  std::optional<std::string> description;
  std::optional<bool> primary;
  std::optional<std::string> time_zone;
  std::optional<std::string> background_color;  // "#" and six hex digits
  std::optional<std::string> foreground_color;
  std::optional<std::string> access_role;
  std::optional<bool> hidden;
  std::optional<bool> selected;

  friend bool operator==(const Calendar&, const Calendar&) = default;
};

korvelith_core::json::OrderedJson to_json(const EventTime& time);
korvelith_core::json::OrderedJson to_json(const Attendee& attendee);
korvelith_core::json::OrderedJson to_json(const Organizer& organizer);
korvelith_core::json::OrderedJson to_json(const Event& event);
korvelith_core::json::OrderedJson to_json(const Calendar& calendar);
korvelith_core::json::OrderedJson to_json(std::span<const Event> events);
korvelith_core::json::OrderedJson to_json(std::span<const Calendar> calendars);

// ---- The Calendar API client --------------------------------------------------------------

template <class T>
using Result = korvelith_core::rt::Task<std::expected<T, std::string>>;

// One events page request. With a sync token only the changes since it are asked for, and
// the window and the order are not sent.
struct EventsQuery {
  std::optional<std::string> sync_token;
  std::optional<std::string> time_min;  // RFC 3339
  std::optional<std::string> time_max;
  std::optional<std::string> page_token;
  std::optional<std::uint32_t> max_results;  // 250 when none; 0 is 1, above 2500 is 2500
  bool show_deleted = false;
  bool order_by_start = false;
};

struct EventsPage {
  std::vector<Event> events;  // in reply order
  std::optional<std::string> next_page_token;
  std::optional<std::string> next_sync_token;  // on the last page
};

struct CalError {
  enum class Kind { SyncTokenExpired, Other };
  Kind kind = Kind::Other;
  std::string message;  // of Other

  static CalError other(std::string message) { return {Kind::Other, std::move(message)}; }
  // "sync token expired; re-backfill required", or the message.
  std::string text() &&;
};
inline constexpr std::string_view kSyncTokenExpired = "sync token expired; re-backfill required";

// Sent as the caller wrote it.
struct NewEvent {
  std::string title;
  std::string start;  // a date when all_day, else an RFC 3339 instant
  std::string end;
  bool all_day = false;
  std::optional<std::string> location;
  std::optional<std::string> description;
  std::vector<std::string> attendees;  // addresses
};

struct CreatedEvent {
  std::string id;
  std::optional<std::string> html_link;
};

// `base` ends in "/calendar/v3"; calendar ids in paths are percent-encoded byte by byte.
// Every calendar of the account over all pages, 250 a page.
Result<std::vector<Calendar>> list_calendars(const http::Client& client, std::string base,
                                             korvelith_core::SecretString token);
korvelith_core::rt::Task<std::expected<EventsPage, CalError>> list_events_page(const http::Client& client,
                                                                                std::string base,
                                                                                korvelith_core::SecretString token,
                                                                                std::string calendar_id,
                                                                                EventsQuery query);
// At most `max` events of the window in start order, over as many pages as it takes.
Result<std::vector<Event>> list_events(const http::Client& client, std::string base, korvelith_core::SecretString token,
                                       std::string calendar_id, std::string time_min, std::string time_max,
                                       std::uint32_t max);
Result<CreatedEvent> insert_event(const http::Client& client, std::string base, korvelith_core::SecretString token,
                                  std::string calendar_id, NewEvent event);

// A reply with a 2xx status unchanged; for any other "{context}: HTTP {code} {reason}
// {body}" with at most 300 characters of the body.
std::expected<korvelith_core::http::Response, std::string> status_err(std::string_view context,
                                                                      korvelith_core::http::Response reply);

// ---- Text forms for the model -------------------------------------------------------------
//
// Pure functions of their arguments and of `zone` (the machine's in the system); sizes
// are counted in Unicode scalar values, four to one token of a budget.

// An event's label (the calendar it came from) with the event.
using LabelledEvent = std::pair<std::string, Event>;

// An RFC 3339 instant restated in `zone`: whole seconds, a numeric offset (+00:00, never
// "Z"). A text that does not parse comes back unchanged.
std::string local_instant(std::string_view instant, const clock::Zone& zone = clock::Zone::local());
// "{S} (all-day)" or "{S} – {E} (all-day)" for a start with only a date; otherwise
// "{start} → {end} ({weekday}, local time; scheduled in {zone})", "?" for a missing side.
std::string time_range(const Event& event, const clock::Zone& zone = clock::Zone::local());
// Title, when, where, attendees, links and description as labelled lines.
std::string format_event(const Event& event, const clock::Zone& zone = clock::Zone::local());
// The calendar events tool's answer: a header, then every event in full when that fits
// `token_budget`, else one line per event for as many as fit (always the first) and a
// note on what was left out. Events are ordered by the text of their start.
std::string format_digest_within(std::string_view heading, std::span<const std::string> calendar_names,
                                 std::string_view range_start, std::string_view range_end,
                                 std::span<const LabelledEvent> events, std::size_t hidden,
                                 const std::optional<std::string>& query, std::uint32_t token_budget,
                                 const clock::Zone& zone = clock::Zone::local());
// How many of `terms` (in the keyword tokenizer's form; repeats count again) are among
// the tokens of the event's summary, description and location.
std::size_t matched_terms(const Event& event, std::span<const std::string> terms);
// The owner's name for the calendar, else its own, else `fallback` for a primary
// calendar, else its id; names are trimmed and blank ones skipped.
std::string calendar_display_name(const Calendar& calendar, std::string_view fallback);

}  // namespace korvelith_agent::tools::google::calendar

template <>
struct korvelith_core::decode::Record<korvelith_agent::tools::google::calendar::EventTime> {
  using T = korvelith_agent::tools::google::calendar::EventTime;
  static constexpr std::string_view expecting = "struct EventTime";
  static constexpr auto fields = std::tuple{field("date_time", &T::date_time), field("date", &T::date),
                                            field("time_zone", &T::time_zone)};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::tools::google::calendar::Attendee> {
  using T = korvelith_agent::tools::google::calendar::Attendee;
  static constexpr std::string_view expecting = "struct Attendee";
  static constexpr auto fields =
      std::tuple{field("email", &T::email),         field("display_name", &T::display_name),
                 field("response_status", &T::response_status), field("organizer", &T::organizer),
                 field("optional", &T::optional),   field("self_", &T::self_)};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::tools::google::calendar::Organizer> {
  using T = korvelith_agent::tools::google::calendar::Organizer;
  static constexpr std::string_view expecting = "struct Organizer";
  static constexpr auto fields = std::tuple{field("email", &T::email), field("display_name", &T::display_name),
                                            field("self_", &T::self_)};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::tools::google::calendar::Event> {
  using T = korvelith_agent::tools::google::calendar::Event;
  static constexpr std::string_view expecting = "struct Event";
  static constexpr auto fields = std::tuple{
      required("id", &T::id),           field("calendar_id", &T::calendar_id),
      field("status", &T::status),      field("summary", &T::summary),
      field("description", &T::description), field("location", &T::location),
      field("start", &T::start),        field("end", &T::end),
      field("attendees", &T::attendees), field("organizer", &T::organizer),
      field("html_link", &T::html_link), field("recurring_event_id", &T::recurring_event_id),
      field("recurrence", &T::recurrence), field("updated", &T::updated),
      field("created", &T::created),    field("ical_uid", &T::ical_uid),
      field("hangout_link", &T::hangout_link), field("url", &T::url),
      field("all_day", &T::all_day)};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::tools::google::calendar::Calendar> {
  using T = korvelith_agent::tools::google::calendar::Calendar;
  static constexpr std::string_view expecting = "struct Calendar";
  static constexpr auto fields = std::tuple{
      required("id", &T::id),          field("summary", &T::summary),
      field("summary_override", &T::summary_override), field("description", &T::description),
      field("primary", &T::primary),   field("time_zone", &T::time_zone),
      field("background_color", &T::background_color), field("foreground_color", &T::foreground_color),
      field("access_role", &T::access_role), field("hidden", &T::hidden),
      field("selected", &T::selected)};
};
