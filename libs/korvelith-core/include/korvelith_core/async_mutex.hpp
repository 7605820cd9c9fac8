#pragma once

// A lock with one holder for coroutines: waiting for it suspends the coroutine, never a
// thread, so it may be held across a wait (a model start, an agent opening) where a
// std::mutex must not be. Built on a one-slot channel holding the one permit.
//
//   auto held = co_await lock.acquire();   // released when `held` goes
//   if (auto held = lock.try_acquire()) ...

#include <optional>
#include <utility>
#include <variant>

#include "korvelith_core/channel.hpp"
#include "korvelith_core/runtime.hpp"

namespace korvelith_core {

class AsyncMutex {
 public:
  // Gives the permit back when destroyed or released; an empty guard holds nothing.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        mutex_ = std::exchange(o.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release();
    explicit operator bool() const { return mutex_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : mutex_(m) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock; waiters are served one at a time. The mutex must outlive its guards.
  rt::Task<Guard> acquire();
  // The lock when it is free now.
  std::optional<Guard> try_acquire();

 private:
  Channel<std::monostate> slot_;
};

}  // namespace korvelith_core
