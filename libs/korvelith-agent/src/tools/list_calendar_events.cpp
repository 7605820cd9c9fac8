// list_calendar_events: the events of one window across this computer's calendars and
// every shared Google account the call covers, as one text digest.

#include <korvelith_core/decode.hpp>
#include <korvelith_core/utf8.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <map>

#include "korvelith_agent/calendar/store.hpp"
#include "korvelith_agent/http.hpp"
#include "korvelith_agent/memory/bm25.hpp"
#include "korvelith_agent/tools/google_tools.hpp"
#include "korvelith_agent/util.hpp"
#include "tools/schema.hpp"

namespace korvelith_agent::tools::google_tools {

namespace cal = google::calendar;
using calendar_view::Sourced;
using korvelith_core::decode::quote;
using korvelith_core::rt::Task;

namespace {

// Used when `max_results` is missing, negative or not a whole number.
constexpr std::uint32_t kDefaultMax = 200;
// Larger requests are lowered to this: 800 gives 500.
constexpr std::uint32_t kMostResults = 500;
// With a query, words are matched only after the events have been fetched, so each calendar is
// read up to this larger limit; at 200, events that do not match could crowd out the ones that do.
constexpr std::uint32_t kSearchFetch = 2500;
constexpr std::int64_t kDaySeconds = 86'400;

// These names go into the schema, while `resolve_range` compares them one by one and its error
// text lists them again. A new range has to be added in all three places.
constexpr std::array<std::string_view, 9> kRanges = {"today",     "tomorrow",    "yesterday",
                                                     "this_week", "next_week",   "last_week",
                                                     "next_7_days", "next_30_days", "past_7_days"};

std::string out_of_range(std::string_view value) { return fmt::format("{} is out of range", quote(value)); }

// `base` moved by `days` whole days, at the offset in force then; none past the clock's
// reach (a `days` near 2^63 would wrap a plain sum).
std::optional<clock::LocalTime> shift(clock::Instant base, __int128 days) {
  // In 128 bits even 2^63 days, about 8 * 10^32 nanoseconds, fit without wrapping.
  const __int128 ns = static_cast<__int128>(base.time_since_epoch().count()) +
                      days * kDaySeconds * static_cast<__int128>(1'000'000'000);
  if (ns < clock::kStartOfTime.time_since_epoch().count() || ns > clock::kEndOfTime.time_since_epoch().count())
    return std::nullopt;
  // The check above keeps `ns` within the clock's own bounds, so narrowing to 64 bits loses
  // nothing.
  return clock::LocalTime::at(clock::Instant(std::chrono::nanoseconds(static_cast<std::int64_t>(ns))));
}

// Local midnight of a wall-clock date; none when the clock skips or repeats it.
std::optional<clock::Instant> local_midnight(std::chrono::year_month_day date) {
  const auto wall = std::chrono::local_seconds(std::chrono::local_days(date).time_since_epoch());
  const auto resolved = clock::Zone::local().resolve(wall);
  if (resolved.kind != clock::Zone::Resolved::Kind::Unique) return std::nullopt;
  return resolved.first;
}

}  // namespace

// Accepts only the exact form YYYY-MM-DD. "2026-2-3" fails on its length, and "2026-02-30" passes
// the digit loop but is turned down by `ok()`. The length test must come first, because the fixed
// positions are indexed without further checks.
std::optional<std::chrono::year_month_day> read_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int parts[3] = {0, 0, 0};
  const std::pair<std::size_t, std::size_t> spans[3] = {{0, 4}, {5, 2}, {8, 2}};
  for (int i = 0; i < 3; ++i) {
    for (std::size_t j = spans[i].first; j < spans[i].first + spans[i].second; ++j) {
      if (text[j] < '0' || text[j] > '9') return std::nullopt;
      parts[i] = parts[i] * 10 + (text[j] - '0');
    }
  }
  std::chrono::year_month_day date{std::chrono::year(parts[0]), std::chrono::month(static_cast<unsigned>(parts[1])),
                                   std::chrono::day(static_cast<unsigned>(parts[2]))};
  if (!date.ok()) return std::nullopt;
  return date;
}

namespace {

// The UTC year, used only to compare a written year with the ends of the clock.
std::chrono::year year_of(clock::Instant t) {
  return std::chrono::year_month_day(std::chrono::sys_days(std::chrono::floor<std::chrono::days>(t))).year();
}

// The four-digit year a date or timestamp starts with.
std::optional<std::chrono::year> read_year(std::string_view text) {
  if (text.size() < 5 || text[4] != '-') return std::nullopt;
  int year = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    year = year * 10 + (text[i] - '0');
  }
  return std::chrono::year(year);
}

// Tries a bare date first, then a timestamp. `end` matters only for a date: "2026-10-19" as an end
// becomes local midnight of 2026-10-20, while a timestamp is taken as the exact instant it names.
std::expected<clock::LocalTime, std::string> read_bound(std::string_view text, bool end) {
  if (auto date = read_date(text)) {
    // A date that ends a window includes its whole day.
    auto day = std::chrono::sys_days(*date);
    if (end) day += std::chrono::days(1);
    const std::chrono::year_month_day wanted(day);
    // Beyond the clock's reach (about 1678 to 2262) no instant can hold it.
    const auto first = std::chrono::sys_days(std::chrono::floor<std::chrono::days>(clock::kStartOfTime));
    const auto last = std::chrono::sys_days(std::chrono::floor<std::chrono::days>(clock::kEndOfTime));
    // The first and last days are refused as well, since the clock may begin or end partway
    // through them. Testing before `local_midnight` keeps dates out of reach from getting there
    // and gives them their own message.
    if (day <= first || day >= last) return std::unexpected(out_of_range(text));
    auto midnight = local_midnight(wanted);
    if (!midnight) return std::unexpected(fmt::format("{} has no local midnight", quote(text)));
    return clock::LocalTime::at(*midnight);
  }
  // Only a timestamp with its offset names one instant.
  const bool has_time = text.size() > 10 && (text[10] == 'T' || text[10] == 't' || text[10] == ' ');
  // An offset is "Z" or ends like "-05:00", with the colon third and the sign sixth from the end.
  // "2026-10-19T09:00:00" has a colon in both places, so it counts as having none and is refused.
  const bool has_offset = has_time && (text.back() == 'Z' || text.back() == 'z' ||
                                       (text.size() >= 6 && text[text.size() - 3] == ':' &&
                                        (text[text.size() - 6] == '+' || text[text.size() - 6] == '-')));
  if (has_offset) {
    if (auto instant = clock::parse_rfc3339(text)) return *instant;
    // A timestamp in a year beyond the clock's reach is one, just not one it can hold.
    if (auto year = read_year(text)) {
      // Reached only after parsing failed, so a readable timestamp in one of the edge years is
      // still accepted above.
      if (*year <= year_of(clock::kStartOfTime) || *year >= year_of(clock::kEndOfTime))
        return std::unexpected(out_of_range(text));
    }
  }
  return std::unexpected(fmt::format("invalid date {}: use YYYY-MM-DD or an ISO 8601 timestamp", quote(text)));
}

// A JSON integer that fits a signed 64-bit value; fractions, texts and 2^63 or more count
// as absent.
std::optional<std::int64_t> whole_number(const Json& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  // Must come before the signed test: an unsigned number also answers true to `is_number_integer`,
  // and reading a huge one as signed would change its value.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

// A trimmed, non-blank string argument.
std::optional<std::string> trimmed_arg(const Json& args, std::string_view key) {
  auto s = arg_str(args, key);
  if (!s) return std::nullopt;
  // Blank text counts as absent, so a caller that fills an optional argument with "" gets the
  // default behaviour.
  std::string t(korvelith_core::utf8::trim_space(*s));
  if (t.empty()) return std::nullopt;
  return t;
}

std::uint32_t max_results(const Json& args) {
  // 2^63 or more is still a count, only a large one.
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Has to be asked first, because `whole_number` reports such a value as absent and the default
  // of 200 would be used instead of the cap.
  if (auto it = args.find("max_results"); it != args.end() && it->is_number_unsigned() && it->get<std::uint64_t>() > kLargest)
    return kMostResults;
  auto n = whole_number(args, "max_results");
  if (!n || *n < 0) return kDefaultMax;
  // Zero is raised to 1, so a listing always has room for an event.
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(*n, 1, kMostResults));
}

// The window's bounds as the digest shows them: whole seconds at their own offset.
std::string shown(const clock::LocalTime& t) {
  return cal::local_instant(clock::LocalTime::at(std::chrono::floor<std::chrono::seconds>(t.instant)).rfc3339());
}

// The text events are ordered by: the stored start, a date as its midnight, none first.
std::string start_key(const cal::Event& event) {
  // For an all-day event, "2026-10-19" becomes "2026-10-19T00:00:00", which as a prefix sorts
  // ahead of "2026-10-19T00:00:00Z". An event without a start has an empty key and comes before
  // both.
  if (!event.start) return {};
  if (event.start->date_time) return *event.start->date_time;
  if (event.start->date) return *event.start->date + "T00:00:00";
  return {};
}

std::string joined(const std::vector<std::string>& parts, std::string_view by) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += by;
    out += p;
  }
  return out;
}

