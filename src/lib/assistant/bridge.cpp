#include "korvelith_lib/assistant/bridge.hpp"

#include <optional>
#include <string>
#include <utility>
#include <type_traits>
#include <variant>
#include <vector>

#include "korvelith_core/log.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_lib/core/event_bridge.hpp"
#include "korvelith_lib/core/event_names.hpp"
#include "korvelith_lib/shell/tray.hpp"

namespace korvelith_lib::assistant::bridge {

namespace rt = korvelith_core::rt;
namespace events = korvelith_agent::events;
using korvelith_agent::agent::Agent;
using korvelith_agent::session::SessionKey;
using korvelith_core::BroadcastError;
using korvelith_core::CancelToken;

namespace {

std::optional<SessionKey> key_of(const events::AgentEvent& event) {
  if (!event.session) return std::nullopt;
  auto key = SessionKey::parse(*event.session);
  if (!key) return std::nullopt;
  return *key;
}

// The tray's part of an event, done here; the notification it asks for, if any.
std::optional<std::pair<std::string, std::string>> act_on(AppState& app, const events::AgentEvent& event) {
  return std::visit(
      [&](const auto& kind) -> std::optional<std::pair<std::string, std::string>> {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, events::EventKind::RunStarted>) {
          if (auto key = key_of(event)) tray::local_run_started(app, *key);
        } else if constexpr (std::is_same_v<K, events::EventKind::RunFinished>) {
          if (auto key = key_of(event)) tray::local_run_finished(app, *key);
        } else if constexpr (std::is_same_v<K, events::EventKind::ApprovalRequested>) {
          return std::pair{std::string(kApprovalTitle), kind.approval.summary};
        } else if constexpr (std::is_same_v<K, events::EventKind::Notice>) {
          return std::pair{kind.title, kind.body};
        } else if constexpr (std::is_same_v<K, events::EventKind::MailIndex>) {
          tray::local_background(app, tray::BackgroundWork::MailIndexing, kind.busy);
        } else if constexpr (std::is_same_v<K, events::EventKind::Detect>) {
          tray::local_background(app, tray::BackgroundWork::Detection, kind.busy);
        }
        return std::nullopt;
      },
      event.kind.value);
}

rt::Task<void> run(AppState& app, korvelith_core::Subscriber<events::AgentEvent> from, std::weak_ptr<Agent> agent,
                   std::shared_ptr<notifier::Notifier> notifier, std::shared_ptr<EventGate> gate, CancelToken stop) {
  for (;;) {
    auto next = korvelith_core::until_cancelled(stop, from.recv());
    auto received = co_await std::move(next);
    if (!received || stop.is_cancelled()) co_return;
    auto& item = *received;
    if (!item) {
      if (item.error().kind != BroadcastError::Kind::Lagged) co_return;
      korvelith_core::log::info("assistant", "event bridge lagged {} events", item.error().missed);
      // The dropped run starts and ends would leave the tray wrong: take the truth from
      // the agent instead of the events.
      // Only the session table: the whole status would read the memory index, which may
      // load from disk or wait on a refresh, on this runtime thread.
      if (auto live = agent.lock()) tray::local_running(app, live->sessions().running());
      continue;
    }
    const events::AgentEvent& event = *item;
    if (auto note = act_on(app, event)) {
      // A notification may wait on the session bus: never on the runtime's threads.
      auto shown = notifier::show(notifier, std::move(note->first), std::move(note->second));
      co_await std::move(shown);
    }
    // A close while the notification was showing: the app may be going away.
    if (stop.is_cancelled()) co_return;
    if (!gate->emit(event_names::kAssistantEvent, event.to_json())) co_return;
  }
}

}  // namespace

CancelToken spawn(AppState& app, const std::shared_ptr<Agent>& agent, std::shared_ptr<notifier::Notifier> notifier) {
  CancelToken stop;
  auto from = agent->subscribe();
  rt::spawn("assistant event bridge",
            run(app, std::move(from), agent, std::move(notifier), EventGate::open(app), stop));
  return stop;
}

}  // namespace korvelith_lib::assistant::bridge
