#include "korvelith_core/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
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
