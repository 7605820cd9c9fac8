#include "korvelith_core/async_mutex.hpp"

namespace korvelith_core {

AsyncMutex::AsyncMutex() : slot_(1) { (void)slot_.try_send(std::monostate{}); }

void AsyncMutex::Guard::release() {
  if (mutex_) (void)std::exchange(mutex_, nullptr)->slot_.try_send(std::monostate{});
}

rt::Task<AsyncMutex::Guard> AsyncMutex::acquire() {
  co_await slot_.recv();
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_acquire() {
  if (!slot_.try_recv()) return std::nullopt;
  return Guard(this);
}

}  // namespace korvelith_core
