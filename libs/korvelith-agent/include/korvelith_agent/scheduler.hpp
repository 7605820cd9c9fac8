#pragma once

// When the assistant runs a prompt on its own: once, every so often, daily at a clock
// time or by a cron expression; the text form the owner and the model write, the line
// shown back to them, the next time a schedule fires, and the duration text that the
// configuration's intervals share.

#include "korvelith_agent/clock.hpp"
#include "korvelith_agent/scheduler/cron.hpp"
#include "korvelith_core/decode.hpp"
#include "korvelith_core/json.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvelith_agent::scheduler {

struct Once {
  clock::LocalTime at;
  friend bool operator==(const Once&, const Once&) = default;
};
struct Interval {
  std::uint64_t secs = 0;
  friend bool operator==(const Interval&, const Interval&) = default;
};
struct Daily {
  std::uint8_t hour = 0, minute = 0;
  friend bool operator==(const Daily&, const Daily&) = default;
};
struct Cron {
  std::string expr;  // as written, trimmed
  friend bool operator==(const Cron&, const Cron&) = default;
};

struct Schedule {
  using Variant = std::variant<Once, Interval, Daily, Cron>;
  Variant value;

  // From the text form: an object with exactly one of `at`, `every`, `daily`, `cron`.
  // `at` is expressed in `zone`.
  static std::expected<Schedule, std::string> parse(const korvelith_core::json::Json& value,
                                                    const clock::Zone& zone = clock::Zone::local());
  // "once at …", "every 90m", "daily at 09:05", "cron `…`".
  std::string describe() const;
  // The first instant strictly after `after` at which the schedule fires, in `zone`.
  std::optional<clock::LocalTime> next_after(const clock::LocalTime& after,
                                             const clock::Zone& zone = clock::Zone::local()) const;
  // The JSON form: "kind" first, then the variant's fields.
  korvelith_core::json::OrderedJson to_json() const;

  friend bool operator==(const Schedule&, const Schedule&) = default;
};

// "90m", "1h30", "2d": whole seconds, never zero.
std::expected<std::uint64_t, std::string> parse_duration(std::string_view text);
// In the largest unit that divides the count exactly: 5400 → "90m", 86400 → "1d".
std::string format_duration(std::uint64_t secs);
// A five-field expression's day-of-week field (Sunday 0 or 7) in the six-field numbering
// (Sunday 1): "1-5" → "2-6", "0,6" → "1,7"; steps and names pass unchanged.
std::string shift_dow(std::string_view field);
// A five-, six- or seven-field expression, validated and parsed.
std::expected<CronSchedule, std::string> cron_schedule(std::string_view expr);

}  // namespace korvelith_agent::scheduler

// The JSON form, read through the one record decoder.
template <>
struct korvelith_core::decode::Text<korvelith_agent::clock::LocalTime> {
  static constexpr std::string_view expecting = "an RFC 3339 date and time";
  static std::expected<korvelith_agent::clock::LocalTime, std::string> parse(std::string_view text) {
    if (auto t = korvelith_agent::clock::parse_stored_rfc3339(text)) return *t;
    return std::unexpected("input is not an RFC 3339 date and time with an offset");
  }
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::scheduler::Once> {
  static constexpr std::string_view expecting = "struct variant Schedule::Once";
  static constexpr auto fields = std::tuple{required("at", &korvelith_agent::scheduler::Once::at)};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::scheduler::Interval> {
  static constexpr std::string_view expecting = "struct variant Schedule::Interval";
  static constexpr auto fields = std::tuple{required("secs", &korvelith_agent::scheduler::Interval::secs)};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::scheduler::Daily> {
  static constexpr std::string_view expecting = "struct variant Schedule::Daily";
  static constexpr auto fields = std::tuple{required("hour", &korvelith_agent::scheduler::Daily::hour),
                                            required("minute", &korvelith_agent::scheduler::Daily::minute)};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::scheduler::Cron> {
  static constexpr std::string_view expecting = "struct variant Schedule::Cron";
  static constexpr auto fields = std::tuple{required("expr", &korvelith_agent::scheduler::Cron::expr)};
};
template <>
struct korvelith_core::decode::Tagged<korvelith_agent::scheduler::Schedule::Variant> {
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view expecting = "internally tagged enum Schedule";
  static constexpr std::array<std::string_view, 4> tokens{"once", "interval", "daily", "cron"};
};
template <>
struct korvelith_core::decode::Kind<korvelith_agent::scheduler::Schedule> {
  static bool read(Reader& r, korvelith_agent::scheduler::Schedule& out) {
    return Kind<korvelith_agent::scheduler::Schedule::Variant>::read(r, out.value);
  }
};
