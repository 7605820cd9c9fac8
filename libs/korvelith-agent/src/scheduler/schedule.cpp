/*
 * Reads schedules from JSON, works out their next time and writes them as a phrase or as JSON. A
 * `Schedule` holds one of four kinds, and its last three methods visit that value with one
 * overload per kind. The parsers for clock times, durations and cron text report bad input through
 * their return value. A five-field cron expression is rewritten for `CronSchedule`, but the
 * schedule keeps the given text and parses it again for each next time.
 */
#include "korvelith_agent/scheduler.hpp"

#include "scheduler/clock_time.hpp"

#include <chrono>
#include <cstdio>
#include <limits>
#include <vector>

namespace korvelith_agent::scheduler {

namespace {

using namespace std::chrono;
using korvelith_core::decode::quote;
using korvelith_core::decode::quote_char;
namespace json = korvelith_core::json;

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The length of the UTF-8 sequence that starts `s` (1 for a stray byte).
std::size_t char_length(std::string_view s) {
  auto c = static_cast<unsigned char>(s[0]);
  // The lead byte gives the length. The cap covers a sequence cut off at the end of the text; `s`
  // must not be empty.
  std::size_t n = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
  return std::min(n, s.size());
}

// Gives nothing once the value passes 64 bits. Characters aren't checked, so callers pass digits
// alone, and an empty text gives 0.
std::optional<std::uint64_t> digits_value(std::string_view digits) {
  std::uint64_t v = 0;
  for (char c : digits)
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(c - '0'), &v))
      return std::nullopt;
  return v;
}

// The instant a local wall-clock time names: a skipped time fires at the first instant
// after the gap, a repeated one at the earlier instant.
clock::Instant first_instant(local_seconds wall, const clock::Zone& zone) { return zone.resolve(wall).first; }

}  // namespace

// `number` takes up to two digits off the front of `s`, so both calls advance the same view. In
// `123:00` the hour stops at 12 and the `3` stands where the colon must be; in `12:345` the `5` is
// left over. Both are refused.
std::optional<Daily> parse_clock_time(std::string_view s) {
  auto number = [&](int max) -> std::optional<int> {
    std::size_t n = 0;
    while (n < s.size() && n < 2 && s[n] >= '0' && s[n] <= '9') ++n;
    if (n == 0) return std::nullopt;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v * 10 + (s[i] - '0');
    s.remove_prefix(n);
    if (v > max) return std::nullopt;
    return v;
  };
  auto h = number(23);
  if (!h || s.empty() || s[0] != ':') return std::nullopt;
  s.remove_prefix(1);
  auto m = number(59);
  if (!m || !s.empty()) return std::nullopt;
  return Daily{static_cast<std::uint8_t>(*h), static_cast<std::uint8_t>(*m)};
}

// Adds up pairs of number and unit: `1h30m` is 3600 + 1800 = 5400 seconds. A last number without a
// unit counts as minutes, so `90` and `1h30` give 5400 too. Blanks may surround the text but not
// separate the pairs.
std::expected<std::uint64_t, std::string> parse_duration(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty()) return std::unexpected("empty duration");
  const std::string q = quote(t);
  std::uint64_t sum = 0;
  std::size_t digits_start = 0, digits_len = 0;
  auto add = [&](std::uint64_t n, std::uint64_t unit) {
    std::uint64_t part;
    return !__builtin_mul_overflow(n, unit, &part) && !__builtin_add_overflow(sum, part, &sum);
  };
  for (std::size_t i = 0; i < t.size();) {
    if (t[i] >= '0' && t[i] <= '9') {
      if (digits_len == 0) digits_start = i;
      ++digits_len;
      ++i;
      if (i == t.size()) {
        auto n = digits_value(t.substr(digits_start, digits_len));
        if (!n || !add(*n, 60)) return std::unexpected("duration " + q);
      }
      continue;
    }
    const std::string_view unit = t.substr(i, char_length(t.substr(i)));
    i += unit.size();
    auto n = digits_len ? digits_value(t.substr(digits_start, digits_len)) : std::nullopt;
    digits_len = 0;
    if (!n) return std::unexpected("duration " + q + ": expected a number before " + quote_char(unit));
    std::uint64_t secs = unit == "d" ? 86400 : unit == "h" ? 3600 : unit == "m" ? 60 : unit == "s" ? 1 : 0;
    if (secs == 0) return std::unexpected("duration " + q + ": unknown unit " + quote_char(unit) + " (use s, m, h or d)");
    // A sum beyond 64 bits is refused like a number too large.
    if (!add(*n, secs)) return std::unexpected("duration " + q);
  }
  if (sum == 0) return std::unexpected("duration " + q + " is zero");
  return sum;
}

