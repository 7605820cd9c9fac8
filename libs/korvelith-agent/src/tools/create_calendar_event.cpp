// create_calendar_event: one event in a shared Google calendar, written straight to the
// Calendar API (the mirror learns of it on its next sync). The turn loop holds every call
// for the owner's approval; this runs only the approved one.

#include <korvelith_core/decode.hpp>
#include <korvelith_core/utf8.hpp>

#include <fmt/format.h>

#include "korvelith_agent/http.hpp"
#include "korvelith_agent/tools/google_tools.hpp"
#include "korvelith_agent/util.hpp"
#include "tools/schema.hpp"

namespace korvelith_agent::tools::google_tools {

namespace cal = google::calendar;
namespace ch = std::chrono;
using korvelith_core::decode::quote;
using korvelith_core::rt::Task;
using schema::object_schema;
using schema::property;

namespace {

constexpr std::size_t kSecondsEnd = 19;  // "YYYY-MM-DDTHH:MM:SS"

std::optional<std::string> trimmed_arg(const Json& args, std::string_view key) {
  auto s = arg_str(args, key);
  if (!s) return std::nullopt;
  std::string t(korvelith_core::utf8::trim_space(*s));
  if (t.empty()) return std::nullopt;
  return t;
}

// The day after, or the same day past the last one a four-digit year writes.
std::string next_day(ch::year_month_day date) {
  ch::year_month_day next(ch::sys_days(date) + ch::days(1));
  if (next.year() > ch::year(9999)) next = date;
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(next.year()), static_cast<unsigned>(next.month()),
                     static_cast<unsigned>(next.day()));
}

// One hour after an RFC 3339 start, at the start's own offset (a zero one as "+00:00"),
// with the start's fraction of a second when it has one; none when it does not read.
std::optional<std::string> hour_later(std::string_view start) {
  const auto read = clock::parse_rfc3339(start);
  if (!read) return std::nullopt;
  // The reader checked the form: the fraction, if any, sits between the seconds and the
  // zone, which is "Z" or the last six characters.
  const bool zulu = start.back() == 'Z' || start.back() == 'z';
  const std::size_t zone_at = zulu ? start.size() - 1 : start.size() - 6;
  const std::string_view fraction = start.substr(kSecondsEnd, zone_at - kSecondsEnd);
  int offset_minutes = 0;
  if (!zulu) {
    const int hours = (start[zone_at + 1] - '0') * 10 + (start[zone_at + 2] - '0');
    const int minutes = (start[zone_at + 4] - '0') * 10 + (start[zone_at + 5] - '0');
    offset_minutes = (hours * 60 + minutes) * (start[zone_at] == '-' ? -1 : 1);
  }
  // The reader takes no start within a day of the clock's last instant (in 2262), so the
  // hour on stays within a four-digit year. The fields come from the value itself: no
  // zone of this machine's enters.
  const auto wall = ch::floor<ch::seconds>(read->instant) + ch::hours(1) + ch::minutes(offset_minutes);
  const auto day = ch::floor<ch::days>(wall);
  const ch::year_month_day date(day);
  const ch::hh_mm_ss time(wall - day);
  const int magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}{:02}:{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), fraction, offset_minutes < 0 ? '-' : '+',
                     magnitude / 60, magnitude % 60);
}

}  // namespace

std::expected<EventSpan, ToolResult> event_span(const Json& args) {
  auto title = arg_str_required(args, "title");
  auto start = arg_str_required(args, "start");
  if (!title || !start) return std::unexpected(ToolResult::error("`title` and `start` are required"));
  EventSpan span;
  const auto flag = args.find("all_day");
  const auto date = read_date(*start);
  span.all_day = (flag != args.end() && flag->is_boolean() && flag->get<bool>()) || date.has_value();
  span.start = std::move(*start);
  if (auto end = trimmed_arg(args, "end")) {
    // The Calendar API judges a start and an end given together.
    span.end = std::move(*end);
  } else if (span.all_day) {
    if (!date) return std::unexpected(ToolResult::error(fmt::format("all-day start {} is not YYYY-MM-DD", quote(span.start))));
    span.end = next_day(*date);
  } else {
    auto end = hour_later(span.start);
    if (!end)
      return std::unexpected(
          ToolResult::error(fmt::format("start {} is not an ISO 8601 timestamp with offset", quote(span.start))));
    span.end = std::move(*end);
  }
  return span;
}