// The calendars' names, the chosen ones mapped id to name, and the name `wanted` chose.
struct Picked {
  // Holds every calendar of the source, chosen or not, so that the "not found" message can list
  // what there is.
  std::vector<std::string> names;
  std::map<std::string, std::string> chosen;
  // Empty both when no calendar was asked for and when the one asked for is not here; only the
  // caller's `calendar_id` tells these apart.
  std::optional<std::string> matched;
};
Picked pick(const std::vector<cal::Calendar>& calendars, std::string_view fallback, const std::optional<std::string>& wanted) {
  Picked p;
  for (const auto& c : calendars) p.names.push_back(cal::calendar_display_name(c, fallback));
  for (const auto* c : pick_calendars(calendars, fallback, wanted)) {
    const auto name = cal::calendar_display_name(*c, fallback);
    p.chosen.emplace(c->id, name);
    // With a wanted name at most one calendar is picked, so this is set at most once.
    if (wanted) p.matched = name;
  }
  return p;
}

}  // namespace

// Settles the window by precedence: `from`, then `days`, then `range`, then this week. `to` is
// read only alongside `from`, and a `days` that is no whole number is passed over as if absent.
std::expected<Window, std::string> resolve_range(const Json& args, const clock::LocalTime& now) {
  namespace ch = std::chrono;
  // Every window needs today's midnight to exist, even one given by its bounds.
  const auto today = ch::year_month_day(ch::floor<ch::days>(now.wall()));
  const auto midnight = local_midnight(today);
  if (!midnight) return std::unexpected(std::string("no local midnight"));
  const clock::Instant m = *midnight;

  if (auto from = trimmed_arg(args, "from")) {
    auto start = read_bound(*from, false);
    if (!start) return std::unexpected(start.error());
    if (auto to = trimmed_arg(args, "to")) {
      auto end = read_bound(*to, true);
      if (!end) return std::unexpected(end.error());
      return Window{*start, *end};
    }
    // Without `to`, the window runs seven days from its start; a start too near the clock's end
    // for that is out of range.
    auto end = shift(start->instant, 7);
    if (!end) return std::unexpected(out_of_range(*from));
    return Window{*start, *end};
  }

  // A pair of day counts from today's midnight, checked against the clock's reach.
  auto days_from_midnight = [&](__int128 a, __int128 b, std::string_view value) -> std::expected<Window, std::string> {
    auto start = shift(m, a);
    auto end = shift(m, b);
    if (!start || !end) return std::unexpected(out_of_range(value));
    return Window{*start, *end};
  };
  // A count includes today. With 3 the offsets are 0 to 3, today and the next two days; with -3
  // they are -2 to 1, the previous two days and today. Zero and -1 both come to 0 to 1, today
  // alone.
  if (auto n = whole_number(args, "days")) {
    const std::string value = std::to_string(*n);
    if (*n == 0) return days_from_midnight(0, 1, value);
    if (*n > 0) return days_from_midnight(0, *n, value);
    // Widened before negating, since the smallest 64-bit value has no positive counterpart in 64
    // bits.
    return days_from_midnight(-(-static_cast<__int128>(*n) - 1), 1, value);
  }

  const auto r = args.find("range");
  // A `range` that is not a string is treated as missing and gives this week.
  const std::string range = r != args.end() && r->is_string() ? r->get<std::string>() : "this_week";
  // ISO numbers run from Monday 1 to Sunday 7, so this gives 0 for Monday and 6 for Sunday. On a
  // Wednesday it is 2, and this week spans offsets -2 to 5.
  const unsigned since_monday = (ch::weekday(ch::sys_days(today)).iso_encoding() + 6) % 7;
  // Converted to a signed type before the minus; negating the unsigned value would wrap around.
  const __int128 w = -static_cast<__int128>(since_monday);
  if (range == "today") return days_from_midnight(0, 1, range);
  if (range == "tomorrow") return days_from_midnight(1, 2, range);
  if (range == "yesterday") return days_from_midnight(-1, 0, range);
  if (range == "this_week") return days_from_midnight(w, w + 7, range);
  if (range == "next_week") return days_from_midnight(w + 7, w + 14, range);
  if (range == "last_week") return days_from_midnight(w - 7, w, range);
  // These ranges count from the present moment, not from midnight. At 15:00, next_7_days starts at
  // 15:00 today, whereas `days` = 7 starts with the morning.
  auto from_now = [&](__int128 a, __int128 b) -> std::expected<Window, std::string> {
    auto start = shift(now.instant, a);
    auto end = shift(now.instant, b);
    if (!start || !end) return std::unexpected(out_of_range(range));
    return Window{*start, *end};
  };
  if (range == "next_7_days") return from_now(0, 7);
  if (range == "next_30_days") return from_now(0, 30);
  if (range == "past_7_days") return from_now(-7, 0);
  // Names are compared exactly, so "Today" with a capital ends here as well.
  return std::unexpected(fmt::format(
      "invalid `range`: {}. Valid: today, tomorrow, yesterday, this_week, next_week, last_week, next_7_days, "
      "next_30_days, past_7_days, or pass `days` / `from`/`to`.",
      quote(range)));
}

