// The shared state's shut-down: the steps run in the one fixed order, whatever order the
// subsystems registered in, and the whole end of a process has one deadline.

#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_lib/core/shutdown.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <string>
#include <string_view>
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

TEST(AppStateDeathTest, AShutDownPastItsDeadlineNamesTheStuckStepAndEndsWithTheGivenStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using namespace std::chrono_literals;
  auto never_returns = [] {
    for (;;) std::this_thread::sleep_for(1h);
  };
  struct Case {
    const char* stuck;  // the stage of the process's own, or the core's step, that hangs
    int status;
  };
  for (const Case& c : {Case{"bridge", 3}, Case{"meetings", 0}}) {
    EXPECT_EXIT(
        {
          AppState app;
          bool in_bridge = std::string_view(c.stuck) == "bridge";
          if (!in_bridge) app.on_shutdown(ShutdownStep::Meetings, never_returns);
          korvelith_lib::shut_down_within(app, 300ms, c.status,
                                          {{"bridge", [&] {
                                              if (in_bridge) never_returns();
                                            }}});
          std::_Exit(42);  // returned: the deadline did not end it
        },
        testing::ExitedWithCode(c.status),
        std::string("shut-down step \"") + c.stuck + "\" still running after 0.3 s")
        << c.stuck;
  }
}

}  // namespace
