/*
 * Checks the application context in three ways: the values a normal build yields, the thread and
 * stack a build callback runs on, and how the process ends when that callback throws.
 */
#include "korvelith_lib/shell/context.hpp"
#include "korvelith_lib/shell/manifest.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>
#include <thread>

namespace {

using korvelith_lib::context::AppContext;

TEST(AppContext, CarriesTheManifest) {
  AppContext ctx = korvelith_lib::context::build();
  EXPECT_EQ(ctx.product_name, "Korvelith");
  EXPECT_EQ(ctx.identifier, "com.korvelith.desktop");
  EXPECT_EQ(ctx.version, "0.0.7");
  // Fatal on a mismatch, because the next line indexes the first window and an empty list would
  // make that undefined.
  ASSERT_EQ(ctx.windows.size(), 1u);
  const auto& main = ctx.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.title, "Korvelith");
  EXPECT_EQ(main.route, "");
  EXPECT_EQ(std::pair(main.width, main.height), std::pair(1400, 800));
  EXPECT_EQ(std::pair(main.min_width, main.min_height), std::pair(1200, 600));
  EXPECT_FALSE(main.background_throttling);
  EXPECT_EQ(ctx.content_security_policy, korvelith_lib::manifest::kContentSecurityPolicy);
  ASSERT_NE(ctx.assets, nullptr);
  EXPECT_TRUE(ctx.assets->contains("/index.html"));
}

TEST(AppContext, BuiltOnItsOwnThreadWithAnEightMebibyteStack) {
  std::thread::id builder_thread;
  size_t stack = 0;
  AppContext ctx = korvelith_lib::context::build_on_thread([&] {
    builder_thread = std::this_thread::get_id();
    pthread_attr_t attr;
    // Reads the attributes of the running thread itself, so the size is what the builder really
    // got; the call fills attr, which must then be destroyed.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    AppContext c;
    c.product_name = "built";
    return c;
  });
  EXPECT_EQ(ctx.product_name, "built");
  EXPECT_NE(builder_thread, std::this_thread::get_id());
  EXPECT_GE(stack, korvelith_lib::context::kBuilderStackBytes);
}

TEST(AppContextDeathTest, FailedBuildExitsWith101) {
  // The threadsafe style re-executes the test binary for the child instead of only forking, which
  // matters as the statement under test involves threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(korvelith_lib::context::build_on_thread(
                  []() -> AppContext { throw std::runtime_error("generated data is corrupt"); }),
              testing::ExitedWithCode(101),
              "^the generated application context failed during creation: generated data is corrupt\n$");
}

}  // namespace
