/*
 * Remembers which engines refused to answer and for how long to leave them alone. `record` opens
 * or lengthens a suspension after a block or rate limit and `suspended` reports the time left,
 * both under one mutex.
 */
#include "korvelith_search/health.hpp"

#include <algorithm>

namespace korvelith_search::health {

namespace {

constexpr std::uint32_t kMaxExponent = 8;

}  // namespace

Health::Health() : Health([] { return Clock::now(); }) {}

Health::Health(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

Health& Health::global() {
  static Health GLOBAL;
  return GLOBAL;
}

std::optional<Clock::duration> Health::suspended(engine::EngineId id) const {
  std::lock_guard lock(mutex_);
  auto it = book_.find(id);
  if (it == book_.end()) return std::nullopt;
  const auto now = now_();
  // An expired entry stays in the book, so its strikes still lengthen the next suspension until a
  // success erases it.
  if (now > it->second.until) return std::nullopt;
  return it->second.until - now;
}

std::optional<std::chrono::seconds> Health::record(engine::EngineId id,
                                                   const std::expected<engine::Page, engine::EngineError>& outcome) {
  using Kind = engine::EngineError::Kind;
  std::lock_guard lock(mutex_);
  if (outcome) {
    book_.erase(id);
    return std::nullopt;
  }
  std::uint64_t base = 0, ceiling = 0;
  if (outcome.error().kind == Kind::Blocked) {
    base = 3'600;
    ceiling = 86'400;
  } else if (outcome.error().kind == Kind::RateLimited) {
    base = 300;
    ceiling = 3'600;
  } else {
    return std::nullopt;
  }
  auto it = book_.find(id);
  const std::uint32_t strikes = it == book_.end() ? 0 : it->second.strikes;
  // The length doubles per strike up to the ceiling: blocks give 1, 2, 4, 8, 16, then 24 hours;
  // rate limits 5, 10, 20, 40, then 60 minutes.
  const std::chrono::seconds length(std::min(ceiling, base << std::min(strikes, kMaxExponent)));
  book_[id] = Suspension{now_() + length, strikes + 1};
  return length;
}

}  // namespace korvelith_search::health
