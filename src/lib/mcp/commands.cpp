/*
 * Gives the pages their commands for MCP servers: approving, starting, stopping, forgetting, and
 * listing and calling tools. Two shared objects stand behind them, the registry of configs the
 * user approved and the table of clients. A config enters the registry only through the confirm
 * dialog, and start takes just an id and looks the config up there. Commands that may change the
 * table call assistant::sync_mcp afterwards. Errors of all kinds reach the page as plain text.
 */
#include "korvelith_lib/mcp/commands.hpp"

#include "korvelith_lib/access/pickers.hpp"
#include "korvelith_lib/assistant/lifecycle.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"
#include "korvelith_lib/mcp/registry.hpp"
#include "korvelith_lib/mcp/state.hpp"

namespace korvelith_lib::mcp {

namespace rt = korvelith_core::rt;
using ipc::Json;
using korvelith_agent::mcp::McpToolDescriptor;
using Result = std::expected<Json, std::string>;

namespace {

std::string spawn_failed(std::string text) { return McpError{McpError::Kind::Spawn, std::move(text)}.message(); }
std::string not_running(std::string id) { return McpError{McpError::Kind::NotRunning, std::move(id)}.message(); }

// The table's client of that id, placeholders included.
rt::Task<std::expected<Client, std::string>> listed_client(std::shared_ptr<McpState> state, std::string id) {
  // The id is passed as a copy because the error text below still needs it.
  auto looking = state->get(id);
  Client client = co_await std::move(looking);
  if (!client) co_return std::unexpected(not_running(std::move(id)));
  co_return client;
}

Json tools_json(const std::vector<McpToolDescriptor>& tools) {
  Json out = Json::array();
  for (const auto& t : tools) out.push_back(t.to_json());
  return out;
}

// Yields true once the config is saved and false when the user declines. An error means that the
// config was refused before the dialog or could not be saved after it.
rt::Task<std::expected<bool, std::string>> approve_server(ipc::Call& call, std::shared_ptr<McpRegistry> registry,
                                                          McpServerConfig config) {
  // The text is built from the same config object that is saved below, so what the user reads is
  // what gets stored.
  auto text = approval_text(config);
  if (!text) co_return std::unexpected(spawn_failed(std::move(text.error())));
  auto asking = access::native_confirm(call.app, "Approve MCP server?", std::move(*text));
  if (!co_await std::move(asking)) co_return false;
  // The save syncs to disk: off the runtime's threads.
  auto saving = rt::blocking([registry, config = std::move(config)]() mutable { return registry->upsert(std::move(config)); });
  if (auto saved = co_await std::move(saving); !saved) co_return std::unexpected(std::move(saved.error()));
  co_return true;
}

Json list_servers(ipc::Call&, std::shared_ptr<McpRegistry> registry) {
  Json out = Json::array();
  for (const auto& c : registry->list()) out.push_back(c.to_json());
  return out;
}

// The page names a server but cannot supply its command line: an id that was never approved ends
// here, before any process is started.
rt::Task<Result> start(ipc::Call& call, std::shared_ptr<McpRegistry> registry, std::shared_ptr<McpState> state,
                       std::string id) {
  auto config = registry->get(id);
  if (!config) co_return std::unexpected(spawn_failed("no approved MCP server with id '" + id + "'"));
  auto starting = start_approved(state, std::move(*config));
  auto started = co_await std::move(starting);
  // Runs before the error check on purpose: a failed start also changes the table, by leaving a
  // placeholder in it.
  assistant::sync_mcp(call.app);
  if (!started) co_return std::unexpected(started.error().message());
  co_return started->to_json();
}

// Takes the client out of the table first and stops it afterwards, so the table is not locked
// while the process ends. An id that is not in the table is no error.
rt::Task<void> stop(ipc::Call& call, std::shared_ptr<McpState> state, std::string id) {
  auto taking = state->take(std::move(id));
  if (Client client = co_await std::move(taking)) {
    auto stopping = client->stop();
    co_await std::move(stopping);
  }
  assistant::sync_mcp(call.app);
}

rt::Task<std::expected<void, std::string>> forget_server(ipc::Call& call, std::shared_ptr<McpRegistry> registry,
                                                         std::shared_ptr<McpState> state, std::string id) {
  // The running client goes first and its approval second. take_and_stop keeps the table locked
  // until the stop is done.
  auto stopping = state->take_and_stop(id);
  co_await std::move(stopping);
  auto removing = rt::blocking([registry, id] { return registry->remove(id); });
  auto removed = co_await std::move(removing);
  // Also reached when the removal failed, since the client has left the table by then.
  assistant::sync_mcp(call.app);
  co_return removed;
}

// Works on a copy of the table's list, so a client taken out meanwhile is still reported. The
// clients are asked one after another, and a slow answer delays the whole reply.
rt::Task<Json> status_all(ipc::Call&, std::shared_ptr<McpState> state) {
  auto listing = state->all();
  auto clients = co_await std::move(listing);
  Json out = Json::array();
  for (const auto& client : clients) {
    auto reading = client->status();
    auto status = co_await std::move(reading);
    out.push_back(status.to_json());
  }
  co_return out;
}

// Answers from the tools kept in the client's status. A placeholder from a failed start counts as
// listed, so it is asked like any other client.
rt::Task<Result> list_tools(ipc::Call&, std::shared_ptr<McpState> state, std::string id) {
  auto finding = listed_client(state, std::move(id));
  auto client = co_await std::move(finding);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto reading = (*client)->status();
  auto status = co_await std::move(reading);
  co_return tools_json(status.tools);
}

// Differs from list_tools in that the client is told to refresh its tools first, which can fail;
// that error goes to the page and no older list is given in its place.
rt::Task<Result> refresh_tools(ipc::Call&, std::shared_ptr<McpState> state, std::string id) {
  auto finding = listed_client(state, std::move(id));
  auto client = co_await std::move(finding);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto refreshing = (*client)->refresh_tools();
  auto tools = co_await std::move(refreshing);
  if (!tools) co_return std::unexpected(tools.error().message());
  co_return tools_json(*tools);
}

rt::Task<Result> call_tool(ipc::Call&, std::shared_ptr<McpState> state, std::string id, std::string name,
                           std::optional<Json> arguments) {
  auto finding = listed_client(state, std::move(id));
  auto client = co_await std::move(finding);
  if (!client) co_return std::unexpected(std::move(client.error()));
  // A call without arguments sends an empty object, not null.
  korvelith_core::json::Json args = arguments ? korvelith_core::json::Json(*arguments) : korvelith_core::json::Json::object();
  auto calling = (*client)->call_tool(std::move(name), std::move(args));
  auto result = co_await std::move(calling);
  if (!result) co_return std::unexpected(result.error().message());
  co_return result->to_json();
}

}  // namespace

// The two state entries are built once and reused for the handlers. As their order follows each
// handler's parameters, start and forget_server take the registry before the table.
void install_mcp_commands(ipc::Dispatcher& d, AppState&) {
  auto registry = ipc::state<McpRegistry>("registry");
  auto state = ipc::state<McpState>("state");
  d.handle("mcp_approve_server", approve_server, registry, ipc::arg<McpServerConfig>("config"));
  d.handle("mcp_list_servers", list_servers, registry);
  d.handle("mcp_start", start, registry, state, ipc::arg<std::string>("id"));
  d.handle("mcp_stop", stop, state, ipc::arg<std::string>("id"));
  d.handle("mcp_forget_server", forget_server, registry, state, ipc::arg<std::string>("id"));
  d.handle("mcp_status_all", status_all, state);
  d.handle("mcp_list_tools", list_tools, state, ipc::arg<std::string>("id"));
  d.handle("mcp_refresh_tools", refresh_tools, state, ipc::arg<std::string>("id"));
  d.handle("mcp_call_tool", call_tool, state, ipc::arg<std::string>("id"), ipc::arg<std::string>("name"),
           ipc::opt<Json>("arguments"));
}

}  // namespace korvelith_lib::mcp
