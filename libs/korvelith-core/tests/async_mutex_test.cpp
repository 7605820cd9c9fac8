#include "korvelith_core/async_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include "korvelith_core/cancel.hpp"

#include "korvelith_core/channel.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_testing/testing.hpp"

namespace {

namespace rt = korvelith_core::rt;
using korvelith_core::AsyncMutex;

// A waiter gets the lock only once the holder lets go, and holds it until it lets go itself.
TEST(AsyncMutex, OneHolderAtATime) {
  AsyncMutex mutex;
  auto held = mutex.try_acquire();
  ASSERT_TRUE(held && *held);
  EXPECT_FALSE(mutex.try_acquire());

  korvelith_core::Channel<int> let_go(1);
  std::promise<void> got;
  rt::spawn("waiter", [](AsyncMutex& m, korvelith_core::Channel<int> release,
                         std::promise<void>& acquired) -> rt::Task<void> {
    auto guard = co_await m.acquire();
    acquired.set_value();
    co_await release.recv();
  }(mutex, let_go, got));

  AsyncMutex::Guard moved = std::move(*held);
  EXPECT_FALSE(*held);
  EXPECT_FALSE(mutex.try_acquire());
  moved.release();
  got.get_future().wait();
  EXPECT_FALSE(mutex.try_acquire());
  ASSERT_TRUE(let_go.try_send(1));
  EXPECT_TRUE(korvelith_testing::eventually([&] { return mutex.try_acquire().has_value(); }));
}

// Waiters are served in the order they asked, and a newcomer arriving while the lock
// passes on never overtakes them; a waiter cancelled before its turn leaves the queue.
TEST(AsyncMutex, FirstComeFirstServed) {
  AsyncMutex mutex(AsyncMutex::Order::FirstComeFirstServed);
  auto held = mutex.try_acquire();
  ASSERT_TRUE(held);

  std::mutex order_mutex;
  std::vector<int> order;
  std::atomic<int> done = 0;
  korvelith_core::CancelToken quitter;
  auto late = [&]() -> rt::Task<void> {
    auto g = co_await mutex.acquire();
    std::lock_guard l(order_mutex);
    order.push_back(99);
    ++done;
  };
  auto waiter = [&](int n, korvelith_core::CancelToken cancel) -> rt::Task<void> {
    auto turn = korvelith_core::until_cancelled(cancel, mutex.acquire());
    auto guard = co_await std::move(turn);
    if (guard) {
      std::lock_guard lock(order_mutex);
      order.push_back(n);
      // A newcomer asks while this waiter holds the lock: it must queue behind the rest.
      if (n == 1) rt::spawn("late", late());
    }
    ++done;
  };
  for (int n = 1; n <= 4; ++n) {
    rt::spawn("waiter", waiter(n, n == 3 ? quitter : korvelith_core::CancelToken{}));
    // Each waiter is queued before the next one starts.
    ASSERT_TRUE(korvelith_testing::eventually([&] { return mutex.waiting() == static_cast<std::size_t>(n); }));
  }
  quitter.cancel();
  ASSERT_TRUE(korvelith_testing::eventually([&] { return done == 1; }));
  held->release();
  ASSERT_TRUE(korvelith_testing::eventually([&] { return done == 5; }));
  std::lock_guard lock(order_mutex);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 4, 99}));
  EXPECT_TRUE(mutex.try_acquire().has_value());
}

}  // namespace
