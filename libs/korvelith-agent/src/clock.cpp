/*
 * Writes and reads RFC 3339 times around an instant paired with its zone offset. One formatter
 * serves both output methods, and one syntax parser serves both readers, which differ only in what
 * they do with times out of range. A parsed time is shown in the zone the caller passes, not in
 * the offset written in the text.
 */
#include "korvelith_agent/clock.hpp"

#include <fmt/format.h>

namespace korvelith_agent::clock {

namespace {

using namespace std::chrono;


// A negative fraction_digits picks the shortest of 0, 3, 6 or 9 digits that loses nothing:
// 120000000 ns gives ".120", while 1500 ns needs all nine, ".000001500".
std::string format(const LocalTime& lt, int fraction_digits) {
  const auto local = lt.instant + lt.offset;
  // Rounding down instead of toward zero keeps times before 1970 right: one second before the
  // epoch is day -1 at 23:59:59.
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const auto since_midnight = local - day;
  const hh_mm_ss<nanoseconds> hms{since_midnight};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  const int64_t nanos = hms.subseconds().count();
  int digits = fraction_digits;
  if (digits < 0) {
    digits = nanos == 0 ? 0 : nanos % 1000000 == 0 ? 3 : nanos % 1000 == 0 ? 6 : 9;
  }
  if (digits == 3) out += fmt::format(".{:03}", nanos / 1000000);
  if (digits == 6) out += fmt::format(".{:06}", nanos / 1000);
  if (digits == 9) out += fmt::format(".{:09}", nanos);
  const auto off = lt.offset.count();
  if (off == 0) {
    out += 'Z';
  } else {
    // The sign is split off first so that division works on a positive number: -12600 gives 3 and
    // 30, written "-03:30".
    const auto a = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  }
  return out;
}

// Checks the bounds itself and writes `out` only on success.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

LocalTime LocalTime::now(const Zone& zone) { return at(time_point_cast<nanoseconds>(system_clock::now()), zone); }

LocalTime LocalTime::at(Instant instant, const Zone& zone) { return LocalTime{instant, zone.offset_at(instant)}; }

std::string LocalTime::rfc3339_millis() const {
  LocalTime truncated{floor<milliseconds>(instant), offset};
  return format(truncated, 3);
}

std::string LocalTime::rfc3339() const { return format(*this, -1); }

namespace {

// The instant `s` names, in whole seconds (which hold any year) and the nanoseconds after.
struct Parsed {
  sys_seconds utc;
  nanoseconds fraction;
};

std::optional<Parsed> parse_parts(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The length test comes before the first direct index, so s[4] to s[16] below are within the
  // text.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The first digit counts hundred millions of nanoseconds, so ".5" gives 500000000. After nine
    // digits the scale is 0 and further digits are read but add nothing.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  // A time without "Z" or an offset is refused, since it names no definite instant.
  if (pos >= s.size()) return std::nullopt;
  int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    // The offset is later subtracted to reach UTC: 12:00 at "+02:00" is 7200 seconds ahead, so
    // 10:00.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  // A leap second reads as the last representable instant of that minute.
  const sys_seconds utc = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec > 59 ? 59 : sec) - seconds(offset);
  return Parsed{utc, nanoseconds(nanos)};
}

constexpr sys_seconds kFirstSecond = ceil<seconds>(kStartOfTime);
// One second is held back so that adding a fraction can't pass the end of the range.
constexpr sys_seconds kLastSecond = floor<seconds>(kEndOfTime) - seconds(1);

}  // namespace

std::optional<LocalTime> parse_rfc3339(std::string_view s, const Zone& zone) {
  auto p = parse_parts(s);
  // The range is tested in whole seconds, before the conversion to nanoseconds that a far year
  // would overflow.
  if (!p || p->utc < kFirstSecond || p->utc > kLastSecond) return std::nullopt;
  return LocalTime::at(Instant(p->utc) + p->fraction, zone);
}

std::optional<LocalTime> parse_stored_rfc3339(std::string_view s, const Zone& zone) {
  auto p = parse_parts(s);
  if (!p) return std::nullopt;
  // Early dates read as the Unix epoch, not the range's first second: an age reckoned as
  // now minus that first second is more than the clock can count.
  if (p->utc < sys_seconds{}) return LocalTime::at(Instant(sys_seconds{}), zone);
  // Late dates are clamped as well; only malformed text gives nullopt here.
  if (p->utc > kLastSecond) return LocalTime::at(Instant(kLastSecond), zone);
  return LocalTime::at(Instant(p->utc) + p->fraction, zone);
}

uint64_t unix_millis_now() {
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace korvelith_agent::clock
