/*
 * Turns a cron expression of six or seven fields, seconds first, into one bit set per field, then
 * searches those sets for the next matching wall-clock second. `parse` splits the text, `field`
 * reads one field's list and `value` a single number or name in it. A bit's index is the value
 * less its field's minimum, and the search subtracts the same minimums, so both sides must change
 * together.
 */
#include "korvelith_agent/scheduler/cron.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <span>
#include <vector>

namespace korvelith_agent::scheduler {

namespace {

using namespace std::chrono;

// Together with the first year, 1970, this gives 130 values, exactly the width of `Parsed::bits`;
// a later year here needs a wider set.
constexpr int last_year = 2099;

struct FieldSpec {
  std::string_view name;
  int min, max;
  std::span<const std::string_view> names;  // names[i] stands for min + i
  bool any_allowed;                          // whether `?` is accepted
};

constexpr std::array<std::string_view, 12> month_names{"jan", "feb", "mar", "apr", "may", "jun",
                                                       "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> weekday_names{"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// `parse` pairs these by index with the fields of the expression and with `targets`, so the order
// matters.
const FieldSpec specs[] = {
    {"seconds", 0, 59, {}, false},      {"minutes", 0, 59, {}, false},
    {"hours", 0, 23, {}, false},        {"days of month", 1, 31, {}, true},
    {"months", 1, 12, month_names, false}, {"days of week", 1, 7, weekday_names, true},
    {"years", 1970, last_year, {}, false},
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Names match in any letter case, and only in fields that have them: `Mar` is 1 + 2 = 3 for months
// but an error for hours.
std::expected<int, std::string> value(const FieldSpec& spec, std::string_view text) {
  if (text.empty()) return std::unexpected(std::string(spec.name) + ": a value is missing");
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Checked first because `std::stoi` throws on a number too large for int.
    if (text.size() > 6) return std::unexpected(std::string(spec.name) + ": " + std::string(text) + " is too large");
    int v = std::stoi(std::string(text));
    if (v < spec.min || v > spec.max)
      return std::unexpected(std::string(spec.name) + ": " + std::string(text) + " is outside " +
                             std::to_string(spec.min) + "-" + std::to_string(spec.max));
    return v;
  }
  auto name = lower(text);
  for (std::size_t i = 0; i < spec.names.size(); ++i)
    if (spec.names[i] == name) return spec.min + static_cast<int>(i);
  return std::unexpected(std::string(spec.name) + ": `" + std::string(text) + "` is not a value");
}

struct Parsed {
  std::bitset<130> bits;
  bool any = false;  // the field was `*` or `?` alone
};

std::expected<Parsed, std::string> field(const FieldSpec& spec, std::string_view text) {
  Parsed out;
  auto fail = [&](std::string why) { return std::unexpected(std::string(spec.name) + ": " + why); };
  if (text == "*" || (spec.any_allowed && text == "?")) {
    out.any = true;
    for (int v = spec.min; v <= spec.max; ++v) out.bits.set(static_cast<std::size_t>(v - spec.min));
    return out;
  }
  while (true) {
    auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    if (item.empty()) return fail("an empty item in the list");
    int step = 1;
    bool stepped = false;
    if (auto slash = item.find('/'); slash != std::string_view::npos) {
      std::string_view s = item.substr(slash + 1);
      if (s.empty() || s.size() > 6 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return fail("`" + std::string(s) + "` is not a step");
      step = std::stoi(std::string(s));
      // A zero step would keep the loop that sets the bits from ever ending.
      if (step == 0) return fail("a step must be at least 1");
      item = item.substr(0, slash);
      stepped = true;
    }
    int lo, hi;
    if (item == "*" || (spec.any_allowed && item == "?")) {
      lo = spec.min;
      hi = spec.max;
    } else if (auto dash = item.find('-'); dash != std::string_view::npos) {
      auto a = value(spec, item.substr(0, dash));
      if (!a) return std::unexpected(a.error());
      auto b = value(spec, item.substr(dash + 1));
      if (!b) return std::unexpected(b.error());
      if (*a > *b) return fail("the range " + std::string(item) + " runs backwards");
      lo = *a;
      hi = *b;
    } else {
      auto a = value(spec, item);
      if (!a) return std::unexpected(a.error());
      lo = *a;
      // A value with a step runs to the end of the field.
      hi = stepped ? spec.max : *a;
    }
    // In minutes, `5/20` runs from 5 to 59 and sets 5, 25 and 45; a bare `5` sets one bit.
    for (int v = lo; v <= hi; v += step) out.bits.set(static_cast<std::size_t>(v - spec.min));
    if (comma == std::string_view::npos) break;
    // A trailing comma leaves an empty rest, which the next turn refuses as an empty item.
    text.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

std::expected<CronSchedule, std::string> CronSchedule::parse(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  if (fields.size() != 6 && fields.size() != 7)
    return std::unexpected("expected 6 or 7 fields, found " + std::to_string(fields.size()));
  CronSchedule c;
  Bits* targets[] = {&c.seconds_, &c.minutes_, &c.hours_, &c.days_, &c.months_, &c.weekdays_, &c.years_};
  for (std::size_t f = 0; f < 7; ++f) {
    auto parsed = field(specs[f], f < fields.size() ? fields[f] : std::string_view("*"));
    if (!parsed) return std::unexpected(parsed.error());
    *targets[f] = parsed->bits;
    // Kept apart from the bits, since `*` and `1-31` fill the same ones but are treated
    // differently by `day_matches`.
    if (f == 3) c.any_day_ = parsed->any;
    if (f == 5) c.any_weekday_ = parsed->any;
  }
  return c;
}

// With both day fields restricted, either one is enough: `13` with `fri` takes the 13th and each
// Friday as well. If one is a wildcard, the other decides alone, because the wildcard's full set
// would let in every day.
bool CronSchedule::day_matches(int year, unsigned month, unsigned day) const {
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  // The search tries days 1 to 31 in each month, so dates such as 30 February end here.
  if (!ymd.ok()) return false;
  const bool by_day = days_.test(day - 1);
  // `c_encoding` is 0 for Sunday, the bit of field value 1.
  const bool by_weekday = weekdays_.test(weekday(sys_days(ymd)).c_encoding());
  if (any_day_ && any_weekday_) return true;
  if (any_day_) return by_weekday;
  if (any_weekday_) return by_day;
  return by_day || by_weekday;
}

std::optional<clock::LocalTime> CronSchedule::next_after(const clock::LocalTime& after, const clock::Zone& zone) const {
  // Walk the wall clock from the first whole second after `after`; the fields' bit sets
  // bound the walk, so an expression that never matches ends at the last year.
  const auto start = floor<seconds>(after.wall()) + seconds(1);
  const auto start_day = floor<days>(start);
  const year_month_day from{start_day};
  const hh_mm_ss<seconds> from_time{start - start_day};
  for (int y = static_cast<int>(from.year()); y <= last_year; ++y) {
    // The start can lie before 1970, where the index would be negative.
    if (y < 1970 || !years_.test(static_cast<std::size_t>(y - 1970))) continue;
    const bool first_year = y == static_cast<int>(from.year());
    for (unsigned m = first_year ? static_cast<unsigned>(from.month()) : 1; m <= 12; ++m) {
      if (!months_.test(m - 1)) continue;
      const bool first_month = first_year && m == static_cast<unsigned>(from.month());
      for (unsigned d = first_month ? static_cast<unsigned>(from.day()) : 1; d <= 31; ++d) {
        if (!day_matches(y, m, d)) continue;
        const bool first_day = first_month && d == static_cast<unsigned>(from.day());
        const local_days date{year_month_day{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)}};
        const int h0 = first_day ? static_cast<int>(from_time.hours().count()) : 0;
        for (int h = h0; h < 24; ++h) {
          if (!hours_.test(static_cast<std::size_t>(h))) continue;
          // Only the starting hour begins partway: from 10:40:20, hour 10 starts at minute 40 and
          // hour 11 at minute 0.
          const int mi0 = first_day && h == h0 ? static_cast<int>(from_time.minutes().count()) : 0;
          for (int mi = mi0; mi < 60; ++mi) {
            if (!minutes_.test(static_cast<std::size_t>(mi))) continue;
            const int s0 = first_day && h == h0 && mi == mi0 ? static_cast<int>(from_time.seconds().count()) : 0;
            for (int s = s0; s < 60; ++s) {
              if (!seconds_.test(static_cast<std::size_t>(s))) continue;
              const auto wall = date + hours(h) + minutes(mi) + seconds(s);
              const auto r = zone.resolve(local_seconds(wall.time_since_epoch()));
              // A wall time that occurs twice resolves to its earlier instant, so during the
              // second pass a later wall time can still give an instant at or before `after`; the
              // walk then goes on.
              if (r.first > after.instant) return clock::LocalTime::at(r.first, zone);
            }
          }
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace korvelith_agent::scheduler
