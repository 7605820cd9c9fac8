#include "korvelith_core/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>

namespace rt = korvelith_core::rt;

TEST(Runtime, BlockingWorkRunsOffTheRuntimeAndResumesOnIt) {
  auto result = rt::block_on([]() -> rt::Task<std::pair<bool, bool>> {
    bool inner = co_await rt::blocking([] { return rt::on_runtime_thread(); });
    co_return std::pair{inner, rt::on_runtime_thread()};
  }());
  EXPECT_FALSE(result.first);
  EXPECT_TRUE(result.second);
}

TEST(Runtime, ExceptionsCrossBlockingAndBlockOn) {
  EXPECT_THROW(rt::block_on([]() -> rt::Task<int> {
                 co_return co_await rt::blocking([]() -> int { throw std::runtime_error("boom"); });
               }()),
               std::runtime_error);
}

TEST(Runtime, SpawnAndSleep) {
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) {
    // The counter is a parameter, not a capture: a coroutine outlives the lambda object
    // that made it, and captures live in that object.
    rt::spawn("test", [](std::atomic<int>& counter) -> rt::Task<void> {
      co_await rt::sleep_for(std::chrono::milliseconds(5));
      ++counter;
    }(done));
  }
  for (int i = 0; i < 400 && done < 20; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(done.load(), 20);
}

TEST(Runtime, BlockingKeepsTheCapturesOfItsCallable) {
  // A callable owning heap memory, moved through blocking(): destroyed exactly once.
  auto owned = std::make_shared<std::string>(200, 'x');
  std::weak_ptr<std::string> watch = owned;
  auto size = rt::block_on([](std::shared_ptr<std::string> s) -> rt::Task<size_t> {
    auto work = [s = std::move(s), text = std::string(100, 'y')]() { return s->size() + text.size(); };
    co_return co_await rt::blocking(std::move(work));
  }(std::move(owned)));
  EXPECT_EQ(size, 300u);
  EXPECT_TRUE(watch.expired());
}

// A connection is served on the thread it was accepted on until that thread serves more
// connections than another; each thread runs its work on itself alone; a hold ends with
// its connection.
TEST(Runtime, ConnectionThreadsServeWhereTheyAreNearUntilAnotherServesFewer) {
  const auto near = rt::connection_executor();
  std::vector<rt::ConnectionThread> held;
  held.push_back(rt::hold_connection_thread(near));
  EXPECT_EQ(held[0].executor(), near) << "an idle thread keeps what it accepted";
  held.push_back(rt::hold_connection_thread(near));
  EXPECT_NE(held[1].executor(), near) << "a busier thread passes the next connection on";
  // Released, the near thread is the first choice again.
  held.erase(held.begin());
  auto again = rt::hold_connection_thread(near);
  EXPECT_EQ(again.executor(), near);

  // Work posted to a connection thread runs on one thread, a runtime thread.
  auto ex = again.executor();
  std::set<std::thread::id> seen;
  bool runtime = true;
  for (int i = 0; i < 20; ++i) {
    auto where = boost::asio::co_spawn(
        ex, []() -> rt::Task<std::pair<std::thread::id, bool>> { co_return std::pair{std::this_thread::get_id(), rt::on_runtime_thread()}; }(),
        boost::asio::use_future);
    auto [id, on_runtime] = where.get();
    seen.insert(id);
    runtime = runtime && on_runtime;
  }
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_TRUE(runtime);
}
