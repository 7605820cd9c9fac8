#pragma once

// Every event the app emits, for waiting on from the test thread. With `hold_first`, the
// sink keeps the first event's emitter (a bridge task) waiting until release(): the
// bridge is busy while the test sends more.

#include "korvelith_lib/core/app_state.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

struct EventRecorder {
  explicit EventRecorder(korvelith_lib::AppState& app, bool hold_first = false) : hold(hold_first) {
    app.events().subscribe([this](const korvelith_lib::Event& e) {
      std::unique_lock lock(mutex);
      if (events.empty() && hold) {
        entered = true;
        changed.notify_all();
        released.wait(lock, [&] { return !hold; });
      }
      events.push_back(e);
      changed.notify_all();
    });
  }
  std::vector<korvelith_lib::Event> wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(60), [&] { return events.size() >= count; });
    return events;
  }
  // True once the first event is held (within a generous bound).
  bool wait_held() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mutex);
    hold = false;
    released.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed, released;
  bool hold = false, entered = false;
  std::vector<korvelith_lib::Event> events;
};
