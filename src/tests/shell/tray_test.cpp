// The tray icon's busy state: which image reaches the main thread, and when.

#include "korvelith_lib/shell/tray.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

using korvelith_agent::session::SessionKey;
using korvelith_lib::tray::BackgroundWork;
using korvelith_lib::tray::Image;
using korvelith_lib::tray::TrayActivity;
using namespace std::chrono_literals;

// Stands in for the main thread: jobs queue up until the test runs them.
struct MainThread {
  std::mutex mutex;
  std::condition_variable queued;
  std::deque<std::function<void()>> jobs;
  std::vector<Image> shown;
  bool reduce_motion = false;

  std::shared_ptr<TrayActivity> activity() {
    TrayActivity::Icon icon;
    icon.post = [this](std::function<void()> job) {
      std::lock_guard lock(mutex);
      jobs.push_back(std::move(job));
      queued.notify_all();
    };
    icon.show = [this](const Image& image) { shown.push_back(image); };
    icon.reduce_motion = [this] { return reduce_motion; };
    return std::make_shared<TrayActivity>(std::move(icon));
  }
  std::size_t pending() {
    std::lock_guard lock(mutex);
    return jobs.size();
  }
  bool wait_for_jobs(std::size_t n) {
    std::unique_lock lock(mutex);
    return queued.wait_for(lock, 60s, [&] { return jobs.size() >= n; });
  }
  void drain() {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lock(mutex);
      now.swap(jobs);
    }
    for (auto& job : now) job();
  }
};

SessionKey key(const char* text) { return *SessionKey::parse(text); }

constexpr Image kIdle{Image::Kind::Idle, 0};
constexpr Image kBusy{Image::Kind::Busy, 0};

TEST(TrayActivity, StaysBusyWhileAnyRunOrWorkIsLeftAndAnimatesFromTheFirstFrame) {
  MainThread main;
  auto tray = main.activity();
  tray->run_started(key("a"));
  const auto first = tray->current_generation();
  EXPECT_NE(first, 0u);
  tray->run_started(key("b"));
  tray->run_finished(key("a"));
  EXPECT_EQ(tray->current_generation(), first) << "a change inside a busy period keeps its animation";
  ASSERT_TRUE(main.wait_for_jobs(2));
  main.drain();
  ASSERT_GE(main.shown.size(), 2u);
  EXPECT_EQ(main.shown[0], (Image{Image::Kind::Frame, 0}));
  EXPECT_EQ(main.shown[1], (Image{Image::Kind::Frame, 1}));

  tray->run_finished(key("b"));
  EXPECT_EQ(tray->current_generation(), 0u);
  main.drain();
  EXPECT_EQ(main.shown.back(), kIdle);

  // Background work alone is busy too; the full list from the assistant replaces both sets.
  tray->background(BackgroundWork::MailIndexing, true);
  EXPECT_GT(tray->current_generation(), first);
  tray->running({});
  EXPECT_EQ(tray->current_generation(), 0u);
  main.drain();
  EXPECT_EQ(main.shown.back(), kIdle);
}

TEST(TrayActivity, AFinishForAnUnknownRunWhileIdleChangesNothing) {
  MainThread main;
  auto tray = main.activity();
  tray->run_finished(key("never-started"));
  tray->background(BackgroundWork::Detection, false);
  EXPECT_EQ(tray->current_generation(), 0u);
  EXPECT_EQ(main.pending(), 0u) << "no image is set again";
}

TEST(TrayActivity, ReducedMotionShowsTheStillBusyImageAndFramesOfAnEndedPeriodAreDropped) {
  MainThread main;
  auto tray = main.activity();
  tray->run_started(key("a"));
  ASSERT_TRUE(main.wait_for_jobs(1));  // a frame of the first period is queued, not yet shown
  tray->run_finished(key("a"));
  main.reduce_motion = true;
  tray->run_started(key("a"));
  // Whatever the first period's animation queued before it stopped is dropped.
  std::this_thread::sleep_for(150ms);
  main.drain();
  EXPECT_EQ(main.shown, (std::vector<Image>{kIdle, kBusy}));
  // And with reduced motion nothing animates.
  std::this_thread::sleep_for(150ms);
  main.drain();
  EXPECT_EQ(main.shown, (std::vector<Image>{kIdle, kBusy}));
}

TEST(TrayActivity, TheBusyStateOperationsWaitForTheIcon) {
  korvelith_lib::AppState app;
  korvelith_lib::tray::local_run_started(app, key("a"));  // no icon yet: nothing to do
  MainThread main;
  auto tray = main.activity();
  app.manage(tray);
  korvelith_lib::tray::local_background(app, BackgroundWork::Detection, true);
  EXPECT_NE(tray->current_generation(), 0u);
  korvelith_lib::tray::local_running(app, {});
  EXPECT_EQ(tray->current_generation(), 0u);
}

}  // namespace
