#pragma once

// The one task per open assistant that carries the agent's events into the app: the
// tray's busy state, desktop notifications for approvals and notices, then every event to
// the pages as `event_names::kAssistantEvent`, one at a time in broadcast order.

#include <memory>

#include "korvelith_agent/agent.hpp"
#include "korvelith_core/cancel.hpp"
#include "korvelith_lib/assistant/notifier.hpp"

namespace korvelith_lib {
class AppState;
}

namespace korvelith_lib::assistant::bridge {

inline constexpr const char* kApprovalTitle = "Korvelith: approval needed";

// Subscribes to the agent's events before it returns, so nothing sent afterwards is
// missed, and starts the task on the runtime. The task keeps only a weak reference to
// the agent and ends when the agent is gone, when the app shuts down, or when the token
// it returns is cancelled.
korvelith_core::CancelToken spawn(AppState& app, const std::shared_ptr<korvelith_agent::agent::Agent>& agent,
                                  std::shared_ptr<notifier::Notifier> notifier);

}  // namespace korvelith_lib::assistant::bridge
