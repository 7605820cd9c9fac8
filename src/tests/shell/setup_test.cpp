// The setup hook's order and the bridges it starts from core broadcasts to page events.

#include "korvelith_core/hf/download.hpp"
#include "korvelith_core/llama.hpp"
#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_lib/models/hf.hpp"
#include "korvelith_lib/models/llama_server.hpp"
#include "korvelith_lib/core/event_bridge.hpp"
#include "korvelith_lib/shell/setup.hpp"
#include "korvelith_testing/testing.hpp"
#include "support/event_recorder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using korvelith_core::json::OrderedJson;

// Only the generation differs between payloads, so it tells which of them came through.
korvelith_core::llama::LoadProgress progress_of(std::uint64_t generation) {
  korvelith_core::llama::LoadProgress p;
  p.model_path = "/models/m.gguf";
  p.requested_path = "m.gguf";
  p.generation = generation;
  p.progress = 0.5f;
  return p;
}

TEST(ProgressBridge, ALaggingBridgeSaysHowManyItSkippedAndGoesOnWithTheOldestKept) {
  korvelith_lib::AppState app;
  EventRecorder recorder(app);
  // Room for four payloads. The ten sent before anyone reads leave 6 to 9 in place and push out 0
  // to 5, which gives the six in the expected log line.
  korvelith_core::Broadcast<korvelith_core::llama::LoadProgress> progress(4);
  // Subscribed before the first send, so that the lost payloads count as skipped for this
  // subscriber.
  auto subscriber = progress.subscribe();
  for (std::uint64_t g = 0; g < 10; ++g) progress.send(progress_of(g));

  // Capturing starts before the bridge does, as the bridge may report its lag on the first read.
  testing::internal::CaptureStderr();
  korvelith_lib::llama_server::spawn_load_progress_bridge(subscriber, app);
  auto events = recorder.wait_for(4);
  // Sent only after the four kept payloads have arrived: any earlier, it could push out generation
  // 6 and change the count. Its arrival shows that the bridge goes on after a lag.
  progress.send(progress_of(10));
  events = recorder.wait_for(5);
  std::string log = testing::internal::GetCapturedStderr();

  EXPECT_EQ(log, "[llama-server] progress bridge lagged 6 payloads\n");
  ASSERT_EQ(events.size(), 5u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].name, "llama:load-progress");
    EXPECT_FALSE(events[i].target) << "progress goes to every window";
    EXPECT_EQ(events[i].payload["generation"], 6 + i);
  }
  EXPECT_EQ(events[0].payload["requested_path"], "m.gguf");
}

TEST(ProgressBridge, StopsReachingThePagesOnceTheAppHasShutDown) {
  korvelith_lib::AppState app;
  EventRecorder recorder(app);
  auto downloads = korvelith_core::hf::new_progress_sink();
  korvelith_lib::hf::spawn_progress_bridge(downloads.subscribe(), app);
  // A bridge of the same kind whose end can be seen: its task holds `alive` while it runs.
  auto alive = std::make_shared<int>(0);
  // A weak pointer watches the task without keeping `alive` in being. The strong one is moved into
  // the closure below, so it expires as soon as the task lets the closure go.
  std::weak_ptr<int> running = alive;
  korvelith_lib::spawn_event_bridge(app, downloads.subscribe(), korvelith_lib::BridgeSpec{"test:progress", "test"},
                                    [alive = std::move(alive)](const korvelith_core::hf::ProgressPayload& p) {
                                      return korvelith_core::hf::to_json(p);
                                    });
  downloads.send(korvelith_core::hf::progress_payload("job-1", 10, 100));
  auto events = recorder.wait_for(2);
  ASSERT_EQ(events.size(), 2u);
  // Each bridge passes on the payload by itself, so the two events may arrive in either order;
  // sorting the names makes the comparison stable.
  std::vector<std::string> names{events[0].name, events[1].name};
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"hf:progress", "test:progress"}));
  for (const auto& e : events)
    EXPECT_EQ(e.payload, korvelith_core::hf::to_json(korvelith_core::hf::progress_payload("job-1", 10, 100)));

  app.shutdown();
  EXPECT_FALSE(running.expired()) << "a bridge ends on the first payload after the shut-down, not before";
  downloads.send(korvelith_core::hf::progress_payload("job-1", 20, 100));
  // The bridge took the payload, found the app shut down and ended without emitting it.
  ASSERT_TRUE(korvelith_testing::eventually([&] { return running.expired(); }));
  // A marker event: it can only be third if neither bridge emitted the second payload before it.
  // It also shows that the recorder still hears events after the shut-down, so the silence is the
  // bridges' own.
  app.events().emit("test:after", nullptr);
  events = recorder.wait_for(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].name, "test:after");
}

TEST(SetupHook, RunsTheStepsInOrderAndStopsAtAFailingTray) {
  struct Case {
    bool tray_fails;
    std::vector<std::string> expected;
  };
  // The failing tray is still in its list, because a step notes its name before it returns the
  // error. What must be missing is whatever comes after it, the notification click and the power
  // watch.
  for (const Case& c : {Case{false, {"indicator", "meeting prompt", "menu", "menu icons", "tray", "notification", "power"}},
                        Case{true, {"indicator", "meeting prompt", "menu", "menu icons", "tray"}}}) {
    korvelith_lib::AppState app;
    EventRecorder recorder(app);
    auto downloads = std::make_shared<korvelith_core::hf::ProgressSender>(korvelith_core::hf::new_progress_sink());
    // The hook gets only the app and the steps, so it has to find the sink in the app's state. It
    // must therefore be managed before `run` is called.
    app.manage(downloads);

    std::vector<std::string> ran;
    korvelith_lib::setup::Steps steps;
    steps.warm_indicator = [&] { ran.push_back("indicator"); };
    steps.warm_meeting_prompt = [&] { ran.push_back("meeting prompt"); };
    steps.install_menu = [&]() -> std::expected<void, std::string> {
      ran.push_back("menu");
      return {};
    };
    steps.apply_menu_symbols = [&] { ran.push_back("menu icons"); };
    steps.install_tray = [&]() -> std::expected<void, std::string> {
      ran.push_back("tray");
      // The text is compared again after the run: the hook has to hand back the step's error
      // unchanged.
      if (c.tray_fails) return std::unexpected(std::string("no status area"));
      return {};
    };
    steps.install_notification_click = [&] { ran.push_back("notification"); };
    steps.watch_power = [&] { ran.push_back("power"); };
    auto result = korvelith_lib::setup::run(app, steps);
    EXPECT_EQ(ran, c.expected);
    if (c.tray_fails) {
      EXPECT_EQ(result, std::unexpected(std::string("no status area")));
    } else {
      EXPECT_TRUE(result);
    }

    // The download bridge was subscribed by the hook itself: progress sent right after it
    // returns reaches the pages.
    downloads->send(korvelith_core::hf::finished_payload("job-2", 5, "/models/x.gguf"));
    // Expected in both rounds, so a failing tray does not keep the download bridge from working.
    // The count of one also shows that the hook emitted no event of its own.
    auto events = recorder.wait_for(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload["job_id"], "job-2");
    EXPECT_EQ(events[0].payload["done"], true);
    // Ends the bridge's emitting before this round's recorder and app are destroyed.
    app.shutdown();
  }
}

}  // namespace
