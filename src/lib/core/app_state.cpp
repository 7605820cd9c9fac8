/*
 * Collects the hooks registered for shut-down and runs them once, step by step in the order of
 * kShutdownOrder and, within a step, in the order of registration. The step under way is published
 * apart from the hooks' mutex, so another thread can ask for it while a hook hangs.
 */
#include "korvelith_lib/core/app_state.hpp"

#include "korvelith_core/log.hpp"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

namespace korvelith_lib {

// Does nothing when shutdown() has already run.
AppState::~AppState() { shutdown(); }

void AppState::registered_twice(const std::type_info& type) {
  int status = 0;
  // The demangled name is allocated with malloc, hence std::free as the deleter. When demangling
  // fails, the raw type name is logged instead.
  std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   std::free);
  korvelith_core::log::line("korvelith", std::string("shared state registered twice: ") +
                                             (status == 0 && readable ? readable.get() : type.name()));
  std::abort();
}

std::string_view step_name(ShutdownStep step) {
  switch (step) {
    case ShutdownStep::EventBridges: return "event bridges";
    case ShutdownStep::DownloadProgress: return "download progress";
    case ShutdownStep::Serve: return "local server";
    case ShutdownStep::Assistant: return "assistant";
    case ShutdownStep::ToolServers: return "tool servers";
    case ShutdownStep::ChatModelServer: return "chat model server";
    case ShutdownStep::Recorder: return "recorder";
    case ShutdownStep::SpeechRecognition: return "speech recognition";
    case ShutdownStep::SpeechSidecar: return "speech sidecar";
    case ShutdownStep::TextToSpeech: return "text to speech";
    case ShutdownStep::Meetings: return "meetings";
  }
  return "";
}

void AppState::on_shutdown(ShutdownStep step, std::function<void()> hook) {
  std::lock_guard lock(hooks_mutex_);
  shutdown_hooks_.emplace_back(step, std::move(hook));
}

void AppState::shutdown() {
  std::vector<std::pair<ShutdownStep, std::function<void()>>> hooks;
  {
    std::lock_guard lock(hooks_mutex_);
    // A second caller returns at once, even while the first is still running hooks.
    if (shut_down_) return;
    shut_down_ = true;
    // The hooks are taken out under the lock and run without it, so one that calls on_shutdown
    // does not block on itself.
    hooks.swap(shutdown_hooks_);
  }
  for (ShutdownStep step : kShutdownOrder) {
    running_step_.store(static_cast<int>(step));
    for (auto& [at, hook] : hooks) {
      if (at != step) continue;
      try {
        hook();
      } catch (const std::exception& e) {
        korvelith_core::log::info("korvelith", "shut-down step {} failed: {}", step_name(step), e.what());
      }
    }
  }
  // -1 means that no step is running; running_step() turns it into nullopt.
  running_step_.store(-1);
}

std::optional<ShutdownStep> AppState::running_step() const {
  const int step = running_step_.load();
  if (step < 0) return std::nullopt;
  return static_cast<ShutdownStep>(step);
}

}  // namespace korvelith_lib
