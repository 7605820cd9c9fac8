#pragma once

// Bridges from a core broadcast to one page event: every message received becomes the
// payload of the event, sent to every window. A bridge that falls behind writes one line
// saying how many messages it skipped and goes on with the oldest one still held; it ends
// when the broadcast closes or the app shuts down.

#include "korvelith_core/broadcast.hpp"
#include "korvelith_core/json.hpp"
#include "korvelith_core/log.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_lib/core/app_state.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace korvelith_lib {

struct BridgeSpec {
  std::string event;      // "llama:load-progress"
  std::string component;  // the log prefix of the lag line, "llama-server"
  std::string subject = "progress bridge";  // "[{component}] {subject} lagged {n} payloads"
  // False: messages lost to a lag are skipped without the line.
  bool report_lag = true;
};

// The app's events for as long as the app runs: a bridge task may outlive the AppState it
// was started for (the runtime stops after it), so it reaches the events only through this.
class EventGate {
 public:
  // Cleared by the app's shut-down.
  static std::shared_ptr<EventGate> open(AppState& app);
  // False once the app has shut down.
  bool emit(std::string_view name, korvelith_core::json::OrderedJson payload);

 private:
  std::mutex mutex_;
  Events* events_ = nullptr;
};

namespace detail {

template <typename T, typename ToJson>
korvelith_core::rt::Task<void> run_bridge(korvelith_core::Subscriber<T> from, std::shared_ptr<EventGate> gate,
                                          BridgeSpec spec, ToJson to_json) {
  for (;;) {
    auto next = from.recv();
    auto item = co_await std::move(next);
    if (!item) {
      if (item.error().kind != korvelith_core::BroadcastError::Kind::Lagged) co_return;
      if (spec.report_lag)
        korvelith_core::log::info(spec.component, "{} lagged {} payloads", spec.subject, item.error().missed);
      continue;
    }
    korvelith_core::json::OrderedJson payload = to_json(*item);
    if (!gate->emit(spec.event, std::move(payload))) co_return;
  }
}

struct DefaultToJson {
  template <typename T>
  korvelith_core::json::OrderedJson operator()(const T& value) const {
    return korvelith_core::json::OrderedJson(value);
  }
};

}  // namespace detail

// Starts the bridge on the runtime. `from` is subscribed by the caller, so that nothing sent
// after that point is missed, however late the task first runs.
template <typename T, typename ToJson = detail::DefaultToJson>
void spawn_event_bridge(AppState& app, korvelith_core::Subscriber<T> from, BridgeSpec spec, ToJson to_json = {}) {
  std::string name = spec.event + " bridge";
  auto task = detail::run_bridge<T, ToJson>(std::move(from), EventGate::open(app), std::move(spec),
                                            std::move(to_json));
  korvelith_core::rt::spawn(name, std::move(task));
}

}  // namespace korvelith_lib
