#include "korvelith_core/async_mutex.hpp"

namespace korvelith_core {

AsyncMutex::AsyncMutex(Order order) : state_(std::make_shared<State>(order)) {}

void AsyncMutex::Guard::release() {
  if (mutex_) std::exchange(mutex_, nullptr)->hand_on();
}

void AsyncMutex::hand_on() {
  std::lock_guard lock(state_->mutex);
  if (state_->order == Order::FirstComeFirstServed && !state_->waiters.empty()) {
    // The woken waiter resumes as the holder: `held` never drops for a newcomer to take.
    state_->waiters.wake_one();
    return;
  }
  state_->held = false;
  state_->waiters.wake_one();  // it asks again, and may find the lock taken
}

rt::Task<AsyncMutex::Guard> AsyncMutex::acquire() {
  auto s = state_;
  for (;;) {
    bool took = false;
    auto turn = detail::wait_for_change(s, s->mutex, s->waiters, [raw = s.get(), &took] {
      if (raw->held) return false;
      raw->held = true;
      took = true;
      return true;
    });
    co_await std::move(turn);
    if (took || s->order == Order::FirstComeFirstServed) co_return Guard(this);
  }
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (state_->held) return std::nullopt;
  state_->held = true;
  return Guard(this);
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

}  // namespace korvelith_core