// Returns pointers into `calendars`, so that vector must stay alive and unchanged while they are
// used. An empty result means that no calendar has the wanted name or id.
std::vector<const cal::Calendar*> pick_calendars(const std::vector<cal::Calendar>& calendars, std::string_view fallback,
                                                 const std::optional<std::string>& wanted) {
  std::vector<const cal::Calendar*> out;
  if (!wanted) {
    for (const auto& c : calendars) out.push_back(&c);
    return out;
  }
  const std::string lower = util::lowercase(*wanted);
  for (const auto& c : calendars) {
    // The display name matches in either case, the id only exactly. The first match ends the
    // search, so of two calendars with the same name the earlier one is taken.
    if (util::lowercase(cal::calendar_display_name(c, fallback)) == lower || c.id == *wanted) {
      out.push_back(&c);
      break;
    }
  }
  return out;
}

// Parameters are taken by value because a coroutine keeps them in its frame; references could
// dangle once it is suspended.
Task<std::expected<SourceEvents, std::string>> local_events_for(std::shared_ptr<calendar_view::LocalCalendar> source,
                                                                 Window window, std::optional<std::string> calendar_id) {
  const std::string name = source->label();
  auto listing = source->calendars();
  auto calendars = co_await std::move(listing);
  if (!calendars) co_return std::unexpected(std::move(calendars.error()));
  auto picked = pick(*calendars, name, calendar_id);
  SourceEvents out{{}, std::move(picked.names), std::move(picked.matched)};
  // A calendar this source does not have is no failure: the names go back without a match, and the
  // caller decides after asking the other sources.
  if (picked.chosen.empty()) co_return out;
  auto reading = source->events(window.start.instant, window.end.instant);
  auto events = co_await std::move(reading);
  if (!events) co_return std::unexpected(std::move(events.error()));
  // The source is asked by window alone, so events of calendars that were not chosen are dropped
  // here. The others get the calendar's display name in place of its id.
  for (auto& e : *events)
    if (auto it = picked.chosen.find(e.calendar_id); it != picked.chosen.end())
      out.events.push_back(Sourced{name, it->second, std::move(e)});
  co_return out;
}

