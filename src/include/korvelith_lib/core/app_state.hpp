#pragma once

// The app's shared state: one object of each state type, registered once at start-up
// and shared by every command and task for the life of the process, plus the event
// sink and the shut-down hooks. The desktop shell, korvelithctl and the tests each hold
// one.

#include "korvelith_lib/core/events.hpp"

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

namespace korvelith_lib {

// The steps of the app's shut-down, by name. They run in the order of kShutdownOrder,
// whatever order the subsystems registered in; a subsystem added later takes its place
// in that list by name.
enum class ShutdownStep {
  // No more events reach the pages once shut-down begins.
  EventBridges,
  // The download-progress bridge ends after the records still kept have gone out.
  DownloadProgress,
  // The embedded daemon stops before the assistant does: a request it still took would
  // start work on the closed assistant and its servers again.
  Serve,
  Assistant,
  ToolServers,
  ChatModelServer,
  Recorder,
  SpeechRecognition,
  SpeechSidecar,
  TextToSpeech,
  Meetings,
};

inline constexpr std::array kShutdownOrder = {
    ShutdownStep::EventBridges,    ShutdownStep::DownloadProgress,  ShutdownStep::Serve,
    ShutdownStep::Assistant,       ShutdownStep::ToolServers,       ShutdownStep::ChatModelServer,
    ShutdownStep::Recorder,        ShutdownStep::SpeechRecognition, ShutdownStep::SpeechSidecar,
    ShutdownStep::TextToSpeech,    ShutdownStep::Meetings,
};

std::string_view step_name(ShutdownStep step);

class AppState {
 public:
  AppState() = default;
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  ~AppState();

  // Registers the one object of type T. A second T is a programming error: the process
  // stops, naming the type.
  template <typename T>
  void manage(std::shared_ptr<T> state) {
    std::unique_lock lock(mutex_);
    if (!states_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(state))).second) {
      lock.unlock();
      registered_twice(typeid(T));
    }
  }

  template <typename T, typename... A>
  void manage_new(A&&... args) {
    manage(std::make_shared<T>(std::forward<A>(args)...));
  }

  // The registered T, or null when none was registered.
  template <typename T>
  std::shared_ptr<T> state() const {
    std::shared_lock lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  Events& events() { return events_; }

  // Work to do when the app shuts down (stop servers, flush stores), at its step of
  // kShutdownOrder; hooks of one step run in the order they were registered. Every hook
  // runs once, even when an earlier one failed.
  void on_shutdown(ShutdownStep step, std::function<void()> hook);
  void shutdown();
  // The step whose hooks shutdown() is running now: what a shut-down that overruns its
  // deadline names. Readable from any thread.
  std::optional<ShutdownStep> running_step() const;

 private:
  [[noreturn]] static void registered_twice(const std::type_info& type);

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  Events events_;
  std::mutex hooks_mutex_;
  std::vector<std::pair<ShutdownStep, std::function<void()>>> shutdown_hooks_;
  bool shut_down_ = false;
  std::atomic<int> running_step_{-1};
};

}  // namespace korvelith_lib
