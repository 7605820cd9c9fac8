/*
 * Checks that each subscriber reads at its own position, that one falling too far behind is told
 * its loss, and that closing ends reading only after the kept items are drained. Items are
 * numbered or named so that a gap shows.
 */
#include "korvelith_core/broadcast.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace rt = korvelith_core::rt;
using korvelith_core::Broadcast;
using Kind = korvelith_core::BroadcastError::Kind;
using namespace std::chrono_literals;

TEST(Broadcast, SlowSubscriberIsToldHowManyItMissedThenContinuesWithTheOldestKept) {
  for (size_t capacity : {64u, 256u, 1024u}) {
    SCOPED_TRACE(capacity);
    Broadcast<uint64_t> b(capacity);
    auto fast = b.subscribe();
    auto slow = b.subscribe();
    // With capacity 64, 133 items are sent: the slow reader has missed 69 and continues with 69 to
    // 132. The fast one reads after every send and so never lags.
    const uint64_t total = capacity * 2 + 5;
    for (uint64_t i = 0; i < total; ++i) {
      ASSERT_TRUE(b.send(i));
      ASSERT_EQ(fast.try_recv(), i);
    }
    auto lag = rt::block_on(slow.recv());
    ASSERT_FALSE(lag.has_value());
    EXPECT_EQ(lag.error().kind, Kind::Lagged);
    EXPECT_EQ(lag.error().missed, total - capacity);
    for (uint64_t i = total - capacity; i < total; ++i) ASSERT_EQ(slow.try_recv(), i);
    EXPECT_EQ(slow.try_recv().error().kind, Kind::Empty);
    EXPECT_EQ(fast.try_recv().error().kind, Kind::Empty);
  }
}

TEST(Broadcast, SubscribersSeeOnlyLaterItemsAndEndAfterCloseOnceDrained) {
  Broadcast<std::string> b(4);
  b.send("before");
  auto sub = b.subscribe();
  std::atomic<int> got{0};
  std::vector<std::string> seen;
  std::atomic<bool> ended{false};
  // State is passed as parameters because the lambda object is a temporary; captures would dangle
  // once the coroutine resumes later.
  rt::spawn("subscriber", [](korvelith_core::Subscriber<std::string> sub, std::vector<std::string>& seen,
                             std::atomic<int>& got, std::atomic<bool>& ended) -> rt::Task<void> {
    for (;;) {
      auto item = co_await sub.recv();
      if (!item) {
        ended = item.error().kind == Kind::Closed;
        co_return;
      }
      seen.push_back(*item);
      ++got;
    }
  }(sub, seen, got, ended));
  std::this_thread::sleep_for(50ms);  // the subscriber is waiting now
  b.send("one");
  // Waits up to 20 seconds, so "two" is sent only after "one" has been received.
  for (int i = 0; i < 2000 && got < 1; ++i) std::this_thread::sleep_for(10ms);
  b.send("two");
  b.close();
  EXPECT_FALSE(b.send("after"));
  for (int i = 0; i < 2000 && !ended; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(ended);
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
  // A copy of a subscriber is a reader of its own, still at the copy's position.
  EXPECT_EQ(sub.try_recv(), "one");
  EXPECT_EQ(sub.try_recv(), "two");
  EXPECT_EQ(sub.try_recv().error().kind, Kind::Closed);
  // Subscribing after the close reports Closed at once, not Empty.
  EXPECT_EQ(b.subscribe().try_recv().error().kind, Kind::Closed);
}