// Reads one account from the local mirror if that can answer for the whole window, and otherwise
// from Google. Both ways give the same kind of result, so the caller cannot tell which one served
// it.
Task<std::expected<SourceEvents, std::string>> google_events_for(std::shared_ptr<google::GoogleAccounts> roster,
                                                                  std::shared_ptr<calendar_store::Calendars> store,
                                                                  AccountInfo account, Window window,
                                                                  std::optional<std::string> calendar_id,
                                                                  std::uint32_t fetch) {
  // Refers to the coroutine's own copy of `account`. The lambda below captures the string by
  // value, since it runs on another thread.
  const std::string& email = account.email;
  if (store) {
    // The mirror's lock may be held by a sync writing its files: off the runtime's threads.
    // An account forgotten between the checks reads as not mirrored, never as empty.
    auto reading = korvelith_core::rt::blocking([store, email, window, calendar_id]() -> std::optional<SourceEvents> {
      // A mirror that holds only part of the window is not used; otherwise its gaps would look
      // like free time.
      if (!store->covers(email, window.start.instant, window.end.instant)) return std::nullopt;
      auto calendars = store->calendars(email);
      if (!calendars) return std::nullopt;
      auto picked = pick(*calendars, email, calendar_id);
      SourceEvents out{{}, std::move(picked.names), std::move(picked.matched)};
      // Returned as an answer, not as "not mirrored", so an unknown calendar name does not lead to
      // a live read.
      if (picked.chosen.empty()) return out;
      auto events = store->events_in(email, window.start.instant, window.end.instant);
      if (!events) return std::nullopt;
      for (auto& e : *events)
        if (auto it = picked.chosen.find(e.calendar_id); it != picked.chosen.end())
          out.events.push_back(Sourced{email, it->second, std::move(e)});
      return out;
    });
    // With a mirrored answer, no token is fetched and no request is sent.
    if (auto stored = co_await std::move(reading)) co_return std::move(*stored);
  }

  auto getting = roster->access_token(email);
  auto token = co_await std::move(getting);
  if (!token) co_return std::unexpected(std::move(token.error()));
  const std::string base = roster->config().calendar_base();
  auto listing = cal::list_calendars(http::client(), base, korvelith_core::SecretString(token->view()));
  auto calendars = co_await std::move(listing);
  if (!calendars) co_return std::unexpected(std::move(calendars.error()));
  SourceEvents out;
  // All names are collected before picking, for the same "not found" message that `pick` serves on
  // the other paths.
  for (const auto& c : *calendars) out.calendar_names.push_back(cal::calendar_display_name(c, email));
  for (const auto* c : pick_calendars(*calendars, email, calendar_id)) {
    const std::string name = cal::calendar_display_name(*c, email);
    if (calendar_id) out.matched = name;
    // The calendars are read one after another, and `fetch` applies to each of them, not to the
    // account as a whole.
    auto reading = cal::list_events(http::client(), base, korvelith_core::SecretString(token->view()), c->id,
                                    window.start.rfc3339(), window.end.rfc3339(), fetch);
    auto events = co_await std::move(reading);
    // One calendar that cannot be read makes the whole account unread.
    if (!events) co_return std::unexpected(std::move(events.error()));
    for (auto& e : *events) out.events.push_back(Sourced{email, name, std::move(e)});
  }
  co_return out;
}

