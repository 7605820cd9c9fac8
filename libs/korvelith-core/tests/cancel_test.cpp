#include "korvelith_core/cancel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace rt = korvelith_core::rt;
using korvelith_core::CancelToken;
using namespace std::chrono_literals;

TEST(Cancel, ChildrenFollowTheirParentAndCallbacksRunOnce) {
  CancelToken parent;
  CancelToken copy = parent;
  CancelToken child = parent.child();
  CancelToken grandchild = child.child();
  CancelToken sibling = parent.child();
  int calls = 0, dropped_calls = 0;
  auto keep = grandchild.on_cancel([&] { ++calls; });
  {
    auto dropped = grandchild.on_cancel([&] { ++dropped_calls; });
  }
  sibling.cancel();
  EXPECT_FALSE(parent.is_cancelled()) << "a child never cancels its parent";
  EXPECT_FALSE(child.is_cancelled());

  copy.cancel();
  parent.cancel();
  EXPECT_TRUE(parent.is_cancelled());
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dropped_calls, 0);

  // A child of a child that is already gone still follows the root.
  CancelToken root;
  CancelToken orphan = root.child().child();
  root.cancel();
  EXPECT_TRUE(orphan.is_cancelled());

  // Registering on a cancelled token runs the callback at once.
  auto late = child.on_cancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(parent.child().is_cancelled());
}

TEST(Cancel, SleepAndOperationsRaceCancellation) {
  CancelToken token;
  EXPECT_TRUE(rt::block_on(korvelith_core::sleep_for(token, 10ms)));

  // A long sleep ends promptly once a parent is cancelled from another thread.
  CancelToken child = token.child();
  auto start = std::chrono::steady_clock::now();
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    token.cancel();
  });
  EXPECT_FALSE(rt::block_on(korvelith_core::sleep_for(child, 60s)));
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // Already cancelled: the operation does not even start.
  EXPECT_FALSE(rt::block_on(korvelith_core::sleep_for(child, 60s)));

  // An operation that finishes gives its value; its own failures still propagate.
  CancelToken live;
  auto value = rt::block_on(korvelith_core::until_cancelled(live, []() -> rt::Task<int> {
    co_await rt::sleep_for(1ms);
    co_return 42;
  }()));
  EXPECT_EQ(value, 42);
  EXPECT_THROW(rt::block_on(korvelith_core::until_cancelled(live, []() -> rt::Task<void> {
                 co_await rt::sleep_for(1ms);
                 throw std::runtime_error("boom");
               }())),
               std::runtime_error);

  // Cancellation reaches a wait nested inside the operation.
  CancelToken nested;
  auto nested_result = rt::block_on([](CancelToken t) -> rt::Task<std::expected<int, korvelith_core::Cancelled>> {
    auto inner = [](CancelToken t) -> rt::Task<int> {
      t.cancel();
      co_await rt::sleep_for(60s);
      co_return 1;
    }(t);
    auto raced = korvelith_core::until_cancelled(t, std::move(inner));
    co_return co_await std::move(raced);
  }(nested));
  EXPECT_FALSE(nested_result.has_value());
}
