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
    // A parameter, not a capture: the closure is gone once spawn() returns.
    rt::spawn("test", [](std::atomic<int>& done) -> rt::Task<void> {
      co_await rt::sleep_for(std::chrono::milliseconds(5));
      ++done;
    }(done));
  }
  for (int i = 0; i < 400 && done < 20; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(done.load(), 20);
}

TEST(Runtime, BlockingKeepsWhatItsFunctionCaptures) {
  auto shared = std::make_shared<std::string>("kept");
  auto result = rt::block_on([](std::shared_ptr<std::string> shared) -> rt::Task<std::string> {
    auto job = rt::blocking([shared, copy = *shared] { return *shared + "/" + copy; });
    co_return co_await std::move(job);
  }(shared));
  EXPECT_EQ(result, "kept/kept");
  EXPECT_EQ(shared.use_count(), 1);
}