oai::ToolSchema CreateCalendarEvent::schema() const {
  const Json text{{"type", "string"}};
  Json properties{
      {"account_id", property("string", "Email address of the shared account. Optional for the sole one.")},
      {"calendar_id", property("string", "Calendar display name. Optional: the primary calendar.")},
      {"title", text},
      {"start", property("string", "ISO 8601 timestamp, or YYYY-MM-DD when all_day.")},
      {"end", property("string",
                       "ISO 8601 timestamp, or YYYY-MM-DD (exclusive) when all_day. Defaults to one hour (or one day) "
                       "after start.")},
      {"all_day", Json{{"type", "boolean"}}},
      {"description", text},
      {"location", text},
      {"attendees", Json{{"type", "array"}, {"items", text}, {"description", "Email addresses to invite."}}}};
  return {"create_calendar_event",
          "Add an event to a shared Google Calendar. The owner approves every event; say when and what. Times are ISO "
          "8601 with offset (e.g. \"2026-10-20T14:00:00+01:00\"), or YYYY-MM-DD with `all_day` true. Needs an account "
          "shared with calendar write permission.",
          object_schema(std::move(properties), {"title", "start"})};
}

Task<ToolResult> CreateCalendarEvent::call(const ToolContext& ctx, const Json& args) const {
  // Everything the arguments alone decide fails before an account or the network is used.
  auto span = event_span(args);
  if (!span) co_return std::move(span.error());

  auto choosing = held_account_and_token(ctx, args);
  auto chosen = co_await std::move(choosing);
  if (!chosen) co_return std::move(chosen.error());
  const std::string& email = chosen->account.email;
  if (!holds_scope(chosen->account, kCalendarEventsScope))
    co_return ToolResult::error(
        fmt::format("{} was shared without calendar write permission; share it again from the app", email));
  const std::string base = chosen->roster->config().calendar_base();

  std::string calendar_id = "primary";
  const auto wanted = arg_str(args, "calendar_id");
  if (wanted && !korvelith_core::utf8::trim_space(*wanted).empty()) {
    auto listing = cal::list_calendars(http::client(), base, chosen->token);
    auto calendars = co_await std::move(listing);
    if (!calendars) co_return ToolResult::error("create_calendar_event failed: " + calendars.error());
    // A name is matched trimmed and in lower case, an id only exactly as given.
    const std::string name = util::lowercase(korvelith_core::utf8::trim_space(*wanted));
    const cal::Calendar* found = nullptr;
    for (const auto& c : *calendars) {
      if (util::lowercase(cal::calendar_display_name(c, email)) == name || c.id == *wanted) {
        found = &c;
        break;
      }
    }
    if (!found) co_return ToolResult::error(fmt::format("calendar {} not found", quote(*wanted)));
    calendar_id = found->id;
  }

  cal::NewEvent event;
  event.title = *arg_str_required(args, "title");
  event.start = span->start;
  event.end = span->end;
  event.all_day = span->all_day;
  event.description = arg_str(args, "description");
  event.location = arg_str(args, "location");
  if (auto list = args.find("attendees"); list != args.end() && list->is_array())
    for (const auto& a : *list)
      if (a.is_string()) event.attendees.push_back(a.get<std::string>());

  auto inserting = cal::insert_event(http::client(), base, std::move(chosen->token), calendar_id, std::move(event));
  auto created = co_await std::move(inserting);
  if (!created) co_return ToolResult::error("create_calendar_event failed: " + created.error());
  co_return ToolResult::json(Json{{"calendar_id", calendar_id},
                                  {"created", true},
                                  {"event_id", created->id},
                                  {"link", created->html_link ? Json(*created->html_link) : Json(nullptr)}});
}

}  // namespace korvelith_agent::tools::google_tools
