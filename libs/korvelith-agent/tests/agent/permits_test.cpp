// The model permit's waiting line: who waits is counted, and an acquire cancelled while it
// waits leaves the line without taking the permit from the one behind it.

#include <gtest/gtest.h>

#include <korvelith_core/cancel.hpp>
#include <korvelith_core/runtime.hpp>
#include <korvelith_testing/testing.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>

#include "korvelith_agent/agent/permits.hpp"

namespace {

namespace rt = korvelith_core::rt;
using korvelith_agent::agent::PermitSlot;
using korvelith_testing::eventually;

// Far longer than a permit takes to pass on; a failing test ends instead of hanging.
constexpr std::chrono::seconds kBound{10};

TEST(PermitSlot, ACancelledWaiterLeavesTheLineAndThePermitGoesToTheNext) {
  PermitSlot slot;
  auto held = slot.try_acquire();
  ASSERT_TRUE(held);
  EXPECT_FALSE(slot.try_acquire());

  korvelith_core::CancelToken first_gives_up;
  auto first = boost::asio::co_spawn(rt::io(), slot.acquire(first_gives_up), boost::asio::use_future);
  ASSERT_TRUE(eventually([&] { return slot.waiting() == 1; }));
  korvelith_core::CancelToken second_gives_up;  // only when the test fails
  auto second = boost::asio::co_spawn(rt::io(), slot.acquire(second_gives_up), boost::asio::use_future);
  ASSERT_TRUE(eventually([&] { return slot.waiting() == 2; }));

  first_gives_up.cancel();
  if (first.wait_for(kBound) != std::future_status::ready) {
    second_gives_up.cancel();
    FAIL() << "the cancelled waiter went on waiting";
  }
  EXPECT_FALSE(first.get());
  EXPECT_EQ(slot.waiting(), 1);
  // Somebody still waits: a loop may not take the permit back from them.
  held.reset();
  if (second.wait_for(kBound) != std::future_status::ready) {
    second_gives_up.cancel();
    FAIL() << "the permit given back never reached the next waiter";
  }
  auto next = second.get();
  ASSERT_TRUE(next);
  EXPECT_EQ(slot.waiting(), 0);
  EXPECT_FALSE(slot.try_acquire()) << "the second waiter holds it";

  // Given back with nobody waiting, it is free for the taking: not lost to the cancelled one.
  next.reset();
  EXPECT_TRUE(slot.try_acquire_unwanted());
}

}  // namespace
