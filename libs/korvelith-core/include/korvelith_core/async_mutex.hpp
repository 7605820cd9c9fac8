#pragma once

// A lock with one holder for coroutines: waiting for it suspends the coroutine, never a
// thread, so it may be held across a wait (a model start, an agent opening, a paced
// request's sleep) where a std::mutex must not be.
//
// By default a released lock goes to whoever asks first once it is free: a coroutine
// already running may take it before a woken waiter resumes (callers rely on that to see
// a run that is still waiting). A first-come-first-served lock hands it to the longest
// waiter instead, so no newcomer ever overtakes the queue.
//
//   auto held = co_await lock.acquire();   // released when `held` goes
//   if (auto held = lock.try_acquire()) ...

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "korvelith_core/detail/waiters.hpp"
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

  enum class Order {
    Any,                   // a newcomer may take a just-released lock before a woken waiter
    FirstComeFirstServed,  // a release hands the lock to the longest waiter
  };

  explicit AsyncMutex(Order order = Order::Any);
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock. A waiter cancelled before its turn leaves the queue. The mutex
  // must outlive its guards.
  rt::Task<Guard> acquire();
  // The lock when it is free now.
  std::optional<Guard> try_acquire();
  // How many wait for it now.
  std::size_t waiting() const;

 private:
  struct State {
    explicit State(Order o) : order(o) {}
    const Order order;
    std::mutex mutex;
    bool held = false;  // first come first served: stays true while the lock passes on
    detail::Waiters waiters;
  };
  void hand_on();

  std::shared_ptr<State> state_;
};

}  // namespace korvelith_core
