#pragma once

// Events from the core to the pages: a name ("area:kebab-name") and a JSON payload.
// Subsystems emit; transports (the web views of the desktop shell, the loopback bridge,
// korvelithctl) subscribe a sink and forward what they receive.

#include "korvelith_core/json.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvelith_lib {

struct Event {
  std::string name;
  korvelith_core::json::OrderedJson payload;
  // The label of the one window the event is for; none means every window.
  std::optional<std::string> target;
};

class Events {
 public:
  using Sink = std::function<void(const Event&)>;
  using SubscriptionId = std::uint64_t;

  // Sinks run on the emitting thread (any thread) and must not block for long.
  SubscriptionId subscribe(Sink sink);
  void unsubscribe(SubscriptionId id);

  // To every window.
  void emit(std::string_view name, korvelith_core::json::OrderedJson payload = nullptr);
  // To the window labelled `window` only.
  void emit_to(std::string_view window, std::string_view name,
               korvelith_core::json::OrderedJson payload = nullptr);
  void emit(const Event& event);

 private:
  struct Subscriber {
    SubscriptionId id;
    std::shared_ptr<const Sink> sink;
  };
  std::mutex mutex_;
  SubscriptionId next_id_ = 1;
  std::vector<Subscriber> subscribers_;
};

}  // namespace korvelith_lib
