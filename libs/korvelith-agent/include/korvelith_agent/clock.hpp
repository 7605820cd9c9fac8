#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace korvelith_agent::clock {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// An instant together with the local UTC offset in force at it: what the host's clock
// hands out and what the stores write as RFC 3339 text.
struct LocalTime {
  Instant instant{};
  std::chrono::seconds offset{0};

  // The current time with the machine's local offset.
  static LocalTime now();
  // `instant` with the local offset in force at that instant (daylight saving included).
  static LocalTime at(Instant instant);

  LocalTime plus(std::chrono::seconds d) const { return at(instant + d); }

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
// an offset) and expresses it in the local offset in force at that instant.
std::optional<LocalTime> parse_rfc3339(std::string_view text);

// Unix time in milliseconds now (0 before 1970).
uint64_t unix_millis_now();

}  // namespace korvelith_agent::clock
