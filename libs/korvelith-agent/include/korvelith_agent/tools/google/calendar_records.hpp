#pragma once

// The records Calendar API v3 replies are read into, with Google's camelCase keys. Keys
// not declared are skipped; a key given twice is refused; null is absent for every field
// but "id". Values are kept as sent: nothing is trimmed, folded or parsed here.

#include <korvelith_core/decode.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvelith_agent::tools::google::calendar {

struct Event;
struct Calendar;

struct RawTime {
  std::optional<std::string> date_time;
  std::optional<std::string> date;
  std::optional<std::string> time_zone;
};

struct RawAttendee {
  std::optional<std::string> email;
  std::optional<std::string> display_name;
  std::optional<std::string> response_status;
  std::optional<bool> organizer;
  std::optional<bool> optional;
  std::optional<bool> self;
};

struct RawOrganizer {
  std::optional<std::string> email;
  std::optional<std::string> display_name;
  std::optional<bool> self;
};

struct RawEvent {
  std::string id;
  std::optional<std::string> status;
  std::optional<std::string> summary;
  std::optional<std::string> description;
  std::optional<std::string> location;
  std::optional<RawTime> start;
  std::optional<RawTime> end;
  std::optional<std::vector<RawAttendee>> attendees;
  std::optional<RawOrganizer> organizer;
  std::optional<std::string> html_link;
  std::optional<std::string> recurring_event_id;
  std::optional<std::vector<std::string>> recurrence;
  std::optional<std::string> updated;
  std::optional<std::string> created;
  std::optional<std::string> ical_uid;
  std::optional<std::string> hangout_link;

  // The event of calendar `calendar_id`, the record's texts and lists moved into it. It
  // is all-day exactly when its start has a date and no date-time.
  Event into_event(std::string_view calendar_id) &&;
};

// One entry of the calendar list.
struct RawCal {
  std::string id;
  std::optional<std::string> summary;
  std::optional<std::string> summary_override;
  std::optional<std::string> description;
  std::optional<bool> primary;
  std::optional<std::string> time_zone;
  std::optional<std::string> background_color;
  std::optional<std::string> foreground_color;
  std::optional<std::string> access_role;
  std::optional<bool> hidden;
  std::optional<bool> selected;

  // A missing summary becomes the empty text; every other value moves unchanged.
  Calendar into_calendar() &&;
};

}  // namespace korvelith_agent::tools::google::calendar

template <>
struct korvelith_core::decode::Record<korvelith_agent::tools::google::calendar::RawTime> {
  using T = korvelith_agent::tools::google::calendar::RawTime;
  static constexpr std::string_view expecting = "struct RawTime";
  static constexpr auto fields = std::tuple{field("dateTime", &T::date_time), field("date", &T::date),
                                            field("timeZone", &T::time_zone)};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::tools::google::calendar::RawAttendee> {
  using T = korvelith_agent::tools::google::calendar::RawAttendee;
  static constexpr std::string_view expecting = "struct RawAttendee";
  static constexpr auto fields =
      std::tuple{field("email", &T::email),         field("displayName", &T::display_name),
                 field("responseStatus", &T::response_status), field("organizer", &T::organizer),
                 field("optional", &T::optional),   field("self", &T::self)};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::tools::google::calendar::RawOrganizer> {
  using T = korvelith_agent::tools::google::calendar::RawOrganizer;
  static constexpr std::string_view expecting = "struct RawOrganizer";
  static constexpr auto fields = std::tuple{field("email", &T::email), field("displayName", &T::display_name),
                                            field("self", &T::self)};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::tools::google::calendar::RawEvent> {
  using T = korvelith_agent::tools::google::calendar::RawEvent;
  static constexpr std::string_view expecting = "struct RawEvent";
  static constexpr auto fields = std::tuple{
      required("id", &T::id),           field("status", &T::status),
      field("summary", &T::summary),    field("description", &T::description),
      field("location", &T::location),  field("start", &T::start),
      field("end", &T::end),            field("attendees", &T::attendees),
      field("organizer", &T::organizer), field("htmlLink", &T::html_link),
      field("recurringEventId", &T::recurring_event_id), field("recurrence", &T::recurrence),
      field("updated", &T::updated),    field("created", &T::created),
      field("iCalUID", &T::ical_uid),   field("hangoutLink", &T::hangout_link)};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::tools::google::calendar::RawCal> {
  using T = korvelith_agent::tools::google::calendar::RawCal;
  static constexpr std::string_view expecting = "struct RawCal";
  static constexpr auto fields = std::tuple{
      required("id", &T::id),          field("summary", &T::summary),
      field("summaryOverride", &T::summary_override), field("description", &T::description),
      field("primary", &T::primary),   field("timeZone", &T::time_zone),
      field("backgroundColor", &T::background_color), field("foregroundColor", &T::foreground_color),
      field("accessRole", &T::access_role), field("hidden", &T::hidden),
      field("selected", &T::selected)};
};
