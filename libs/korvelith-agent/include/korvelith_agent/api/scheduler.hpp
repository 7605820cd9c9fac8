#pragma once

// The assistant's background work once it is open: one task that ticks at a fixed period
// (never two ticks at once, the next period counted from the end of the last tick) and
// ends when its token is cancelled.

#include <korvelith_core/cancel.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "korvelith_agent/agent.hpp"

namespace korvelith_agent::api {

inline constexpr const char* kTickSetting = "KORVELITH_SCHEDULER_TICK_SECS";
inline constexpr std::chrono::seconds kDefaultTick{30};

// A tick setting as written: an optional "+" and decimal digits that fit 64 bits, else
// none. Zero is a period like any other.
std::optional<std::chrono::seconds> parse_tick(std::string_view text);
// KORVELITH_SCHEDULER_TICK_SECS as it stands, or kDefaultTick when unset or unreadable.
std::chrono::seconds scheduler_tick();

// Starts the scheduler of `agent` on the runtime and returns the token that ends it (with
// the loops it started: the mail loop, the detection loop, and the mail scans on the
// mirrors' progress when the host has mirrors). The first tick comes one full period after
// the start.
korvelith_core::CancelToken spawn_scheduler(std::shared_ptr<agent::Agent> agent, std::chrono::seconds period);

}  // namespace korvelith_agent::api
