#pragma once

// The app's shared state: one object of each state type, registered once at start-up
// and shared by every command and task for the life of the process, plus the event
// sink and the shut-down hooks. The desktop shell, korvelithctl and the tests each hold
// one.

#include "korvelith_lib/core/events.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace korvelith_lib {

class AppState {
 public:
  AppState() = default;
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  ~AppState();

  // Registers the one object of type T. Returns false (and keeps the first) when a T is
  // already registered.
  template <typename T>
  bool manage(std::shared_ptr<T> state) {
    std::unique_lock lock(mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(state)))
        .second;
  }

  template <typename T, typename... A>
  bool manage_new(A&&... args) {
    return manage(std::make_shared<T>(std::forward<A>(args)...));
  }

  // The registered T, or null when none was registered.
  template <typename T>
  std::shared_ptr<T> state() const {
    std::shared_lock lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  Events& events() { return events_; }

  // Work to do when the app shuts down (stop servers, flush stores). Hooks run in the
  // reverse order of registration, once.
  void on_shutdown(std::function<void()> hook);
  void shutdown();

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  Events events_;
  std::mutex hooks_mutex_;
  std::vector<std::function<void()>> shutdown_hooks_;
  bool shut_down_ = false;
};

}  // namespace korvelith_lib
