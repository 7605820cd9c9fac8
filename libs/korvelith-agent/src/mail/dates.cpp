/*
 * Reads the dates found in mail headers and in search queries, and separates date operators from
 * the rest of a query. Headers go through DateReader, a single forward pass over the text; query
 * values are either a Unix time, a calendar day in the local zone or an age counted back from now.
 * The parsers answer with an empty optional when the text is malformed or outside the clock's
 * range, and split_date_operators turns that into an entry in its ignored list.
 */
#include "korvelith_agent/mail/dates.hpp"

#include <korvelith_core/utf8.hpp>
#include <korvelith_search/text.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>

namespace korvelith_agent::mail {

namespace {

using namespace std::chrono;

// The instants a clock::Instant (nanoseconds in 64 bits) can hold: 1677 to 2262.
std::optional<clock::Instant> instant_of(std::int64_t unix_seconds) {
  // Whole seconds that fit, 9,223,372,036 either side of 1970, so the conversion to nanoseconds
  // below cannot overflow.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (unix_seconds > kMax || unix_seconds < -kMax) return std::nullopt;
  return clock::Instant(seconds(unix_seconds));
}

// A calendar date within the years every instant of them is representable.
std::optional<sys_days> date_of(int y, unsigned m, unsigned d) {
  // 1677 and 2262 fit only in part and are refused whole. That also leaves room for a zone offset
  // that moves the last day of 2261 into 2262.
  if (y < 1678 || y > 2261) return std::nullopt;
  const year_month_day ymd{year(y), month(m), day(d)};
  // Refuses days the calendar lacks, such as 30 February; the callers check only the digits.
  if (!ymd.ok()) return std::nullopt;
  return sys_days(ymd);
}

bool is_fws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A reader of one RFC 2822 date-time, with the obsolete forms mail still carries.
class DateReader {
 public:
  explicit DateReader(std::string_view s) : s_(s) {}

  // Consumes the parts strictly in order: optional day name, day, month, year, time, zone,
  // trailing comments. Each step leaves i_ just past what it read, and the first mismatch ends the
  // read. The day name must be a known one but is not compared with the date.
  std::optional<clock::Instant> read() {
    skip();
    if (at_alpha()) {
      // A day name, then the comma it stands before.
      auto name = word();
      if (!find(kDays, name)) return std::nullopt;
      skip();
      if (!eat(',')) return std::nullopt;
      skip();
    }
    int d = 0;
    if (!number(1, 2, d)) return std::nullopt;
    skip();
    auto mon = find(kMonths, word());
    if (!mon) return std::nullopt;
    skip();
    int y = 0;
    const std::size_t year_start = i_;
    // At most nine digits, which still fit an int; date_of narrows the year later.
    if (!number(2, 9, y)) return std::nullopt;
    const std::size_t year_digits = i_ - year_start;
    // Short years are widened by digit count and not by value: 49 becomes 2049, 50 becomes 1950
    // and 105 becomes 2005, while 0049 stays 49 and is refused by date_of.
    if (year_digits == 2) y += y < 50 ? 2000 : 1900;
    else if (year_digits == 3) y += 1900;
    skip();
    int h = 0, mi = 0, sec = 0;
    // Hours and minutes need two digits each and no blanks around the colon; seconds may be left
    // out and then count as 0.
    if (!number(2, 2, h) || !eat(':') || !number(2, 2, mi)) return std::nullopt;
    if (i_ < s_.size() && s_[i_] == ':') {
      ++i_;
      if (!number(2, 2, sec)) return std::nullopt;
    }
    // 60 is let through for a leap second and lowered to 59 further down.
    if (h > 23 || mi > 59 || sec > 60) return std::nullopt;
    skip();
    auto offset = zone();
    if (!offset) return std::nullopt;
    skip();
    if (!comments()) return std::nullopt;
    auto day = date_of(y, static_cast<unsigned>(*mon), static_cast<unsigned>(d));
    if (!day) return std::nullopt;
    // A leap second reads as the last second of its minute.
    const auto utc = *day + hours(h) + minutes(mi) + seconds(std::min(sec, 59)) - *offset;
    return instant_of(utc.time_since_epoch().count());
  }

 private:
  static constexpr std::array<std::string_view, 7> kDays{"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  static constexpr std::array<std::string_view, 12> kMonths{"jan", "feb", "mar", "apr", "may", "jun",
                                                            "jul", "aug", "sep", "oct", "nov", "dec"};

  // 1-based position of `name` (any case) in `names`.
  template <std::size_t N>
  static std::optional<int> find(const std::array<std::string_view, N>& names, std::string_view name) {
    const std::string lower = korvelith_core::utf8::ascii_lower(name);
    for (std::size_t k = 0; k < N; ++k)
      if (names[k] == lower) return static_cast<int>(k + 1);
    return std::nullopt;
  }