// The defaults and limits in these texts are written by hand: "default 200" has to follow
// `kDefaultMax`, and the order of precedence has to follow `resolve_range`.
oai::ToolSchema ListCalendarEvents::schema() const {
  using schema::property;
  Json properties{
      {"range", schema::one_of("Common windows in local time. Weeks run Monday to Monday. Default: this_week.",
                               std::vector<std::string>(kRanges.begin(), kRanges.end()))},
      {"days", property("integer",
                        "Relative window inclusive of today: 3 = today and the next 2 days, -3 = today and the "
                        "previous 2. Overrides `range`.")},
      {"from", property("string", "Start: YYYY-MM-DD (local midnight) or an ISO 8601 timestamp. Overrides `range` and "
                                  "`days`.")},
      {"to", property("string", "End: YYYY-MM-DD (inclusive) or an ISO 8601 timestamp (exclusive). Defaults to `from` "
                                "+ 7 days.")},
      {"account_id", property("string", "Optional email of a shared account; omit for every shared account.")},
      {"calendar_id", property("string", "Optional calendar display name. Omit for every calendar.")},
      {"query", property("string",
                         "Optional words to find in an event's title, location or description, e.g. \"conference\" or "
                         "\"San Francisco\". Events with every word are returned; if none has them all, those with "
                         "any.")},
      {"max_results", property("integer", "Optional cap (default 200).")},
      {"include_cancelled", Json{{"type", "boolean"}}},
      {"include_declined", Json{{"type", "boolean"}}},
  };
  return {"list_calendar_events",
          "List calendar events within a date range — this computer's calendars (the iCalendar files in the calendar "
          "folders you named) where turned on, and shared Google accounts — as a text digest sorted by start "
          "(cancelled and declined events hidden by default). Prefer `range` (named windows) or `days` over "
          "computing `from`/`to`. Defaults: every source; every calendar; this_week. To find an event by what it "
          "was (a conference, a trip, a dentist), pass `query` with a wide range — a whole year is fine — rather "
          "than listing a window and reading through it; and if the owner's date turns up nothing, search wider "
          "before concluding it isn't there. If the result notes a source was not read, tell the owner rather than "
          "reporting an empty calendar.",
          schema::object_schema(std::move(properties))};
}

