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
// an offset) and expresses it in the offset of `zone` in force at that instant.
std::optional<LocalTime> parse_rfc3339(std::string_view text, const Zone& zone = Zone::local());

// Unix time in milliseconds now (0 before 1970).
uint64_t unix_millis_now();

}  // namespace korvelith_agent::clock
