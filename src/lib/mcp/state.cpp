/*
 * Holds the table of MCP clients, starts and replaces them, forwards their events to the pages and
 * stops them at shut-down. The table is guarded by an awaitable mutex, and each change to it also
 * renews a snapshot under a plain mutex for callers that cannot await. install_state has to run
 * before spawn_event_bridge, which does nothing when it finds no state. At shut-down the table is
 * drained first and the clients are then stopped under one time limit.
 */
#include "korvelith_lib/mcp/state.hpp"

#include <chrono>

#include "korvelith_core/cancel.hpp"
#include "korvelith_core/log.hpp"
#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_lib/core/event_bridge.hpp"
#include "korvelith_lib/core/event_names.hpp"
#include "korvelith_lib/mcp/registry.hpp"

namespace korvelith_lib::mcp {

namespace rt = korvelith_core::rt;
using korvelith_agent::mcp::McpServerConfig;
using korvelith_core::json::OrderedJson;

namespace {
// Each stop kills a process group and reaps its leader, which takes moments; the bound
// is for a machine so loaded that it does not, and sits well inside the whole shut-down's
// own deadline so the steps after this one still run.
constexpr auto kShutdownLimit = std::chrono::milliseconds(1500);
}  // namespace

rt::Task<Client> McpState::get(std::string id) {
  auto acquiring = table_mutex_.acquire();
  auto held = co_await std::move(acquiring);
  auto it = table_.find(id);
  co_return it == table_.end() ? nullptr : it->second;
}

rt::Task<std::vector<Client>> McpState::all() {
  auto acquiring = table_mutex_.acquire();
  auto held = co_await std::move(acquiring);
  std::vector<Client> out;
  for (const auto& [id, client] : table_) out.push_back(client);
  co_return out;
}

// Reads the snapshot and so never waits for the table, even while take_and_stop holds it. Clients
// that are listed but not running are left out.
std::vector<Client> McpState::running_now() const {
  std::vector<Client> out;
  std::lock_guard lock(snapshot_mutex_);
  for (const auto& client : snapshot_)
    if (client->is_running()) out.push_back(client);
  return out;
}

// The caller must hold table_mutex_, or the copy could miss a change. The swap leaves the old
// handles in now, which is declared before the lock and so is destroyed after its release.
void McpState::publish_locked() {
  std::vector<Client> now;
  for (const auto& [id, client] : table_) now.push_back(client);
  std::lock_guard lock(snapshot_mutex_);
  snapshot_.swap(now);
}

rt::Task<void> McpState::insert(Client client) {
  Client replaced;  // ends after the table is released
  auto acquiring = table_mutex_.acquire();
  auto held = co_await std::move(acquiring);
  // For a new id this makes an empty slot, and replaced stays null. For a known one the older
  // client is pushed out, but not stopped here.
  auto& slot = table_[client->config().id];
  replaced = std::exchange(slot, std::move(client));
  publish_locked();
}

// Hands the client to the caller without stopping it; null means that the id was not in the table.
rt::Task<Client> McpState::take(std::string id) {
  auto acquiring = table_mutex_.acquire();
  auto held = co_await std::move(acquiring);
  auto node = table_.extract(id);
  if (node.empty()) co_return nullptr;
  publish_locked();
  co_return std::move(node.mapped());
}

// Compares the handle itself, not just the id, so a newer client under the same id is left alone.
// The reference must stay valid until the task is done.
rt::Task<void> McpState::take_if_same(const Client& client) {
  // Declared before the lock is taken, so the handle is dropped only after the table is free
  // again.
  Client taken;
  auto acquiring = table_mutex_.acquire();
  auto held = co_await std::move(acquiring);
  auto it = table_.find(client->config().id);
  if (it == table_.end() || it->second != client) co_return;
  taken = std::move(it->second);
  table_.erase(it);
  publish_locked();
}

rt::Task<void> McpState::take_and_stop(std::string id) {
  auto acquiring = table_mutex_.acquire();
  auto held = co_await std::move(acquiring);
  auto node = table_.extract(id);
  if (node.empty()) co_return;
  publish_locked();
  // Stopped with the table still locked: a start of the same id running beside this cannot insert
  // its client until the old one has ended.
  auto stopping = node.mapped()->stop();
  co_await std::move(stopping);
}

// Empties the table and the snapshot together, so running_now reports none of these clients while
// they are being stopped.
rt::Task<std::vector<Client>> McpState::drain() {
  auto acquiring = table_mutex_.acquire();
  auto held = co_await std::move(acquiring);
  std::vector<Client> out;
  for (auto& [id, client] : table_) out.push_back(std::move(client));
  table_.clear();
  publish_locked();
  co_return out;
}

// Stops the client listed under this id, if there is one, and then spawns the new one. The old
// client stays in the table while it stops, so the id remains listed during that time.
rt::Task<std::expected<McpServerStatus, McpError>> start_approved(std::shared_ptr<McpState> state,
                                                                  McpServerConfig config) {
  auto looking = state->get(config.id);
  if (Client old = co_await std::move(looking)) {
    auto stopping = old->stop();
    co_await std::move(stopping);
    // Only that client: one that a start running beside this one put there meanwhile stays.
    auto taking = state->take_if_same(old);
    co_await std::move(taking);
  }
  auto spawning = McpClient::spawn(config, state->events());
  auto spawned = co_await std::move(spawning);
  if (!spawned) {
    // A failed start is listed too, as a placeholder that carries the error. The error is copied
    // into it and moved out only afterwards, for the caller.
    auto placing = state->insert(McpClient::failed(std::move(config), spawned.error()));
    co_await std::move(placing);
    co_return std::unexpected(std::move(spawned.error()));
  }
  Client client = std::move(*spawned);
  // Read before the insert, because the handle is moved into the table there.
  auto reading = client->status();
  McpServerStatus status = co_await std::move(reading);
  auto inserting = state->insert(std::move(client));
  co_await std::move(inserting);
  co_return status;
}

namespace {

// Ends when the channel reports an error other than lag, or when the gate says that it is closed.
rt::Task<void> run_event_bridge(korvelith_core::Subscriber<McpEvent> from, std::shared_ptr<EventGate> gate) {
  for (;;) {
    auto next = from.recv();
    auto event = co_await std::move(next);
    if (!event) {
      if (event.error().kind != korvelith_core::BroadcastError::Kind::Lagged) co_return;
      korvelith_core::log::info("mcp", "event bridge lagged {} events", event.error().missed);
      continue;
    }
    bool open;
    if (event->kind == McpEvent::Kind::Stderr) {
      open = gate->emit(event_names::kMcpStderr, OrderedJson{{"id", event->id}, {"line", event->line}});
    } else {
      // An exit without a message is sent with an explicit null, so the page finds the field in
      // either case.
      OrderedJson message = event->message ? OrderedJson(*event->message) : OrderedJson(nullptr);
      open = gate->emit(event_names::kMcpServerExited, OrderedJson{{"id", event->id}, {"message", std::move(message)}});
    }
    if (!open) co_return;
  }
}

// Stops the clients one after another, so the limit in shutdown_all covers their sum, not each
// one.
rt::Task<void> stop_all(std::shared_ptr<McpState> state) {
  auto draining = state->drain();
  auto clients = co_await std::move(draining);
  for (auto& client : clients) {
    auto stopping = client->stop();
    co_await std::move(stopping);
  }
}

}  // namespace

void spawn_event_bridge(AppState& app) {
  auto state = app.state<McpState>();
  if (!state) return;
  // Subscribes before the task is spawned, so events sent before it first runs are not lost.
  rt::spawn("mcp event bridge", run_event_bridge(state->events().subscribe(), EventGate::open(app)));
}

void shutdown_all(std::shared_ptr<McpState> state) {
  // Blocks the calling thread until all clients have stopped or the limit is over. Running out of
  // time is only logged, as 1.5 s, and the shut-down goes on.
  auto stopped = rt::block_on(korvelith_core::within(kShutdownLimit, stop_all(std::move(state))));
  if (!stopped)
    korvelith_core::log::info("mcp", "shut-down: tool servers still stopping after {:g} s; going on",
                              std::chrono::duration<double>(kShutdownLimit).count());
}

void install_state(AppState& app) {
  auto state = McpState::new_state();
  app.manage(state);
  app.manage(new_registry());
  // The step holds its own reference, so the table still exists when the hook runs.
  app.on_shutdown(ShutdownStep::ToolServers, [state] { shutdown_all(state); });
}

}  // namespace korvelith_lib::mcp