// Resolves the window, reads each source in turn, then merges, filters and renders in one blocking
// step. A source that fails becomes a note as long as another one could be read, so one expired
// login does not hide the remaining calendars.
Task<ToolResult> ListCalendarEvents::call(const ToolContext& ctx, const Json& args) const {
  const bool google_usable = roster_usable(ctx);
  // Tells a calendar that is turned off from having none, because the owner can do something about
  // the former.
  if (!google_usable && !ctx.local_calendar)
    co_return ToolResult::error(ctx.local_calendar_withheld ? kLocalCalendarOff : kNoCalendar);
  auto window = resolve_range(args, ctx.now);
  if (!window) co_return ToolResult::error(window.error());

  std::optional<std::string> account_id = trimmed_arg(args, "account_id");
  // "me" means the same as naming no account: every source is covered.
  if (account_id && google::same_address(*account_id, "me")) account_id.reset();
  // The local calendar's label works as an account id, so naming it reads that source and nothing
  // else.
  const bool local_read =
      ctx.local_calendar && (!account_id || google::same_address(*account_id, ctx.local_calendar->label()));
  std::vector<AccountInfo> accounts;
  // When the id named the local calendar, looking it up among the Google accounts is skipped, as
  // it is not meant as one.
  if (google_usable && !(local_read && account_id)) {
    auto covered = accounts_for(ctx, args);
    // With the local calendar being read, this can fail only because no Google account is visible,
    // as no account was named. The local calendar then answers alone; without it the error goes to
    // the caller.
    if (covered) accounts = std::move(*covered);
    else if (!local_read) co_return std::move(covered.error());
  }

  const auto calendar_id = trimmed_arg(args, "calendar_id");
  const std::uint32_t max = max_results(args);
  const auto query = trimmed_arg(args, "query");
  std::vector<std::string> terms;
  if (query)
    for (auto& t : bm25::tokenize(*query))
      if (terms.empty() || terms.back() != t) terms.push_back(std::move(t));
  // If the query yields no terms, it filters nothing and the ordinary limit applies.
  const std::uint32_t fetch = terms.empty() ? max : kSearchFetch;

  std::vector<std::string> read, notes, all_names, matched_names;
  std::vector<Sourced> local_events, google_events;
  // Sorts one source's result into the shared lists. A source enters `read` only on success, so
  // the heading names just the sources whose events are really there.
  auto take = [&](const std::string& name, std::expected<SourceEvents, std::string> got, std::vector<Sourced>& into) {
    if (!got) {
      notes.push_back(fmt::format("{}: {}", name, got.error()));
      return;
    }
    read.push_back(name);
    all_names.insert(all_names.end(), got->calendar_names.begin(), got->calendar_names.end());
    if (got->matched) matched_names.push_back(std::move(*got->matched));
    std::move(got->events.begin(), got->events.end(), std::back_inserter(into));
  };
  if (local_read) {
    auto reading = local_events_for(ctx.local_calendar, *window, calendar_id);
    take(ctx.local_calendar->label(), co_await std::move(reading), local_events);
  }
  for (const auto& account : accounts) {
    auto reading = google_events_for(ctx.google, ctx.calendars, account, *window, calendar_id, fetch);
    take(account.email, co_await std::move(reading), google_events);
  }

  // An error only when nothing could be read; an empty calendar that was read is still a success.
  if (read.empty()) co_return ToolResult::error(fmt::format("list_calendar_events failed: {}", joined(notes, "; ")));
  // Judged after all sources have been asked, since the calendar may be in any of them. The names
  // listed come only from sources that could be read.
  if (calendar_id && matched_names.empty())
    co_return ToolResult::error(
        fmt::format("calendar {} not found; calendars: {}", quote(*calendar_id), joined(all_names, ", ")));

  // Only the JSON value true shows these events; the text "true" leaves them hidden.
  const bool include_cancelled = args.value("include_cancelled", Json()) == Json(true);
  const bool include_declined = args.value("include_declined", Json()) == Json(true);
  // Merging, matching, sorting and rendering up to thousands of events is CPU work: off the
  // runtime's threads.
  auto rendering = korvelith_core::rt::blocking([local_events = std::move(local_events),
                                                 google_events = std::move(google_events), terms, include_cancelled,
                                                 include_declined, heading = joined(read, ", "), matched_names,
                                                 from = shown(window->start), to = shown(window->end), query, max,
                                                 budget = ctx.result_budget]() mutable {
    std::size_t hidden = 0;
    std::vector<cal::LabelledEvent> labelled;
    for (auto& s : calendar_view::merge(std::move(local_events), std::move(google_events))) {
      // Declined is judged for the account the event came from, so an invitation can be hidden for
      // one account and listed for another.
      if ((!include_cancelled && s.event.is_cancelled()) || (!include_declined && s.event.is_declined_by(s.source))) {
        // Counted before the query is applied, so the number covers the whole window and not just
        // matching events.
        ++hidden;
        continue;
      }
      labelled.emplace_back(std::move(s.calendar), std::move(s.event));
    }

    bool some_terms = false;
    if (!terms.empty()) {
      std::vector<std::size_t> counts;
      counts.reserve(labelled.size());
      bool any_every = false;
      for (const auto& e : labelled) {
        counts.push_back(cal::matched_terms(e.second, terms));
        any_every = any_every || counts.back() == terms.size();
      }
      // Those with every word, else those with any.
      const std::size_t least = any_every ? terms.size() : 1;
      std::vector<cal::LabelledEvent> kept;
      for (std::size_t i = 0; i < labelled.size(); ++i)
        if (counts[i] >= least) kept.push_back(std::move(labelled[i]));
      labelled = std::move(kept);
      // With a single word, "any" and "every" are the same, so the note needs at least two words
      // and something to show.
      some_terms = !any_every && terms.size() >= 2 && !labelled.empty();
    }
    // Each start key once, then a stable sort on the keys alone.
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(labelled.size());
    for (std::size_t i = 0; i < labelled.size(); ++i) keys.emplace_back(start_key(labelled[i].second), i);
    // Sorts small pairs of key and index instead of whole events; events with equal keys keep the
    // order in which they were merged.
    std::stable_sort(keys.begin(), keys.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    // Taken before the cut below, so the note can say how many events matched in all.
    const std::size_t total = labelled.size();
    std::vector<cal::LabelledEvent> sorted;
    sorted.reserve(std::min<std::size_t>(total, max));
    for (const auto& [key, i] : keys) {
      // The cut comes after the sort, so the events with the lowest start keys are the ones kept.
      if (sorted.size() == max) break;
      // Each index occurs once in `keys`, so no event is moved from twice.
      sorted.push_back(std::move(labelled[i]));
    }

    std::string text = cal::format_digest_within(heading, matched_names, from, to, sorted, hidden, query, budget);
    if (some_terms) text += "\n\n(Note: no event has every word of the query; these have some of them.)";
    // With 230 matches and a cap of 200, the reader learns that 30 are left out and how to reach
    // them.
    if (total > max)
      text += fmt::format(
          "\n\n(Note: {} events matched; only the first {} are listed — raise `max_results`, narrow the range, or "
          "add `query`.)",
          total, max);
    return text;
  });
  std::string text = co_await std::move(rendering);
  // Names the sources that failed, so that a partial answer is not taken for a complete one.
  if (!notes.empty()) text += fmt::format("\n\n(Note: not read — {})", joined(notes, "; "));
  // Left out when an account was named, since the local calendar was then not what the caller
  // asked about.
  if (ctx.local_calendar_withheld && !account_id) text += fmt::format("\n\n(Note: {})", kLocalCalendarOff);
  co_return ToolResult::ok(std::move(text));
}

}  // namespace korvelith_agent::tools::google_tools