  void skip() {
    while (i_ < s_.size() && is_fws(s_[i_])) ++i_;
  }
  bool at_alpha() const { return i_ < s_.size() && is_alpha(s_[i_]); }
  bool eat(char c) {
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  std::string_view word() {
    const std::size_t start = i_;
    while (i_ < s_.size() && is_alpha(s_[i_])) ++i_;
    return s_.substr(start, i_ - start);
  }
  // Reads a run of min_digits to max_digits digits. A further digit right after the run is a
  // failure, so "123" is not taken as day 12; out is written only on success.
  bool number(std::size_t min_digits, std::size_t max_digits, int& out) {
    const std::size_t start = i_;
    int v = 0;
    while (i_ < s_.size() && is_digit(s_[i_]) && i_ - start < max_digits) v = v * 10 + (s_[i_++] - '0');
    if (i_ - start < min_digits || (i_ < s_.size() && is_digit(s_[i_]))) return false;
    out = v;
    return true;
  }

  // The result is the zone's distance east of UTC, which read subtracts: +0530 gives 19,800
  // seconds, and 10:00 at -0500 becomes 15:00 UTC.
  std::optional<seconds> zone() {
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) {
      const bool minus = s_[i_++] == '-';
      int hhmm = 0;
      // The four digits are read as one number and split by 100, so 0530 becomes 530, then 5 hours
      // and 30 minutes.
      if (!number(4, 4, hhmm) || hhmm % 100 > 59) return std::nullopt;
      const seconds off = hours(hhmm / 100) + minutes(hhmm % 100);
      return minus ? -off : off;
    }
    // A missing zone yields an empty name, which matches nothing below and makes the whole date
    // fail.
    const std::string name = korvelith_core::utf8::ascii_lower(word());
    static constexpr std::pair<std::string_view, int> kNamed[] = {
        {"ut", 0},   {"gmt", 0},  {"utc", 0},  {"z", 0},    {"est", -5}, {"edt", -4},
        {"cst", -6}, {"cdt", -5}, {"mst", -7}, {"mdt", -6}, {"pst", -8}, {"pdt", -7},
    };
    for (const auto& [n, h] : kNamed)
      if (n == name) return hours(h);
    // The military letters were defined with the wrong signs; they mean an unknown zone,
    // read as UTC.
    if (name.size() == 1 && name != "j") return seconds(0);
    return std::nullopt;
  }

