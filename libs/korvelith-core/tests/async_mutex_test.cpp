#include "korvelith_core/async_mutex.hpp"

#include <gtest/gtest.h>

#include <future>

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

}  // namespace
