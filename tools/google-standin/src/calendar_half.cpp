#include "calendar_half.hpp"

#include "wire.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace google_standin::detail {

namespace {

std::string gone() {
  return google_error(410, "Sync token is no longer valid, a full sync is required.", "fullSyncRequired", "GONE");
}

// An RFC 3339 instant, or a date taken as UTC midnight, in milliseconds since 1970.
std::optional<std::int64_t> millis_of(std::string_view s) {
  // Reads exactly n characters at a fixed offset. A field that runs past the end, or one where the
  // number stops early, such as "7-", gives no value.
  auto num = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (at + n > s.size()) return std::nullopt;
    int v = 0;
    auto [end, ec] = std::from_chars(s.data() + at, s.data() + at + n, v);
    if (ec != std::errc() || end != s.data() + at + n) return std::nullopt;
    return v;
  };
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2);
  // The size is tested before s[4] and s[7] are read, so short text is refused without reading
  // past its end.
  if (!y || !mo || !d || s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  // Whole days since 1970: 1970-01-02 is day 1, or 86,400,000 ms.
  const auto days = std::chrono::sys_days(std::chrono::year(*y) / *mo / *d).time_since_epoch().count();
  std::int64_t ms = days * 86'400'000LL;
  if (s.size() == 10) return ms;
  auto h = num(11, 2), mi = num(14, 2), sec = num(17, 2);
  if (!h || !mi || !sec) return std::nullopt;
  ms += ((*h * 60LL + *mi) * 60 + *sec) * 1000;
  // Position 19 follows the seconds. A fraction is stepped over and not added, so 10:00:00.900Z
  // equals 10:00:00Z.
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.')
    while (++pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    }
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) return ms;
  auto oh = num(pos + 1, 2), om = num(pos + 4, 2);
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-') || !oh || !om) return std::nullopt;
  // Local time minus its offset is UTC: 1970-01-01T02:00:00+02:00 is 7,200,000 - 7,200,000 = 0. A
  // time without a zone has already been refused above.
  const std::int64_t offset = (*oh * 60LL + *om) * 60'000;
  return s[pos] == '+' ? ms - offset : ms + offset;
}

// Reads a timed event's "dateTime" or an all-day event's "date", the former first if both are
// there. No value means the field is missing or does not parse, and callers treat that as an
// unknown time.
std::optional<std::int64_t> time_of(const Json& event, const char* which) {
  if (!event.contains(which) || !event[which].is_object()) return std::nullopt;
  const Json& t = event[which];
  for (const char* key : {"dateTime", "date"})
    if (t.contains(key) && t[key].is_string()) return millis_of(t[key].get<std::string>());
  return std::nullopt;
}

std::string sync_token(const std::string& calendar, std::uint64_t change, std::uint64_t epoch) {
  // The calendar id comes last because it may itself hold colons; the two numbers before it
  // cannot.
  return korvelith_core::base64::encode_url(fmt::format("sync:{}:{}:{}", epoch, change, calendar));
}

struct SyncPoint {
  std::uint64_t epoch = 0, change = 0;
  std::string calendar;
};
std::optional<SyncPoint> read_sync_token(std::string_view token) {
  auto text = korvelith_core::base64::decode_url_unpadded(token);
  if (!text || !text->starts_with("sync:")) return std::nullopt;
  SyncPoint p;
  // Position 5 follows "sync:". If the first colon is missing, b becomes npos too, so one test
  // covers both. "sync:0:7:a:b" gives epoch 0, change 7 and calendar "a:b".
  auto a = text->find(':', 5), b = a == std::string::npos ? a : text->find(':', a + 1);
  if (b == std::string::npos) return std::nullopt;
  // std::stoull throws on text that is not a number and on overflow; either makes the token
  // invalid.
  try {
    p.epoch = std::stoull(text->substr(5, a - 5));
    p.change = std::stoull(text->substr(a + 1, b - a - 1));
  } catch (...) {
    return std::nullopt;
  }
  p.calendar = text->substr(b + 1);
  return p;
}