  // Any comments "( … )", nested, and white space up to the end.
  bool comments() {
    while (i_ < s_.size()) {
      if (s_[i_] != '(') return false;
      // Depth goes 1, 2, 1, 0 over "(a (b) c)", and the comment ends at 0.
      int depth = 0;
      for (; i_ < s_.size(); ++i_) {
        // A backslash hides the next character, so an escaped parenthesis does not change the
        // depth.
        if (s_[i_] == '\\') {
          ++i_;
          continue;
        }
        if (s_[i_] == '(') ++depth;
        if (s_[i_] == ')' && --depth == 0) break;
      }
      // The text ended inside an open comment.
      if (i_ >= s_.size()) return false;
      ++i_;
      skip();
    }
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// An optional sign and at least one digit, all of `text`, within 64 bits.
std::optional<std::int64_t> signed_integer(std::string_view text) {
  // std::from_chars accepts a minus sign but not a plus, so the plus is removed here.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text == "-") return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Digits followed by anything else are refused, as is a value beyond 64 bits.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<unsigned> small_number(std::string_view text, std::size_t min_digits, std::size_t max_digits) {
  // The length limit also keeps the sum below from overflowing, as callers pass at most 4 digits.
  if (text.size() < min_digits || text.size() > max_digits) return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

// newer_than / older_than: "7d", "3m" (30 days), "1y" (365 days).
std::optional<clock::Instant> relative(std::string_view value, const clock::LocalTime& now) {
  value = korvelith_core::utf8::trim_space(value);
  if (value.size() < 2) return std::nullopt;
  const char unit = value.back();
  const std::int64_t unit_days = unit == 'd' ? 1 : unit == 'm' ? 30 : unit == 'y' ? 365 : 0;
  if (unit_days == 0) return std::nullopt;
  auto count = signed_integer(value.substr(0, value.size() - 1));
  if (!count) return std::nullopt;
  std::int64_t span = 0, span_ns = 0, at = 0;
  // The count comes from the query and can be huge, so each step is checked: "7d" is 604,800
  // seconds before now, while "300y" exceeds 64 bits of nanoseconds and yields nothing.
  if (__builtin_mul_overflow(*count, unit_days * 86'400, &span) ||
      __builtin_mul_overflow(span, std::int64_t{1'000'000'000}, &span_ns) ||
      __builtin_sub_overflow(now.instant.time_since_epoch().count(), span_ns, &at))
    return std::nullopt;
  return clock::Instant(nanoseconds(at));
}

}  // namespace

std::optional<clock::Instant> parse_rfc2822(std::string_view text) { return DateReader(text).read(); }

std::optional<clock::LocalTime> parse_mail_date(std::string_view header) {
  header = korvelith_core::utf8::trim_space(header);
  auto instant = parse_rfc2822(header);
  if (!instant) {
    // A second try without the part before the first comma rescues dates whose day name is
    // unknown: "Weds, 5 Mar 2025 10:00:00 +0000" is read from the 5 on.
    const auto comma = header.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    instant = parse_rfc2822(korvelith_core::utf8::trim_space(header.substr(comma + 1)));
  }
  if (!instant) return std::nullopt;
  return clock::LocalTime::at(*instant);
}

std::optional<clock::LocalTime> parse_query_date(std::string_view text) {
  text = korvelith_core::utf8::trim_space(text);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  // Nine or more digits are Unix seconds. The eight of 20250305 fall short of that and, having no
  // separators, are refused further down.
  if (text.size() >= 9 && std::all_of(text.begin(), text.end(), is_digit)) {
    auto secs = signed_integer(text);
    if (!secs) return std::nullopt;
    auto instant = instant_of(*secs);
    if (!instant) return std::nullopt;
    return clock::LocalTime::at(*instant);
  }
  std::string dashed(text);
  // Slashes and dashes are interchangeable, so 2025/3/5 and 2025-03-05 name the same day.
  std::replace(dashed.begin(), dashed.end(), '/', '-');
  const std::string_view s = dashed;
  const auto first = s.find('-');
  // When there is no first dash, second is npos too, so the one test below covers both.
  const auto second = first == std::string_view::npos ? first : s.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto y = small_number(s.substr(0, first), 4, 4);
  auto m = small_number(s.substr(first + 1, second - first - 1), 1, 2);
  auto d = small_number(s.substr(second + 1), 1, 2);
  if (!y || !m || !d) return std::nullopt;
  auto day = date_of(static_cast<int>(*y), *m, *d);
  if (!day) return std::nullopt;
  // A day means its local midnight, so the instant depends on the machine's zone; a day on which
  // the clocks skip midnight yields nothing.
  const auto midnight = clock::Zone::local().resolve(local_seconds(day->time_since_epoch()));
  if (midnight.kind == clock::Zone::Resolved::Kind::Skipped) return std::nullopt;
  return clock::LocalTime::at(midnight.first);
}

// Each blank-separated token ends up as a plain word in query, as a bound in after or before, or
// in ignored when its date cannot be read. Other operators such as from: are kept as plain words.
DatedQuery split_date_operators(std::string_view query, const clock::LocalTime& now) {
  DatedQuery out;
  std::vector<std::string_view> words;
  // Squashing leaves the tokens apart by single blanks, and no blank inside one.
  const std::string squashed = korvelith_search::text::squash(query);
  // rest, and the views gathered in words, point into squashed, which must stay alive and
  // unchanged until the query is put together at the end.
  std::string_view rest = squashed;
  while (!rest.empty()) {
    const auto blank = rest.find(' ');
    const std::string_view token = rest.substr(0, blank);
    rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);

    // Parentheses are stripped only to look for an operator; a plain word is kept with its own.
    std::string_view core = token;
    while (core.starts_with('(')) core.remove_prefix(1);
    while (core.ends_with(')')) core.remove_suffix(1);
    const auto colon = core.find(':');
    if (colon == std::string_view::npos) {
      words.push_back(token);
      continue;
    }
    const std::string key = korvelith_core::utf8::ascii_lower(core.substr(0, colon));
    const std::string_view value = core.substr(colon + 1);
    // newer_than is a lower bound like after, and older_than an upper bound like before.
    const bool lower = key == "after" || key == "newer_than";
    std::optional<clock::Instant> date;
    if (key == "after" || key == "before") {
      if (auto t = parse_query_date(value)) date = t->instant;
    } else if (key == "newer_than" || key == "older_than") {
      date = relative(value, now);
    } else {
      words.push_back(token);
      continue;
    }
    if (!date) {
      out.ignored.emplace_back(core);
      continue;
    }
    auto& bound = lower ? out.after : out.before;
    // Repeated operators narrow the window: after:2025/1/1 with after:2025/2/1 keeps February, and
    // of two upper bounds the earlier stays, whatever their order.
    if (!bound || (lower ? *date > bound->instant : *date < bound->instant)) bound = clock::LocalTime::at(*date);
  }
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (k > 0) out.query += ' ';
    out.query += words[k];
  }
  return out;
}

}  // namespace korvelith_agent::mail
