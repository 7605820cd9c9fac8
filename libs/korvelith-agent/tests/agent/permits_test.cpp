// The model permit's waiting line: who waits is counted, and an acquire cancelled while it
// waits leaves the line without taking the permit from the one behind it.

#include <gtest/gtest.h>

#include <korvelith_core/cancel.hpp>
#include <korvelith_core/runtime.hpp>
#include <korvelith_testing/testing.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "korvelith_agent/agent/permits.hpp"

namespace {

namespace rt = korvelith_core::rt;
using korvelith_agent::agent::PermitSlot;
using korvelith_testing::eventually;

TEST(PermitSlot, ACancelledWaiterLeavesTheLineAndThePermitGoesToTheNext) {
  PermitSlot slot;
  auto held = slot.try_acquire();
  ASSERT_TRUE(held);
  EXPECT_FALSE(slot.try_acquire());

  korvelith_core::CancelToken first_gives_up;
  auto first = boost::asio::co_spawn(rt::io(), slot.acquire(first_gives_up), boost::asio::use_future);
  ASSERT_TRUE(eventually([&] { return slot.waiting() == 1; }));
  auto second = boost::asio::co_spawn(rt::io(), slot.acquire({}), boost::asio::use_future);
  ASSERT_TRUE(eventually([&] { return slot.waiting() == 2; }));

  first_gives_up.cancel();
  EXPECT_FALSE(first.get());
  EXPECT_EQ(slot.waiting(), 1);
  // Somebody still waits: a loop may not take the permit back from them.
  held.reset();
  auto next = second.get();
  ASSERT_TRUE(next);
  EXPECT_EQ(slot.waiting(), 0);
  EXPECT_FALSE(slot.try_acquire()) << "the second waiter holds it";

  // Given back with nobody waiting, it is free for the taking: not lost to the cancelled one.
  next.reset();
  EXPECT_TRUE(slot.try_acquire_unwanted());
}

}  // namespace
