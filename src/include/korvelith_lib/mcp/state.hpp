#pragma once

// The running tool servers: one client per approved server id that was started, or a
// placeholder recording why its start failed, with the broadcast of their standard-error
// lines and exits. One object for the process; the servers end with the app.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "korvelith_agent/mcp.hpp"
#include "korvelith_core/async_mutex.hpp"
#include "korvelith_core/broadcast.hpp"
#include "korvelith_core/runtime.hpp"

namespace korvelith_lib {
class AppState;
}

namespace korvelith_lib::mcp {

using korvelith_agent::mcp::McpClient;
using korvelith_agent::mcp::McpError;
using korvelith_agent::mcp::McpEvent;
using korvelith_agent::mcp::McpEvents;
using korvelith_agent::mcp::McpServerStatus;
using Client = McpClient::Client;

class McpState {
 public:
  static std::shared_ptr<McpState> new_state() { return std::make_shared<McpState>(); }
  McpState() = default;
  McpState(const McpState&) = delete;
  McpState& operator=(const McpState&) = delete;

  korvelith_core::rt::Task<Client> get(std::string id);
  // Every entry, by id.
  korvelith_core::rt::Task<std::vector<Client>> all();
  // The clients that run now, without waiting for the table: read from a copy that
  // every change of the table replaces while it holds the table.
  std::vector<Client> running_now() const;

  // Puts `client` under its id, in place of any entry there; the entry put out ends
  // with its last reference.
  korvelith_core::rt::Task<void> insert(Client client);
  // Takes the entry of that id out of the table (null when there is none).
  korvelith_core::rt::Task<Client> take(std::string id);
  // Takes that very client out, if it is still the entry of its id.
  korvelith_core::rt::Task<void> take_if_same(const Client& client);
  // Takes the entry of that id out and stops it before anyone else sees the table.
  korvelith_core::rt::Task<void> take_and_stop(std::string id);
  // Empties the table; the entries are returned to the caller.
  korvelith_core::rt::Task<std::vector<Client>> drain();

  // What every client started here sends its events on.
  McpEvents& events() { return events_; }

 private:
  void publish_locked();

  McpEvents events_{256};
  korvelith_core::AsyncMutex table_mutex_;
  std::map<std::string, Client> table_;  // only with table_mutex_ held
  mutable std::mutex snapshot_mutex_;
  std::vector<Client> snapshot_;
};

// Starts the approved `config`, replacing an older client of its id: the server is run
// directly (no shell) with the config's environment over the app's, greeted, and asked
// for its tools. A failing tool listing still starts it (with no tools, and the failure
// as its last error). Any earlier failure leaves a placeholder with the error's text.
korvelith_core::rt::Task<std::expected<McpServerStatus, McpError>> start_approved(std::shared_ptr<McpState> state,
                                                                                  korvelith_agent::mcp::McpServerConfig config);

// Forwards the servers' events to every window as `mcp:stderr` {id, line} and
// `mcp:server_exited` {id, message}. Called once, by the setup hook.
void spawn_event_bridge(AppState& app);

// Stops every server and empties the table, blocking the calling thread (the app's
// shut-down), for a bounded time.
void shutdown_all(std::shared_ptr<McpState> state);

// Registers the state and the registry, and the servers' stop at the app's shut-down.
void install_state(AppState& app);

}  // namespace korvelith_lib::mcp
