/*
 * Passes events on to the app until the EventBridges step of shut-down closes the gate; from then
 * on emit drops the payload and returns false.
 */
#include "korvelith_lib/core/event_bridge.hpp"

namespace korvelith_lib {

std::shared_ptr<EventGate> EventGate::open(AppState& app) {
  auto gate = std::make_shared<EventGate>();
  gate->events_ = &app.events();
  app.on_shutdown(ShutdownStep::EventBridges, [gate] {
    std::lock_guard lock(gate->mutex_);
    gate->events_ = nullptr;
  });
  return gate;
}

bool EventGate::emit(std::string_view name, korvelith_core::json::OrderedJson payload) {
  // Held across the whole emit, so the closing hook waits for one under way.
  std::lock_guard lock(mutex_);
  if (!events_) return false;
  events_->emit(name, std::move(payload));
  return true;
}

}  // namespace korvelith_lib
