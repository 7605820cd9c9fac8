// The commands through which the window works the owner's organizer: the listing, new
// entries, the owner's actions and the tracking services' keys. Each is one agent API
// operation on the open agent, which the daemon's inbox routes call as well.

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "korvelith_agent/api/memory.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_lib/assistant/commands.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"

namespace korvelith_lib::ipc {
// An action reads as the daemon's action route reads its body: the same rules and texts.
template <>
struct Decode<korvelith_agent::organizer::ItemAction> {
  static std::expected<korvelith_agent::organizer::ItemAction, std::string> from(const Json& value) {
    auto action = korvelith_core::decode::from_value<korvelith_agent::organizer::ItemAction>(value);
    if (!action) return std::unexpected(action.error().text());
    return std::move(*action);
  }
};
}  // namespace korvelith_lib::ipc

namespace korvelith_lib::assistant::commands {

namespace {

namespace rt = korvelith_core::rt;
namespace api = korvelith_agent::api;
using Assistant = std::shared_ptr<AssistantState>;

// The listing reads the secret store for each provider: off the runtime's threads.
rt::Task<Reply> assistant_inbox_list(ipc::Call&, Assistant state) {
  auto open = agent(*state);
  if (!open) co_return std::unexpected(std::move(open.error()));
  auto listing = rt::off_runtime<api::Json>([agent = *open] { return api::inbox_list(*agent); });
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  co_return ipc::Json(*listed);
}

rt::Task<Reply> assistant_inbox_create(ipc::Call&, Assistant state, korvelith_agent::organizer::CreateItem input) {
  auto open = agent(*state);
  if (!open) co_return std::unexpected(std::move(open.error()));
  auto creating = on_pool([agent = *open, input = std::move(input)]() mutable {
    return api::inbox_create(*agent, std::move(input));
  });
  co_return co_await std::move(creating);
}

rt::Task<Reply> assistant_inbox_action(ipc::Call&, Assistant state, std::string id,
                                       korvelith_agent::organizer::ItemAction action) {
  auto open = agent(*state);
  if (!open) co_return std::unexpected(std::move(open.error()));
  auto acting = api::inbox_action(std::move(*open), std::move(id), std::move(action));
  co_return answered(co_await std::move(acting));
}

rt::Task<Reply> assistant_tracking_key(ipc::Call&, Assistant state, std::string provider, api::TrackingKey input) {
  auto open = agent(*state);
  if (!open) co_return std::unexpected(std::move(open.error()));
  auto storing = on_pool([agent = *open, provider = std::move(provider), input = std::move(input)] {
    return api::tracking_key(*agent, provider, input);
  });
  co_return co_await std::move(storing);
}

}  // namespace

void install_organizer_commands(ipc::Dispatcher& d, AppState&) {
  auto state = ipc::state<AssistantState>("state");
  d.handle("assistant_inbox_list", assistant_inbox_list, state);
  d.handle("assistant_inbox_create", assistant_inbox_create, state,
           ipc::arg<korvelith_agent::organizer::CreateItem>("input"));
  d.handle("assistant_inbox_action", assistant_inbox_action, state, ipc::arg<std::string>("id"),
           ipc::arg<korvelith_agent::organizer::ItemAction>("action"));
  d.handle("assistant_tracking_key", assistant_tracking_key, state, ipc::arg<std::string>("provider"),
           ipc::arg<api::TrackingKey>("input"));
}

}  // namespace korvelith_lib::assistant::commands