// Picks the largest unit that divides the time evenly: 7200 gives `2h`, 5400 gives `90m`, 61 gives
// `61s`. Zero would divide by each of them, so it is kept for the last line. `parse_duration`
// reads a nonzero result back to the same number.
std::string format_duration(std::uint64_t secs) {
  if (secs != 0 && secs % 86400 == 0) return std::to_string(secs / 86400) + "d";
  if (secs != 0 && secs % 3600 == 0) return std::to_string(secs / 3600) + "h";
  if (secs != 0 && secs % 60 == 0) return std::to_string(secs / 60) + "m";
  return std::to_string(secs) + "s";
}

// Moves weekday numbers from the five-field count, where 0 and 7 are both Sunday, to that of
// `CronSchedule`, where Sunday is 1: `1` becomes 1 % 7 + 1 = 2. A number behind a slash is a step
// and stays, so `1/2,3` turns into `2/2,4`. Names are copied through.
std::string shift_dow(std::string_view field) {
  std::string out, pending;
  bool after_slash = false;
  auto flush = [&] {
    if (pending.empty()) return;
    auto n = digits_value(pending);
    // A number past 32 bits is copied unchanged, and `CronSchedule::parse` then refuses it for its
    // length.
    if (after_slash || !n || *n > std::numeric_limits<std::uint32_t>::max()) out += pending;
    else out += std::to_string(*n % 7 + 1);
    pending.clear();
    after_slash = false;
  };
  for (char c : field) {
    if (c >= '0' && c <= '9') {
      pending += c;
      continue;
    }
    flush();
    out += c;
    if (c == '/') after_slash = true;
  }
  flush();
  return out;
}

// Five fields gain `0` for seconds and `*` for years: `30 7 * * 1-5` becomes `0 30 7 * * 2-6 *`.
// Six or seven fields pass without a shift, so their weekdays must already count Sunday as 1.
std::expected<CronSchedule, std::string> cron_schedule(std::string_view expr) {
  std::vector<std::string_view> fields;
  for (std::size_t i = 0; i < expr.size();) {
    while (i < expr.size() && trim(expr.substr(i, 1)).empty()) ++i;
    std::size_t start = i;
    while (i < expr.size() && !trim(expr.substr(i, 1)).empty()) ++i;
    if (i > start) fields.push_back(expr.substr(start, i - start));
  }
  std::string text;
  if (fields.size() == 6 || fields.size() == 7) {
    text = trim(expr);
  } else if (fields.size() == 5) {
    text = "0 " + std::string(fields[0]) + " " + std::string(fields[1]) + " " + std::string(fields[2]) + " " +
           std::string(fields[3]) + " " + shift_dow(fields[4]) + " *";
  } else {
    return std::unexpected("cron expression " + quote(expr) + " needs five fields (min hour dom month dow)");
  }
  auto parsed = CronSchedule::parse(text);
  if (!parsed) return std::unexpected("cron expression " + quote(expr) + ": " + parsed.error());
  return parsed;
}

// A value that isn't an object has none of the four keys and gets the same error as an empty
// object. Other keys are ignored.
std::expected<Schedule, std::string> Schedule::parse(const json::Json& value, const clock::Zone& zone) {
  const json::Json* found = nullptr;
  std::string_view key;
  int present = 0;
  for (std::string_view k : {"at", "every", "daily", "cron"}) {
    if (!value.is_object()) break;
    auto it = value.find(k);
    if (it == value.end()) continue;
    ++present;
    found = &*it;
    key = k;
  }
  if (present != 1) return std::unexpected("schedule needs exactly one of `at`, `every`, `daily` or `cron`");
  if (!found->is_string()) return std::unexpected("schedule value must be a string: `at`, `every`, `daily` or `cron`");
  const auto& text = found->get_ref<const std::string&>();
  if (key == "at") {
    auto at = clock::parse_rfc3339(text, zone);
    if (!at) return std::unexpected("one-time reminders need an RFC 3339 date and time with a timezone offset");
    return Schedule{Once{*at}};
  }
  if (key == "every") {
    auto secs = parse_duration(text);
    if (!secs) return std::unexpected(secs.error());
    if (*secs < 60) return std::unexpected("an interval must be at least one minute");
    return Schedule{Interval{*secs}};
  }
  if (key == "daily") {
    auto daily = parse_clock_time(text);
    if (!daily) return std::unexpected("daily time " + quote(text) + " is not HH:MM");
    return Schedule{*daily};
  }
  // Parsed here only to refuse a bad expression early; the text is what gets stored, so `describe`
  // and `to_json` show it instead of the seven-field form.
  auto cron = cron_schedule(text);
  if (!cron) return std::unexpected(cron.error());
  return Schedule{Cron{std::string(trim(text))}};
}

