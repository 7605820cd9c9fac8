#include "korvelith_agent/tools/google/calendar.hpp"

#include "tools/google/request.hpp"

#include <algorithm>

namespace korvelith_agent::tools::google::calendar {

namespace {

namespace rt = korvelith_core::rt;
namespace khttp = korvelith_core::http;
using korvelith_core::SecretString;
using request::Query;

constexpr std::uint32_t kDefaultPage = 250;
constexpr std::uint32_t kLargestPage = 2500;

// The reply envelopes, each read by one operation.
struct CalendarListReply {
  std::optional<std::vector<RawCal>> items;
  std::optional<std::string> next_page_token;
};
struct EventsReply {
  std::optional<std::vector<RawEvent>> items;
  std::optional<std::string> next_page_token;
  std::optional<std::string> next_sync_token;
};

}  // namespace
}  // namespace korvelith_agent::tools::google::calendar

template <>
struct korvelith_core::decode::Record<korvelith_agent::tools::google::calendar::CalendarListReply> {
  using T = korvelith_agent::tools::google::calendar::CalendarListReply;
  static constexpr std::string_view expecting = "struct Resp";
  static constexpr auto fields = std::tuple{field("items", &T::items), field("nextPageToken", &T::next_page_token)};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::tools::google::calendar::EventsReply> {
  using T = korvelith_agent::tools::google::calendar::EventsReply;
  static constexpr std::string_view expecting = "struct Resp";
  static constexpr auto fields = std::tuple{field("items", &T::items), field("nextPageToken", &T::next_page_token),
                                            field("nextSyncToken", &T::next_sync_token)};
};

namespace korvelith_agent::tools::google::calendar {

std::string CalError::text() && {
  if (kind == Kind::SyncTokenExpired) return std::string(kSyncTokenExpired);
  return std::move(message);
}

std::expected<khttp::Response, std::string> status_err(std::string_view context, khttp::Response reply) {
  if (reply.status >= 200 && reply.status <= 299) return reply;
  return std::unexpected(request::status_text(context, reply));
}

Result<std::vector<Calendar>> list_calendars(const http::Client& client, std::string base, SecretString token) {
  constexpr std::string_view kContext = "calendars";
  std::vector<Calendar> calendars;
  std::optional<std::string> page;
  for (;;) {
    Query query{{"maxResults", std::to_string(kDefaultPage)}};
    if (page) query.emplace_back("pageToken", *page);
    const std::string url = request::with_query(base + "/users/me/calendarList", query);
    auto reply = co_await request::send(client, "GET", url, token, {}, std::string(kContext));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto ok = status_err(kContext, std::move(*reply));
    if (!ok) co_return std::unexpected(std::move(ok.error()));
    auto listed = request::decode_body<CalendarListReply>(kContext, url, *ok);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    if (listed->items) {
      calendars.reserve(calendars.size() + listed->items->size());
      for (auto& raw : *listed->items) calendars.push_back(std::move(raw).into_calendar());
    }
    if (!listed->next_page_token) co_return calendars;
    page = std::move(listed->next_page_token);
  }
}

rt::Task<std::expected<EventsPage, CalError>> list_events_page(const http::Client& client, std::string base,
                                                                SecretString token, std::string calendar_id,
                                                                EventsQuery q) {
  const std::string context = "events of " + calendar_id;
  const std::uint32_t size = std::clamp<std::uint32_t>(q.max_results.value_or(kDefaultPage), 1, kLargestPage);
  Query query{{"singleEvents", "true"}, {"maxResults", std::to_string(size)}};
  if (q.show_deleted) query.emplace_back("showDeleted", "true");
  if (q.sync_token) {
    query.emplace_back("syncToken", *q.sync_token);
  } else {
    if (q.time_min) query.emplace_back("timeMin", *q.time_min);
    if (q.time_max) query.emplace_back("timeMax", *q.time_max);
    if (q.order_by_start) query.emplace_back("orderBy", "startTime");
  }
  if (q.page_token) query.emplace_back("pageToken", *q.page_token);
  const std::string url =
      request::with_query(base + "/calendars/" + request::escape_segment(calendar_id) + "/events", query);
  auto reply = co_await request::send(client, "GET", url, token, {}, context);
  if (!reply) co_return std::unexpected(CalError::other(std::move(reply.error())));
  if (reply->status == 410) co_return std::unexpected(CalError{CalError::Kind::SyncTokenExpired, {}});
  auto ok = status_err(context, std::move(*reply));
  if (!ok) co_return std::unexpected(CalError::other(std::move(ok.error())));
  auto listed = request::decode_body<EventsReply>(context, url, *ok);
  if (!listed) co_return std::unexpected(CalError::other(std::move(listed.error())));
  EventsPage out;
  if (listed->items) {
    out.events.reserve(listed->items->size());
    for (auto& raw : *listed->items) out.events.push_back(std::move(raw).into_event(calendar_id));
  }
  out.next_page_token = std::move(listed->next_page_token);
  out.next_sync_token = std::move(listed->next_sync_token);
  co_return out;
}

Result<std::vector<Event>> list_events(const http::Client& client, std::string base, SecretString token,
                                       std::string calendar_id, std::string time_min, std::string time_max,
                                       std::uint32_t max) {
  EventsQuery query;
  query.time_min = std::move(time_min);
  query.time_max = std::move(time_max);
  query.max_results = std::min(max, kLargestPage);
  query.order_by_start = true;
  std::vector<Event> events;
  for (;;) {
    auto asked = list_events_page(client, base, token, calendar_id, query);
    auto page = co_await std::move(asked);
    if (!page) co_return std::unexpected(std::move(page.error()).text());
    for (auto& e : page->events) events.push_back(std::move(e));
    if (!page->next_page_token || events.size() >= max) break;
    query.page_token = std::move(page->next_page_token);
  }
  if (events.size() > max) events.resize(max);
  co_return events;
}

Result<CreatedEvent> insert_event(const http::Client& client, std::string base, SecretString token,
                                  std::string calendar_id, NewEvent event) {
  constexpr std::string_view kContext = "create event";
  // Request bodies are written with their keys in byte order.
  using korvelith_core::json::Json;
  const char* key = event.all_day ? "date" : "dateTime";
  Json body = Json::object();
  body["summary"] = event.title;
  body["start"] = Json{{key, event.start}};
  body["end"] = Json{{key, event.end}};
  if (event.description) body["description"] = *event.description;
  if (event.location) body["location"] = *event.location;
  if (!event.attendees.empty()) {
    Json list = Json::array();
    for (const auto& address : event.attendees) list.push_back(Json{{"email", address}});
    body["attendees"] = std::move(list);
  }
  const std::string url = base + "/calendars/" + request::escape_segment(calendar_id) + "/events";
  auto reply = co_await request::send(client, "POST", url, token, korvelith_core::json::dump(body), std::string(kContext));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto ok = status_err(kContext, std::move(*reply));
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  auto parsed = korvelith_core::json::parse(ok->body);
  if (!parsed) co_return std::unexpected(fmt::format("{}: {}", kContext, parsed.error().message));
  const auto id = parsed->find("id");
  if (!parsed->is_object() || id == parsed->end() || !id->is_string())
    co_return std::unexpected(fmt::format("{}: no id in response", kContext));
  CreatedEvent created{id->get<std::string>(), std::nullopt};
  if (auto link = parsed->find("htmlLink"); link != parsed->end() && link->is_string())
    created.html_link = link->get<std::string>();
  co_return created;
}

}  // namespace korvelith_agent::tools::google::calendar
