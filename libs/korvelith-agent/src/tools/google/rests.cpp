/*
 * Keeps one rest deadline per account id and answers whether it still holds. The map is touched
 * only under `mutex_`, and deadlines are compared with `now()`, a steady clock plus an adjustable
 * skew.
 */
#include "korvelith_agent/tools/google/rests.hpp"

#include <algorithm>

namespace korvelith_agent {

bool Rests::cooling(std::string_view account_id) {
  const auto t = now();
  std::lock_guard lock(mutex_);
  auto it = until_.find(account_id);
  if (it == until_.end()) return false;
  if (t < it->second) return true;
  // A lapsed entry is dropped here, after which `left` reports no entry.
  until_.erase(it);
  return false;
}

std::optional<std::optional<Rests::Duration>> Rests::left(std::string_view account_id) const {
  const auto t = now();
  std::lock_guard lock(mutex_);
  auto it = until_.find(account_id);
  if (it == until_.end()) return std::nullopt;
  // An outer value with an empty inner one means an entry whose rest is over; no entry gives an
  // empty outer value.
  if (it->second <= t) return std::optional<Duration>{};
  return std::optional<Duration>{it->second - t};
}

bool Rests::extend(std::string_view account_id, Monotonic until) {
  const auto t = now();
  std::lock_guard lock(mutex_);
  auto it = until_.find(account_id);
  if (it == until_.end()) {
    until_.emplace(std::string(account_id), until);
    return false;
  }
  const bool resting = it->second > t;
  // Never shortens a rest, unlike `replace`.
  it->second = std::max(it->second, until);
  return resting;
}

bool Rests::replace(std::string_view account_id, Monotonic until) {
  std::lock_guard lock(mutex_);
  auto [it, fresh] = until_.insert_or_assign(std::string(account_id), until);
  // True for a lapsed entry too.
  return !fresh;
}

void Rests::end(std::string_view account_id) {
  std::lock_guard lock(mutex_);
  if (auto it = until_.find(account_id); it != until_.end()) until_.erase(it);
}

Rests::Monotonic Rests::now() const {
  return std::chrono::steady_clock::now() + std::chrono::nanoseconds(skew_ns_.load());
}

void Rests::advance_clock(Duration by) {
  skew_ns_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(by).count());
}

}  // namespace korvelith_agent
