// The shared state's shut-down: the steps run in the one fixed order, whatever order the
// subsystems registered in.

#include "korvelith_lib/core/app_state.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using korvelith_lib::AppState;
using korvelith_lib::ShutdownStep;

TEST(AppStateShutdown, StepsRunInTheFixedOrderOnceEvenWhenOneFails) {
  std::vector<std::string> ran;
  {
    AppState app;
    app.on_shutdown(ShutdownStep::ChatModelServer, [&] { ran.push_back("llama"); });
    app.on_shutdown(ShutdownStep::EventBridges, [&] { ran.push_back("gate 1"); });
    app.on_shutdown(ShutdownStep::DownloadProgress, [&] {
      ran.push_back("progress");
      throw std::runtime_error("broken");
    });
    app.on_shutdown(ShutdownStep::EventBridges, [&] { ran.push_back("gate 2"); });
    app.on_shutdown(ShutdownStep::Meetings, [&] { ran.push_back("meetings"); });
    app.shutdown();
    EXPECT_EQ(ran, (std::vector<std::string>{"gate 1", "gate 2", "progress", "llama", "meetings"}));
    app.shutdown();  // a second call (and the destructor) runs nothing again
  }
  EXPECT_EQ(ran.size(), 5u);
}

struct Counter {
  int value = 0;
};

TEST(AppStateDeathTest, ASecondObjectOfOneTypeStopsTheProcessNamingTheType) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        AppState app;
        app.manage_new<Counter>();
        app.manage_new<Counter>();
      },
      "shared state registered twice: \\(anonymous namespace\\)::Counter");
}

}  // namespace
