#include "korvelith_core/async_mutex.hpp"

namespace korvelith_core {

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

void AsyncMutex::Guard::release() {
  if (mutex_) std::exchange(mutex_, nullptr)->hand_on();
}

void AsyncMutex::hand_on() {
  std::lock_guard lock(state_->mutex);
  // The woken waiter resumes as the holder, so `held` never drops in between for a
  // newcomer to take.
  if (!state_->waiters.empty())
    state_->waiters.wake_one();
  else
    state_->held = false;
}

rt::Task<AsyncMutex::Guard> AsyncMutex::acquire() {
  auto s = state_;
  auto turn = detail::wait_for_change(s, s->mutex, s->waiters, [raw = s.get()] {
    if (raw->held) return false;
    raw->held = true;
    return true;
  });
  co_await std::move(turn);
  co_return Guard(this);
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
