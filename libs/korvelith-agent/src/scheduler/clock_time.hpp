#pragma once

#include <optional>
#include <string_view>

#include "korvelith_agent/scheduler.hpp"

namespace korvelith_agent::scheduler {

// "HH:MM" as a clock time: one or two digits each, hour 0-23, minute 0-59, nothing else.
std::optional<Daily> parse_clock_time(std::string_view s);

}  // namespace korvelith_agent::scheduler
