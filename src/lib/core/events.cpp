/*
 * Hands each event to the sinks subscribed at that moment, in order of subscription and on the
 * emitting thread, so emit returns when the last sink has.
 */
#include "korvelith_lib/core/events.hpp"

#include <algorithm>

namespace korvelith_lib {

Events::SubscriptionId Events::subscribe(Sink sink) {
  std::lock_guard lock(mutex_);
  auto id = next_id_++;
  // Shared, so that emit can copy the list without copying the sinks, and a sink removed during an
  // emit stays alive until that emit is done with it.
  subscribers_.push_back({id, std::make_shared<const Sink>(std::move(sink))});
  return id;
}

void Events::unsubscribe(SubscriptionId id) {
  std::lock_guard lock(mutex_);
  std::erase_if(subscribers_, [id](const Subscriber& s) { return s.id == id; });
}

void Events::emit(std::string_view name, korvelith_core::json::OrderedJson payload) {
  emit(Event{std::string(name), std::move(payload), std::nullopt});
}

void Events::emit_to(std::string_view window, std::string_view name,
                     korvelith_core::json::OrderedJson payload) {
  emit(Event{std::string(name), std::move(payload), std::string(window)});
}

void Events::emit(const Event& event) {
  // Sinks are called outside the lock so that a sink may subscribe, unsubscribe or emit.
  std::vector<std::shared_ptr<const Sink>> sinks;
  {
    std::lock_guard lock(mutex_);
    sinks.reserve(subscribers_.size());
    for (const auto& s : subscribers_) sinks.push_back(s.sink);
  }
  // A sink unsubscribed after the copy was taken is still called this once.
  for (const auto& sink : sinks) (*sink)(event);
}

}  // namespace korvelith_lib
