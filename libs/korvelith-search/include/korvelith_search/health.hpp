#pragma once

// The book of engine suspensions: an engine that answered with a bot check or a rate
// limit is left alone for a while, each further strike longer, until it answers again.
// One book serves the process (global()); nothing is written to disk.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "korvelith_search/engine.hpp"

namespace korvelith_search::health {

using Clock = std::chrono::steady_clock;

// One engine's record.
struct Suspension {
  Clock::time_point until;    // suspended while now has not passed it
  std::uint32_t strikes = 0;  // blocks and rate limits since the last page
};

class Health {
 public:
  // An empty book on the monotonic clock; tests pass a clock of their own.
  Health();
  explicit Health(std::function<Clock::time_point()> now);
  Health(const Health&) = delete;
  Health& operator=(const Health&) = delete;

  // The process-wide book (GLOBAL), created empty on first use, kept until exit.
  static Health& global();

  // How much longer the engine stays suspended (zero when its time is exactly now), or
  // nothing.
  std::optional<Clock::duration> suspended(engine::EngineId id) const;

  // Records one query's outcome: a page clears the engine's record; a block suspends it
  // for 1 h doubling per earlier strike up to 24 h, a rate limit for 5 min up to 1 h; any
  // other error changes nothing. The length of the suspension it started, if any.
  std::optional<std::chrono::seconds> record(engine::EngineId id, const std::expected<engine::Page, engine::EngineError>& outcome);

 private:
  std::function<Clock::time_point()> now_;
  mutable std::mutex mutex_;  // held only for one lookup or update
  std::unordered_map<engine::EngineId, Suspension> book_;
};

}  // namespace korvelith_search::health
