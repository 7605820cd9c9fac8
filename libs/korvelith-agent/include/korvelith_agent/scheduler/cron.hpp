#pragma once

// Cron expressions of six or seven fields: second, minute, hour, day of month, month,
// day of week (1-7 from Sunday, or SUN-SAT), and an optional year (1970-2099). Each field
// is `*` (or `?` in the two day fields), a value, a range `a-b`, any of these with a step
// `/n`, or a comma-separated list of them; months and days of week also take their
// three-letter English names in any case.
//
// When both day fields are restricted, a day matches when either matches, as crontab
// does; when one is `*` or `?`, the other alone decides.

#include "korvelith_agent/clock.hpp"

#include <bitset>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace korvelith_agent::scheduler {

class CronSchedule {
 public:
  // The reason of a refusal names the field and what is wrong with it.
  static std::expected<CronSchedule, std::string> parse(std::string_view text);

  // The first local time strictly after `after` that the expression matches, in `zone`.
  // A matching time that the clock skips fires at the first instant after the gap; one
  // that it shows twice fires once, at the earlier instant. None when nothing matches up
  // to the end of 2099.
  std::optional<clock::LocalTime> next_after(const clock::LocalTime& after,
                                             const clock::Zone& zone = clock::Zone::local()) const;

 private:
  using Bits = std::bitset<130>;  // bit i is the field's smallest value plus i
  bool day_matches(int year, unsigned month, unsigned day) const;

  Bits seconds_, minutes_, hours_, days_, months_, weekdays_, years_;
  bool any_day_ = true, any_weekday_ = true;
};

}  // namespace korvelith_agent::scheduler
