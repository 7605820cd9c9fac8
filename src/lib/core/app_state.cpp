#include "korvelith_lib/core/app_state.hpp"

#include "korvelith_core/log.hpp"

#include <exception>

namespace korvelith_lib {

AppState::~AppState() { shutdown(); }

void AppState::on_shutdown(std::function<void()> hook) {
  std::lock_guard lock(hooks_mutex_);
  shutdown_hooks_.push_back(std::move(hook));
}

void AppState::shutdown() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(hooks_mutex_);
    if (shut_down_) return;
    shut_down_ = true;
    hooks.swap(shutdown_hooks_);
  }
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
    try {
      (*it)();
    } catch (const std::exception& e) {
      korvelith_core::log::info("korvelith", "shut-down step failed: {}", e.what());
    }
  }
}

}  // namespace korvelith_lib
