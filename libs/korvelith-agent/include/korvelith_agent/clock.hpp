#pragma once

#include <korvelith_core/tz.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace korvelith_agent::clock {

using Instant = korvelith_core::tz::Instant;
// The process's zone or one named from the system's database (korvelith_core::tz).
using Zone = korvelith_core::tz::Zone;

// The range of instants the agent works with: nanosecond instants reach only about
// 1678 to 2262, and a day short of either end, an instant's wall-clock time is
// representable at any offset too. Dates outside are refused when read, and schedules
// end at kEndOfTime.
inline constexpr Instant kStartOfTime = Instant::min() + std::chrono::hours(24);
inline constexpr Instant kEndOfTime = Instant::max() - std::chrono::hours(24);

// An instant together with the local UTC offset in force at it: what the host's clock
// hands out and what the stores write as RFC 3339 text.
struct LocalTime {
  Instant instant{};
  std::chrono::seconds offset{0};

  // The current time with the offset of `zone` (the machine's by default).
  static LocalTime now(const Zone& zone = Zone::local());
  // `instant` with the offset of `zone` in force at that instant (daylight saving included).
  static LocalTime at(Instant instant, const Zone& zone = Zone::local());

  LocalTime plus(std::chrono::seconds d, const Zone& zone = Zone::local()) const { return at(instant + d, zone); }
  // The wall-clock time this instant shows at its offset.
  std::chrono::local_time<std::chrono::nanoseconds> wall() const {
    return std::chrono::local_time<std::chrono::nanoseconds>((instant + offset).time_since_epoch());
  }

  // RFC 3339 with exactly three fraction digits, "Z" for a zero offset.
  std::string rfc3339_millis() const;
  // RFC 3339 with a fraction only when it is not zero (3, 6 or 9 digits, as few as
  // represent it exactly), "Z" for a zero offset.
  std::string rfc3339() const;

  friend bool operator==(const LocalTime& a, const LocalTime& b) {
    return a.instant == b.instant && a.offset == b.offset;
  }
};

// Reads any RFC 3339 instant ("T" or "t" or a blank between date and time, "Z"/"z" or
// an offset) and expresses it in the offset of `zone` in force at that instant. One
// before kStartOfTime or after kEndOfTime is no date this clock can hold: none.
std::optional<LocalTime> parse_rfc3339(std::string_view text, const Zone& zone = Zone::local());
// As parse_rfc3339, but for the agent's own files: a date after the range reads as its
// last second, one before 1970 as the Unix epoch, so one such date cannot make a whole
// file unreadable.
std::optional<LocalTime> parse_stored_rfc3339(std::string_view text, const Zone& zone = Zone::local());

// Unix time in milliseconds now (0 before 1970).
uint64_t unix_millis_now();

}  // namespace korvelith_agent::clock
