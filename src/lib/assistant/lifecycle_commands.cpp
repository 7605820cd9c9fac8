// The commands through which the pages drive the assistant's life: its state, open and
// close, the preferences, the keep-running switch, the workspaces and the agent's status.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvelith_agent/api/sessions.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_core/utf8.hpp"
#include "korvelith_lib/access/access.hpp"
#include "korvelith_lib/assistant/commands.hpp"
#include "korvelith_lib/assistant/lifecycle.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"

namespace korvelith_lib::ipc {

std::expected<std::vector<korvelith_agent::workspace_scope::WorkspaceSnapshot>, std::string>
Decode<std::vector<korvelith_agent::workspace_scope::WorkspaceSnapshot>>::from(const Json& value) {
  return korvelith_agent::workspace_scope::parse_snapshots(value.dump());
}

}  // namespace korvelith_lib::ipc

namespace korvelith_lib::assistant::commands {

namespace {

namespace rt = korvelith_core::rt;
using Assistant = std::shared_ptr<AssistantState>;
using Snapshots = std::vector<korvelith_agent::workspace_scope::WorkspaceSnapshot>;
using Done = std::expected<void, std::string>;

ipc::Json host_state_json(const HostState& state) { return ipc::Json(state.to_json()); }

rt::Task<std::expected<ipc::Json, std::string>> assistant_state(ipc::Call& call) {
  auto state = current_state(call.app);
  if (!state) co_return std::unexpected(std::move(state.error()));
  co_return host_state_json(*state);
}

rt::Task<std::expected<ipc::Json, std::string>> assistant_open(ipc::Call& call) {
  auto opening = open(call.app);
  auto state = co_await std::move(opening);
  if (!state) co_return std::unexpected(std::move(state.error()));
  co_return host_state_json(*state);
}

rt::Task<Done> assistant_close(ipc::Call& call) {
  close(call.app);
  co_return Done{};
}

// A local model file must lie inside a granted models folder; it is then named by the
// checked path.
template <typename Choice>
std::optional<std::string> confine(const access::AccessState& grants, std::optional<Choice>& choice) {
  if (!choice) return std::nullopt;
  auto* local = std::get_if<typename Choice::LlamaCpp>(&choice->value);
  if (!local) return std::nullopt;
  auto checked = grants.confine_model(local->path);
  if (!checked) return std::move(checked.error());
  local->path = korvelith_core::utf8::lossy(*checked);
  return std::nullopt;
}

rt::Task<Done> assistant_configure(ipc::Call& call, Assistant state, std::shared_ptr<access::AccessState> grants,
                                   AssistantPrefs prefs) {
  // Checking a model's path resolves it on disk, and the mail switches clear or rewrite
  // the mail index's file: all on the blocking pool.
  auto* app = &call.app;
  std::function<Done()> job = [app, state, grants, prefs = std::move(prefs)]() mutable -> Done {
    if (auto refused = confine(*grants, prefs.model)) return std::unexpected(std::move(*refused));
    if (auto refused = confine(*grants, prefs.embedding)) return std::unexpected(std::move(*refused));
    if (auto refused = confine(*grants, prefs.decision)) return std::unexpected(std::move(*refused));
    auto configured = state->configure(std::move(prefs));
    // The prefs are saved even when the mail index failed: the roots and the tool
    // servers follow them all the same.
    sync_roots(*app);
    sync_mcp(*app);
    return configured;
  };
  auto configuring = rt::off_runtime_expected(std::move(job));
  co_return co_await std::move(configuring);
}

rt::Task<Done> assistant_set_keep_running(ipc::Call&, Assistant state, bool on) {
  state->set_keep_running(on);
  co_return Done{};
}

void assistant_set_workspaces(ipc::Call&, Assistant state, Snapshots workspaces) {
  state->set_workspaces(std::move(workspaces));
}

rt::Task<std::expected<ipc::Json, std::string>> assistant_status(ipc::Call&, Assistant state) {
  auto open = agent(*state);
  if (!open) co_return std::unexpected(std::move(open.error()));
  // The status reads the model file's header.
  auto reading = on_pool([agent = *open]() -> korvelith_agent::api::Result { return korvelith_agent::api::status(*agent); });
  co_return co_await std::move(reading);
}

}  // namespace

void install_lifecycle_commands(ipc::Dispatcher& d, AppState&) {
  auto state = ipc::state<AssistantState>("state");
  d.handle("assistant_state", assistant_state);
  d.handle("assistant_open", assistant_open);
  d.handle("assistant_close", assistant_close);
  d.handle("assistant_configure", assistant_configure, state, ipc::state<access::AccessState>("access"),
           ipc::arg<AssistantPrefs>("prefs"));
  d.handle("assistant_set_keep_running", assistant_set_keep_running, state, ipc::arg<bool>("on"));
  d.handle("assistant_set_workspaces", assistant_set_workspaces, state, ipc::arg<Snapshots>("workspaces"));
  d.handle("assistant_status", assistant_status, state);
}

}  // namespace korvelith_lib::assistant::commands