// The query without its page token: what a page token is tied to.
std::string listing_of(const std::string& calendar, const Seen& seen) {
  // Pairs are joined in the order they arrived, so the same parameters in another order make a
  // different listing.
  std::string out = calendar;
  for (const auto& [k, v] : seen.query)
    if (k != "pageToken") out += "&" + k + "=" + v;
  return out;
}

}  // namespace

// Replaces all state, so it also serves to go back to the fixture. Fixture events take change
// numbers like later ones, which puts them before any sync token handed out. An account without
// "email" makes at() throw, and a repeated email replaces the earlier account.
void CalendarHalf::load(const Json& accounts) {
  accounts_.clear();
  page_cap_.reset();
  insert_links_ = true;
  inserts_ = 0;
  for (const auto& a : accounts) {
    Account acc;
    acc.calendars = a.value("calendars", Json::array());
    const Json listed = a.value("events", Json::object());
    for (const auto& [calendar, events] : listed.items())
      for (const auto& e : events) acc.events[calendar].list.push_back(Stored{e, ++acc.changes, false});
    accounts_[a.at("email").get<std::string>()] = std::move(acc);
  }
}

std::string CalendarHalf::route_of(const std::string& method, const std::vector<std::string>& rest) {
  if (rest.size() == 3 && rest[0] == "users" && rest[1] == "me" && rest[2] == "calendarList" && method == "GET")
    return "calendarList.list";
  // The path parts "calendars", "work", "events" give events.list for GET and events.insert for
  // POST. An empty result means that the path or method is not a calendar route.
  if (rest.size() == 3 && rest[0] == "calendars" && !rest[1].empty() && rest[2] == "events") {
    if (method == "GET") return "events.list";
    if (method == "POST") return "events.insert";
  }
  return {};
}

// The pointer leads into accounts_ and is valid only until the next load, which clears the map.
CalendarHalf::Account* CalendarHalf::account(const std::string& email) {
  auto it = accounts_.find(email);
  return it == accounts_.end() ? nullptr : &it->second;
}

// The calendar a path names: "primary" is the account's primary calendar, as the API has it.
std::string CalendarHalf::Account::resolve(const std::string& calendar, const std::string& email) const {
  if (calendar != "primary") return calendar;
  // Without a calendar marked primary, the account's email serves as the id.
  for (const auto& c : calendars)
    if (c.value("primary", false)) return wire::id_of(c);
  return email;
}

bool CalendarHalf::Account::knows(const std::string& calendar) const {
  // Events alone make a calendar known, so put_event can open one that the calendar list does not
  // show.
  return events.contains(calendar) ||
         std::any_of(calendars.begin(), calendars.end(), [&](const Json& c) { return wire::id_of(c) == calendar; });
}

CalendarAnswer CalendarHalf::answer(const std::string& email, const Seen& seen, const std::vector<std::string>& rest) {
  Account* acc = account(email);
  if (acc == nullptr) return {404, wire::not_found()};
  if (seen.route == "calendarList.list") return calendar_list(*acc, seen);
  // The name is resolved before the check and the hand-over, so "primary" and the real id reach
  // the same events and sync tokens.
  const std::string calendar = acc->resolve(rest.at(1), email);
  if (!acc->knows(calendar)) return {404, wire::not_found()};
  if (seen.route == "events.list") return list_events(*acc, calendar, seen);
  return insert(*acc, calendar, seen);
}

