#pragma once

// Opening and closing the assistant, and keeping an open agent in step with the rest of
// the app: its workspace roots follow the owner's folder grants and the `roots`
// preference, its tool registry the running tool servers and the `mcp_servers`
// preference.
//
// Opens are serialised by the assistant state's lifecycle lock; a close never waits for
// it but counts itself, and an open that sees the count change discards its agent.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvelith_agent/agent.hpp"
#include "korvelith_agent/mcp.hpp"
#include "korvelith_agent/tools.hpp"
#include "korvelith_agent/tools/workspace.hpp"
#include "korvelith_core/json.hpp"
#include "korvelith_core/runtime.hpp"

namespace korvelith_lib {
class AppState;
}

namespace korvelith_lib::assistant {

// The assistant as the pages see it: {"state":"closed"}, {"state":"open"}, or
// {"state":"held","state_dir":…} when another holder has the state folder's lock.
struct HostState {
  enum class Kind { Closed, Open, Held };
  Kind kind = Kind::Closed;
  std::filesystem::path state_dir;  // Held only

  static HostState closed() { return {}; }
  static HostState open() { return {Kind::Open, {}}; }
  static HostState held(std::filesystem::path dir) { return {Kind::Held, std::move(dir)}; }
  korvelith_core::json::OrderedJson to_json() const;
  bool operator==(const HostState&) const = default;
};

// Opens the agent with its scheduler and event bridge, once: an open assistant answers
// open at once. The failure texts are the state folder's, the heartbeat settings', the
// agent's own, the mail index's when the prefs saved meanwhile cannot be applied to the
// new agent, and the blocking job's.
korvelith_core::rt::Task<std::expected<HostState, std::string>> open(AppState& app);
// Takes the open agent out, cancels its runs and ends its two tasks; the embedded daemon
// restarts without it. Never waits.
void close(AppState& app);
// The first step of the app's exit: close, then end the assistant's own model servers.
void shutdown(AppState& app);
std::expected<HostState, std::string> current_state(AppState& app);

// The granted folders the assistant may work in, in the order of the grants: all of them
// without a `roots` preference, else those the preference names.
std::vector<korvelith_agent::tools::workspace::Root> current_roots(AppState& app);
// Hands the current roots to the open agent; nothing while closed.
void sync_roots(AppState& app);

// Makes `tools` offer exactly the running clients whose ids `wanted` names (none without
// a list), in the order of `running`, every tool behind the owner's approval.
void register_mcp_clients(korvelith_agent::tools::ToolRegistry& tools,
                          const std::optional<std::vector<std::string>>& wanted,
                          const std::vector<std::shared_ptr<korvelith_agent::mcp::McpClient>>& running);
// register_mcp_clients over the app's running tool servers; nothing while the app has no
// tool-server state.
void register_mcp(AppState& app, korvelith_agent::agent::Agent& agent);
void sync_mcp(AppState& app);

}  // namespace korvelith_lib::assistant
