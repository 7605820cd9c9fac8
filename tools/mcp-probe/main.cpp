// mcp-probe: starts a Model Context Protocol tool server through the client, prints its
// status and tools, makes one tool call if asked, and prints the server's events as they
// come, one JSON text a line after a word that says what it is.
//
//   mcp-probe -- node tools/mcp-servers/node_modules/@modelcontextprotocol/server-everything/dist/index.js
//   mcp-probe --call echo '{"message":"hi"}' -- npx -y some-server
//   mcp-probe --env KEY=value --hold -- ./my-server     # keeps it running until stdin ends
//
// Output lines: "status {…}", "tool {…}" per tool, "call {…}" or "call-error …",
// "event {…}", and "stopped {…}" after the stop. Exit status 1 when the start failed.

#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <korvelith_core/json.hpp>
#include <korvelith_core/runtime.hpp>

#include "korvelith_agent/mcp.hpp"

namespace rt = korvelith_core::rt;
namespace mcp = korvelith_agent::mcp;
using korvelith_core::json::dump;

namespace {

std::mutex out_mu;

void print(const std::string& word, const std::string& text) {
  std::lock_guard lock(out_mu);
  std::cout << word << ' ' << text << std::endl;
}

rt::Task<void> print_events(korvelith_core::Subscriber<mcp::McpEvent> sub) {
  for (;;) {
    auto e = co_await sub.recv();
    if (e) {
      print("event", dump(e->to_json()));
      continue;
    }
    if (e.error().kind == korvelith_core::BroadcastError::Kind::Lagged) {
      print("event-lagged", std::to_string(e.error().missed));
      continue;
    }
    break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Starts a tool server and prints its status, tools, a call's result and its events."};
  std::string id = "probe";
  std::vector<std::string> call;
  std::vector<std::string> env;
  std::vector<std::string> command;
  bool hold = false;
  app.add_option("--id", id, "server id used in messages");
  app.add_option("--call", call, "NAME JSON: one tool call")->expected(2);
  app.add_option("--env", env, "KEY=VALUE set for the server (repeatable)");
  app.add_flag("--hold", hold, "keep the server running until standard input ends");
  app.add_option("command", command, "the server's program and arguments (after --)")->required();
  CLI11_PARSE(app, argc, argv);

  mcp::McpServerConfig config;
  config.id = id;
  config.name = id;
  config.command = command.front();
  config.args.assign(command.begin() + 1, command.end());
  for (const auto& kv : env) {
    auto eq = kv.find('=');
    if (eq == std::string::npos || eq == 0) {
      std::cerr << "mcp-probe: --env wants KEY=VALUE, got " << kv << "\n";
      return 2;
    }
    config.env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  std::optional<korvelith_core::json::Json> arguments;
  if (!call.empty()) {
    auto parsed = korvelith_core::json::parse(call[1]);
    if (!parsed) {
      std::cerr << "mcp-probe: --call arguments are not JSON: " << parsed.error().message << "\n";
      return 2;
    }
    arguments = std::move(*parsed);
  }

  mcp::McpEvents events(256);
  rt::spawn("mcp-probe events", print_events(events.subscribe()));
  auto started = rt::block_on(mcp::McpClient::spawn(config, events));
  if (!started) {
    print("start-error", started.error().message());
    events.close();
    rt::shutdown_within(std::chrono::seconds(5));
    return 1;
  }
  auto client = *started;
  auto status = rt::block_on(client->status());
  print("status", dump(status.to_json()));
  for (const auto& t : status.tools) print("tool", dump(t.to_json()));
  if (arguments) {
    auto r = rt::block_on(client->call_tool(call[0], *arguments));
    if (r)
      print("call", dump(r->to_json()));
    else
      print("call-error", r.error().message());
  }
  if (hold) {
    print("holding", "{}");
    std::string line;
    while (std::getline(std::cin, line)) {
    }
  }
  rt::block_on(client->stop());
  print("stopped", dump(rt::block_on(client->status()).to_json()));
  client.reset();
  events.close();
  rt::shutdown_within(std::chrono::seconds(5));
  return 0;
}
