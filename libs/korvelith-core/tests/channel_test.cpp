/*
 * Checks a bounded channel shared between threads and coroutines. The tests fill it until senders
 * wait, close it with items still queued, run several producers against one consumer, and cancel a
 * receive that is waiting. Copies of a channel refer to the same queue, which is how the spawned
 * coroutines and the test body meet. Timing is handled by polling for what must happen and by a
 * short sleep for what must not.
 */
#include "korvelith_core/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "korvelith_core/cancel.hpp"

namespace rt = korvelith_core::rt;
using korvelith_core::Channel;
using korvelith_core::ChannelError;
using namespace std::chrono_literals;

namespace {
// Polls `cond` for up to 20 s (the machine may be loaded).
template <typename F>
bool eventually(F cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}
}  // namespace

TEST(Channel, FullChannelHoldsSendersUntilAReceive) {
  Channel<int> ch(2);
  std::atomic<int> async_sent{0};
  std::atomic<bool> blocking_sent{false};
  // The coroutine gets its state as parameters, not captures. The lambda object is gone after this
  // statement, whereas parameters are kept in the coroutine's own frame.
  rt::spawn("sender", [](Channel<int> ch, std::atomic<int>& sent) -> rt::Task<void> {
    for (int i = 1; i <= 3; ++i) {
      co_await ch.send(i);
      ++sent;
    }
  }(ch, async_sent));
  // Both places must be taken before the thread starts, or its 4 could slip in ahead of the
  // coroutine's 2.
  ASSERT_TRUE(eventually([&] { return async_sent == 2; }));
  std::thread blocking([&] {
    ch.send_blocking(4);
    blocking_sent = true;
  });
  // Gives a send that wrongly gets through time to show up in the counters.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(async_sent, 2) << "a send into a full channel must wait";
  EXPECT_FALSE(blocking_sent);
  EXPECT_EQ(ch.try_send(9).error(), ChannelError::Full);

  // Each receive frees one place; both waiting senders get theirs in the end.
  EXPECT_EQ(rt::block_on(ch.recv()), 1);
  // Either waiting sender may get the freed place, so the sum is checked and not which one moved.
  // For the same reason 3 and 4 are sorted before they are compared.
  ASSERT_TRUE(eventually([&] { return async_sent + int(blocking_sent) == 3; }));
  EXPECT_EQ(rt::block_on(ch.recv()), 2);
  ASSERT_TRUE(eventually([&] { return async_sent + int(blocking_sent) == 4; }));
  blocking.join();
  std::vector<int> rest{*ch.try_recv(), *ch.try_recv()};
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<int>{3, 4}));
  EXPECT_EQ(ch.try_recv().error(), ChannelError::Empty);
}

TEST(Channel, CloseDrainsThenReportsClosedAndWakesWaiters) {
  Channel<std::string> ch(4);
  std::atomic<bool> receiver_done{false};
  Channel<std::string> results(8);
  ASSERT_TRUE(ch.try_send("a"));
  ASSERT_TRUE(ch.try_send("b"));
  ch.close();
  // Closing refuses new items at once, while "a" and "b" can still be received; `Closed` is
  // reported after the queue has run dry.
  EXPECT_FALSE(ch.try_send("c"));
  EXPECT_FALSE(rt::block_on(ch.send("c")));
  EXPECT_EQ(rt::block_on(ch.recv()), "a");
  EXPECT_EQ(ch.recv_blocking(), "b");
  EXPECT_EQ(rt::block_on(ch.recv()), std::nullopt);
  EXPECT_EQ(ch.try_recv().error(), ChannelError::Closed);

  // A receiver already waiting when the channel closes ends too.
  Channel<int> idle(1);
  rt::spawn("receiver", [](Channel<int> ch, std::atomic<bool>& done) -> rt::Task<void> {
    auto item = co_await ch.recv();
    done = !item.has_value();
  }(idle, receiver_done));
  // Time for the receiver to start waiting. If it is late, it finds the channel closed and empty
  // and ends the same way.
  std::this_thread::sleep_for(50ms);
  idle.close();
  EXPECT_TRUE(eventually([&] { return receiver_done.load(); }));
}

TEST(Channel, ManyProducersKeepEachOnesOrderAndLoseNothing) {
  constexpr int kPerProducer = 2000;
  // Eight places for 12,000 items, so producers keep running into a full channel. Producers 0 to 2
  // are threads, 3 to 5 coroutines.
  Channel<std::pair<int, int>> ch(8);
  std::vector<std::thread> threads;
  for (int p = 0; p < 3; ++p)
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) ch.send_blocking({p, i});
    });
  for (int p = 3; p < 6; ++p)
    rt::spawn("producer", [](Channel<std::pair<int, int>> ch, int p) -> rt::Task<void> {
      for (int i = 0; i < kPerProducer; ++i) co_await ch.send({p, i});
    }(ch, p));
  auto next = rt::block_on([](Channel<std::pair<int, int>> ch) -> rt::Task<std::vector<int>> {
    std::vector<int> next(6, 0);
    for (int n = 0; n < 6 * kPerProducer; ++n) {
      auto item = co_await ch.recv();
      // `next[p]` is both the count received from producer p and the number its next item must
      // carry. A lost, repeated or swapped item ends the loop and leaves a count below 2000.
      if (!item || item->second != next[item->first]) break;
      ++next[item->first];
    }
    co_return next;
  }(ch));
  for (auto& t : threads) t.join();
  EXPECT_EQ(next, std::vector<int>(6, kPerProducer));
}

TEST(Channel, CancelledReceiveLeavesNoWaiterBehind) {
  Channel<int> ch(1);
  korvelith_core::CancelToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    token.cancel();
  });
  auto r = rt::block_on(korvelith_core::until_cancelled(token, ch.recv()));
  canceller.join();
  // Nothing was sent, so an empty result means the token ended the wait.
  EXPECT_FALSE(r.has_value());
  // The item goes to the next receiver, not to the abandoned one.
  ASSERT_TRUE(ch.try_send(7));
  EXPECT_EQ(rt::block_on(ch.recv()), 7);
}
