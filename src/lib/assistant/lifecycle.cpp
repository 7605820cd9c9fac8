#include "korvelith_lib/assistant/lifecycle.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>

#include "korvelith_agent/api/scheduler.hpp"
#include "korvelith_agent/oai.hpp"
#include "korvelith_core/fsguard.hpp"
#include "korvelith_core/utf8.hpp"
#include "korvelith_lib/access/access.hpp"
#include "korvelith_lib/assistant/assistant.hpp"
#include "korvelith_lib/assistant/bridge.hpp"
#include "korvelith_lib/assistant/notifier.hpp"
#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_lib/mcp/state.hpp"
#include "korvelith_lib/serve/serve.hpp"
#include "korvelith_lib/shell/tray.hpp"

namespace korvelith_lib::assistant {

namespace fs = std::filesystem;
namespace rt = korvelith_core::rt;
using korvelith_agent::agent::Agent;
using korvelith_agent::agent::OpenError;
using korvelith_agent::mcp::McpClient;
using korvelith_agent::tools::ToolRegistry;
using korvelith_agent::tools::workspace::Root;

namespace {

// The running tool servers, or none while the app keeps no tool-server state.
std::optional<std::vector<std::shared_ptr<McpClient>>> running_tool_servers(AppState& app) {
  auto servers = app.state<mcp::McpState>();
  if (!servers) return std::nullopt;
  return servers->running_now();
}

// Ends what one open started. The agent itself ends when its last holder lets go. The
// scheduler stops first: a tick whose run is cancelled next must find it stopped, or it
// would go on to its next due job.
constexpr std::chrono::milliseconds kClosedAgentPoll{20};
constexpr std::chrono::seconds kClosedAgentWait{10};

void end(Open& open) {
  open.scheduler.cancel();
  if (open.agent) open.agent->runs().close();
  open.bridge.cancel();
}

void close_open(AppState& app, bool restart_daemon) {
  auto state = app.state<AssistantState>();
  if (!state) return;
  auto taken = state->take_open();
  if (!taken) return;
  end(*taken);
  taken.reset();
  tray::local_running(app, {});
  if (restart_daemon) serve::agent_changed(app);
}

}  // namespace

korvelith_core::json::OrderedJson HostState::to_json() const {
  korvelith_core::json::OrderedJson out;
  switch (kind) {
    case Kind::Closed:
      out["state"] = "closed";
      break;
    case Kind::Open:
      out["state"] = "open";
      break;
    case Kind::Held:
      out["state"] = "held";
      out["state_dir"] = korvelith_core::utf8::lossy(state_dir.string());
      break;
  }
  return out;
}

rt::Task<std::expected<HostState, std::string>> open(AppState& app) {
  auto state = app.state<AssistantState>();
  if (!state) co_return std::unexpected(std::string("the assistant state is not registered"));
  auto locking = state->lifecycle().acquire();
  auto held = co_await std::move(locking);
  if (state->agent()) co_return HostState::open();
  const auto closes_seen = state->closes();

  // Straight after a close the old agent can still hold the folder's lock: wait for it to
  // go rather than answer that another copy of the app holds this app's own folder.
  for (auto waited = std::chrono::steady_clock::duration::zero();
       state->closed_agent_alive() && waited < kClosedAgentWait; waited += kClosedAgentPoll)
    co_await rt::sleep_for(kClosedAgentPoll);

  auto dir = state->state_dir();
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  auto config = config_from(state->prefs());
  if (!config) co_return std::unexpected(std::move(config.error()));
  std::shared_ptr<korvelith_agent::oai::LlmClient> llm = korvelith_agent::oai::OpenAiClient::make_default();
  std::shared_ptr<notifier::Notifier> notifier = std::make_shared<notifier::PluginNotifier>();
  std::shared_ptr<korvelith_agent::host::AgentHost> host = state->make_host(app, *dir, notifier);
  auto tools = std::make_shared<ToolRegistry>(ToolRegistry::builtin());
  auto roots = current_roots(app);

  // Taking the folder's lock and loading every store reads the disk.
  using Opened = std::expected<std::shared_ptr<Agent>, OpenError>;
  std::function<Opened()> job = [config = std::move(*config), host, llm, tools, roots = std::move(roots)]() mutable {
    return Agent::open_with(std::move(config), std::move(host), std::move(llm), std::move(tools), std::move(roots));
  };
  auto opening = rt::off_runtime(std::move(job));
  auto joined = co_await std::move(opening);
  if (!joined) co_return std::unexpected(std::move(joined.error()));
  auto& opened = *joined;
  if (!opened) {
    if (opened.error().kind == OpenError::Kind::Locked) co_return HostState::held(*dir);
    co_return std::unexpected(opened.error().text());
  }
  std::shared_ptr<Agent> agent = std::move(*opened);

  register_mcp(app, *agent);
  // The bridge listens before the scheduler starts the loops, whose first events go out at once.
  auto events = bridge::spawn(app, agent, notifier);
  Open record{agent, korvelith_agent::api::spawn_scheduler(agent, korvelith_agent::api::scheduler_tick()),
              std::move(events)};
  agent.reset();
  // Applying the saved switches can clear or rewrite the mail index's file.
  using Installed = std::expected<std::optional<Open>, NotInstalled>;
  std::function<Installed()> install = [state, closes_seen, record] { return state->install_open(closes_seen, record); };
  auto installing = rt::off_runtime(std::move(install));
  auto joined_install = co_await std::move(installing);
  if (!joined_install) {
    state->set_closed_agent(record.agent);
    state->not_installed(record.agent);
    end(record);
    co_return std::unexpected(std::move(joined_install.error()));
  }
  auto& installed = *joined_install;
  if (!installed) {
    state->not_installed(record.agent);
    end(record);
    if (auto& failure = installed.error().failure) co_return std::unexpected(std::move(*failure));
    // A close came in while this open was under way: it wins.
    co_return HostState::closed();
  }
  if (auto& replaced = *installed) end(*replaced);
  // A push during the open found no agent to give its roots and tool servers to, and the
  // ones read above may be older: the installed agent takes the saved ones now.
  auto syncing = rt::blocking([&app] {
    sync_roots(app);
    sync_mcp(app);
  });
  co_await std::move(syncing);
  serve::agent_changed(app);
  co_return HostState::open();
}

void close(AppState& app) { close_open(app, true); }

void shutdown(AppState& app) {
  // The daemon stops with the app: restarting it now would only start it again.
  close_open(app, false);
  if (auto state = app.state<AssistantState>()) state->stop_servers();
}

std::expected<HostState, std::string> current_state(AppState& app) {
  auto state = app.state<AssistantState>();
  if (!state) return std::unexpected(std::string("the assistant state is not registered"));
  if (state->agent()) return HostState::open();
  auto dir = state->state_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  // Our own closed agent on its way out is no other copy holding the folder.
  if (korvelith_agent::agent::is_locked(*dir) && !state->closed_agent_alive()) return HostState::held(*dir);
  return HostState::closed();
}

std::vector<Root> current_roots(AppState& app) {
  auto grants = app.state<access::AccessState>();
  if (!grants) return {};
  std::optional<std::vector<fs::path>> chosen;
  if (auto state = app.state<AssistantState>())
    if (auto wanted = state->prefs().roots) {
      chosen.emplace();
      for (const auto& text : *wanted)
        if (auto resolved = korvelith_core::fsguard::resolve(fs::path(text))) chosen->push_back(std::move(*resolved));
    }
  std::vector<Root> roots;
  for (const auto& granted : grants->roots())
    if (!chosen || std::ranges::find(*chosen, granted) != chosen->end())
      roots.push_back(access::confined_root(granted));
  return roots;
}

void sync_roots(AppState& app) {
  auto state = app.state<AssistantState>();
  auto agent = state ? state->agent() : nullptr;
  if (agent) agent->set_roots(current_roots(app));
}

void register_mcp_clients(ToolRegistry& tools, const std::optional<std::vector<std::string>>& wanted,
                          const std::vector<std::shared_ptr<McpClient>>& running) {
  std::vector<std::shared_ptr<McpClient>> kept;
  if (wanted)
    for (const auto& client : running)
      if (std::ranges::find(*wanted, client->config().id) != wanted->end()) kept.push_back(client);
  for (const auto& id : tools.mcp_server_ids())
    if (std::ranges::none_of(kept, [&](const auto& client) { return client->config().id == id; }))
      tools.remove_mcp_server(id);
  // The default policy: no tool is read-only, so every call waits for the owner.
  for (const auto& client : kept) tools.add_mcp_server(client, client->config().name, {}, client->cached_tools_now());
}

void register_mcp(AppState& app, Agent& agent) {
  auto running = running_tool_servers(app);
  if (!running) return;
  auto state = app.state<AssistantState>();
  register_mcp_clients(agent.tools(), state ? state->prefs().mcp_servers : std::nullopt, *running);
}

void sync_mcp(AppState& app) {
  auto state = app.state<AssistantState>();
  if (auto agent = state ? state->agent() : nullptr) register_mcp(app, *agent);
}

}  // namespace korvelith_lib::assistant
