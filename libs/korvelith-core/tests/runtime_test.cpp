#include "korvelith_core/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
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