CalendarAnswer CalendarHalf::calendar_list(Account& acc, const Seen& seen) {
  auto asked = wire::count_param(seen.query, "maxResults", 100, 250);
  if (!asked) return {400, wire::invalid("Invalid value for maxResults")};
  // The cap can only lower what was asked: 250 with a cap of 2 gives 2, and without a cap it stays
  // 250.
  const std::size_t size = std::min(*asked, page_cap_.value_or(*asked));
  const std::string listing = listing_of("calendarList", seen);
  auto offset = wire::page_offset(wire::query_value(seen.query, "pageToken"), listing);
  if (!offset) return {400, wire::invalid("Invalid page token")};
  Json reply = {{"kind", "calendar#calendarList"}, {"etag", "\"standin\""}, {"items", Json::array()}};
  for (std::size_t i = *offset; i < acc.calendars.size() && i < *offset + size; ++i) reply["items"].push_back(acc.calendars[i]);
  // With 5 calendars and a size of 2 the pages start at 0, 2 and 4; 4 + 2 is past the end, so the
  // third page carries the sync token instead of a page token.
  if (*offset + size < acc.calendars.size())
    reply["nextPageToken"] = wire::page_token(*offset + size, listing);
  else
    reply["nextSyncToken"] = "calendar-list-sync";
  return {200, wire::dump(reply)};
}

CalendarAnswer CalendarHalf::list_events(Account& acc, const std::string& calendar, const Seen& seen) {
  // Creates the entry when the calendar is in the calendar list but has no events yet; the listing
  // is then empty.
  Events& events = acc.events[calendar];
  // The mirror relies on each occurrence of a repeating event coming as an event.
  if (wire::query_value(seen.query, "singleEvents") != "true")
    return {400, wire::invalid("singleEvents must be true for this stand-in")};
  auto asked = wire::count_param(seen.query, "maxResults", 250, 2500);
  // Zero is refused because such a page would carry no items and a page token for the same offset,
  // and a client would never reach the end.
  if (!asked || wire::query_value(seen.query, "maxResults") == "0") return {400, wire::invalid("Invalid value for maxResults")};
  const std::size_t size = std::min(*asked, page_cap_.value_or(*asked));
  const bool show_deleted = wire::query_value(seen.query, "showDeleted") == "true";

  std::vector<Json> items;
  if (auto token = wire::query_value(seen.query, "syncToken")) {
    // The API refuses a sync token together with a window or an order.
    for (const char* key : {"timeMin", "timeMax", "orderBy", "updatedMin", "q"})
      if (wire::query_value(seen.query, key)) return {400, wire::invalid("Sync token cannot be used with other filters")};
    // A token that cannot be read, or that belongs to another calendar, is a 400. Only a
    // well-formed one from an earlier epoch is a 410, which tells the client to sync in full. A
    // token taken at change 7 then yields the events numbered 8 and up.
    auto point = read_sync_token(*token);
    if (!point || point->calendar != calendar) return {400, wire::invalid("Invalid sync token value.")};
    if (point->epoch != acc.epoch) return {410, gone()};
    // Deletions since the token always come, as cancelled events.
    for (const auto& s : events.list)
      if (s.changed > point->change)
        items.push_back(s.deleted ? Json{{"kind", "calendar#event"}, {"id", wire::id_of(s.json)}, {"status", "cancelled"}} : s.json);
  } else {
    const auto min = wire::query_value(seen.query, "timeMin"), max = wire::query_value(seen.query, "timeMax");
    const auto lo = min ? millis_of(*min) : std::nullopt, hi = max ? millis_of(*max) : std::nullopt;
    // A bound that was given but does not parse is an error; one that was not given leaves that
    // side open.
    if ((min && !lo) || (max && !hi)) return {400, wire::invalid("Bad Request")};
    for (const auto& s : events.list) {
      if (s.deleted && !show_deleted) continue;
      const auto start = time_of(s.json, "start"), end = time_of(s.json, "end");
      // Both bounds are exclusive: for 10:00 to 11:00, an event ending at 10:00 or starting at
      // 11:00 is left out, while 09:30 to 10:30 is kept. An event with an unknown time is not
      // filtered on that side.
      if (lo && end && *end <= *lo) continue;
      if (hi && start && *start >= *hi) continue;
      items.push_back(s.deleted ? Json{{"kind", "calendar#event"}, {"id", wire::id_of(s.json)}, {"status", "cancelled"}} : s.json);
    }
    // The stable sort keeps list order among equal starts. Events without a readable start count
    // as 0.
    if (wire::query_value(seen.query, "orderBy") == "startTime")
      std::stable_sort(items.begin(), items.end(), [](const Json& a, const Json& b) {
        return time_of(a, "start").value_or(0) < time_of(b, "start").value_or(0);
      });
  }
  const std::string listing = listing_of(calendar, seen);
  // The items are collected anew for each page, so the offset counts into the list as it stands at
  // this request.
  auto offset = wire::page_offset(wire::query_value(seen.query, "pageToken"), listing);
  if (!offset) return {400, wire::invalid("Invalid page token")};
  Json reply = {{"kind", "calendar#events"}, {"summary", calendar}, {"items", Json::array()}};
  for (std::size_t i = *offset; i < items.size() && i < *offset + size; ++i) reply["items"].push_back(items[i]);
  if (*offset + size < items.size())
    reply["nextPageToken"] = wire::page_token(*offset + size, listing);
  else
    reply["nextSyncToken"] = sync_token(calendar, acc.changes, acc.epoch);
  return {200, wire::dump(reply)};
}