std::string Schedule::describe() const {
  struct Describe {
    std::string operator()(const Once& o) const {
      std::string at = o.at.rfc3339();
      if (at.ends_with('Z')) at.replace(at.size() - 1, 1, "+00:00");
      return "once at " + at;
    }
    std::string operator()(const Interval& i) const { return "every " + format_duration(i.secs); }
    std::string operator()(const Daily& d) const {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%02u:%02u", unsigned{d.hour}, unsigned{d.minute});
      return std::string("daily at ") + buf;
    }
    std::string operator()(const Cron& c) const { return "cron `" + c.expr + "`"; }
  };
  // `std::visit` needs an overload for each kind, so a new kind must be added here and in the two
  // visitors below before this compiles.
  return std::visit(Describe{}, value);
}

// With an interval above zero the answer is strictly later than `after`, so passing in a run's own
// time moves on to the following one.
std::optional<clock::LocalTime> Schedule::next_after(const clock::LocalTime& after, const clock::Zone& zone) const {
  struct Next {
    const clock::LocalTime& after;
    const clock::Zone& zone;
    std::optional<clock::LocalTime> operator()(const Once& o) const {
      if (o.at.instant > after.instant) return o.at;
      return std::nullopt;
    }
    std::optional<clock::LocalTime> operator()(const Interval& i) const {
      // Counted in whole seconds: the span from an anchor before 1970 to the end of time
      // is more nanoseconds than 64 bits hold.
      const auto whole = floor<seconds>(after.instant);
      const auto end = floor<seconds>(clock::kEndOfTime);
      // The first test keeps the span positive, as a negative one would turn huge in the cast. An
      // interval shorter than the span also leaves room for the fraction of a second added back
      // below.
      if (whole >= end || i.secs >= static_cast<std::uint64_t>((end - whole).count())) return std::nullopt;
      const sys_seconds next = whole + seconds(static_cast<std::int64_t>(i.secs));
      return clock::LocalTime::at(clock::Instant(next) + (after.instant - whole), zone);
    }
    std::optional<clock::LocalTime> operator()(const Daily& d) const {
      if (d.hour > 23 || d.minute > 59) return std::nullopt;
      const auto day = floor<days>(after.wall());
      const auto clock_time = hours(d.hour) + minutes(d.minute);
      // A wall-clock time past either end names no instant that fits.
      const local_seconds first_wall(ceil<seconds>(clock::kStartOfTime).time_since_epoch());
      const local_seconds last_wall(floor<seconds>(clock::kEndOfTime).time_since_epoch());
      // Tries today, then tomorrow: for 07:30 after 08:00, the second turn gives the answer. The
      // day is added to the wall clock, not 24 hours to an instant, so the time stays 07:30 when
      // the offset changes overnight.
      for (int i = 0; i < 2; ++i) {
        const auto wall = local_seconds((day + days(i)).time_since_epoch()) + clock_time;
        if (wall < first_wall) continue;
        if (wall > last_wall) return std::nullopt;
        const auto t = first_instant(wall, zone);
        if (t > clock::kEndOfTime) return std::nullopt;
        if (t > after.instant) return clock::LocalTime::at(t, zone);
      }
      return std::nullopt;
    }
    // An expression that doesn't parse gives the same answer as one with no match left.
    std::optional<clock::LocalTime> operator()(const Cron& c) const {
      auto parsed = cron_schedule(c.expr);
      if (!parsed) return std::nullopt;
      return parsed->next_after(after, zone);
    }
  };
  return std::visit(Next{after, zone}, value);
}

// The shape differs from what `parse` takes: `every` with `90m` is written as kind `interval` with
// `secs` 5400.
json::OrderedJson Schedule::to_json() const {
  struct Write {
    json::OrderedJson operator()(const Once& o) const { return {{"kind", "once"}, {"at", o.at.rfc3339()}}; }
    json::OrderedJson operator()(const Interval& i) const { return {{"kind", "interval"}, {"secs", i.secs}}; }
    json::OrderedJson operator()(const Daily& d) const {
      return {{"kind", "daily"}, {"hour", d.hour}, {"minute", d.minute}};
    }
    json::OrderedJson operator()(const Cron& c) const { return {{"kind", "cron"}, {"expr", c.expr}}; }
  };
  return std::visit(Write{}, value);
}

}  // namespace korvelith_agent::scheduler