CalendarAnswer CalendarHalf::insert(Account& acc, const std::string& calendar, const Seen& seen) {
  Json body = Json::parse(seen.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return {400, wire::invalid("Parse Error")};
  Events& events = acc.events[calendar];
  // Kept before the server's own fields are added, so a test sees just what the client sent.
  events.inserted.push_back(body);
  Json made = body;
  // The counter is shared by all accounts and restarts only in load, so ids do not repeat in
  // between. The first is standin000001, and it replaces any id the client sent.
  const std::string id = fmt::format("standin{:06}", ++inserts_);
  made["kind"] = "calendar#event";
  made["id"] = id;
  made["status"] = "confirmed";
  if (insert_links_) made["htmlLink"] = "https://calendar.example/event?eid=" + id;
  events.list.push_back(Stored{made, ++acc.changes, false});
  return {200, wire::dump(made)};
}

// Does nothing for an unknown account. A replaced event keeps its place in the list but takes a
// new change number, so the next sync reports it; replacing a deleted event brings it back.
void CalendarHalf::put_event(const std::string& email, const std::string& calendar, Json event) {
  Account* acc = account(email);
  if (acc == nullptr) return;
  auto& list = acc->events[calendar].list;
  const std::string id = wire::id_of(event);
  auto it = std::find_if(list.begin(), list.end(), [&](const Stored& s) { return wire::id_of(s.json) == id; });
  if (it == list.end()) {
    list.push_back(Stored{std::move(event), ++acc->changes, false});
  } else {
    *it = Stored{std::move(event), ++acc->changes, false};
  }
}

void CalendarHalf::delete_event(const std::string& email, const std::string& calendar, const std::string& id) {
  Account* acc = account(email);
  if (acc == nullptr) return;
  for (auto& s : acc->events[calendar].list)
    if (wire::id_of(s.json) == id && !s.deleted) {
      // The entry stays, marked, so that syncs can report it as cancelled. One already deleted
      // keeps its old number and is not reported again to a client that has seen it.
      s.deleted = true;
      s.changed = ++acc->changes;
    }
}

void CalendarHalf::expire_sync_tokens(const std::string& email) {
  // Tokens carry the epoch they were made in, so one step outdates those of all the account's
  // calendars while the events stay as they are.
  if (Account* acc = account(email)) ++acc->epoch;
}

std::vector<Json> CalendarHalf::inserted(const std::string& email, const std::string& calendar) const {
  auto a = accounts_.find(email);
  if (a == accounts_.end()) return {};
  // Looks up with find, since adding an entry here would make an unknown calendar known.
  auto e = a->second.events.find(calendar);
  return e == a->second.events.end() ? std::vector<Json>{} : e->second.inserted;
}

}  // namespace google_standin::detail
