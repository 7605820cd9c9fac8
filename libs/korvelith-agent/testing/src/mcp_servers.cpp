/*
 * Builds server configurations for MCP tests, starts clients from them and collects what they did,
 * either from a log of frames on disk or from an event subscriber. A configuration runs a Node
 * server from the installed packages or a scripted binary, which is handed a JSON script and a log
 * path in one temp folder. The helpers that take a limit measure it on the steady clock and block
 * the calling thread.
 */
#include "korvelith_agent_testing/mcp_servers.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <korvelith_core/cancel.hpp>

namespace mcp_servers {

namespace rt = korvelith_core::rt;
namespace fs = std::filesystem;

fs::path script(const std::string& name) {
  return korvelith_testing::source_dir() / "tools/mcp-servers/node_modules/@modelcontextprotocol" /
         ("server-" + name) / "dist/index.js";
}

mcp::McpServerConfig real(const std::string& id, const std::string& name, std::vector<std::string> args) {
  mcp::McpServerConfig c;
  c.id = id;
  c.name = name;
  c.command = "node";
  c.args.push_back(script(name).string());
  for (auto& a : args) c.args.push_back(std::move(a));
  return c;
}

fs::path log_path(const korvelith_testing::TempDir& dir) { return dir / "frames.log"; }

mcp::McpServerConfig standin(const std::string& id, const Json& steps, const korvelith_testing::TempDir& dir) {
  // Two configurations made in one folder share script.json and frames.log, so give each server
  // its own folder.
  const auto file = korvelith_testing::write_file(dir / "script.json", steps.dump());
  mcp::McpServerConfig c;
  c.id = id;
  c.name = "Stand-in";
  c.command = (korvelith_testing::binary_dir() / "tools/mcp-standin/mcp-standin").string();
  c.args = {"--script", file.string(), "--log", log_path(dir).string()};
  return c;
}

std::vector<Json> logged_frames(const korvelith_testing::TempDir& dir) {
  std::vector<Json> out;
  std::ifstream in(log_path(dir));
  // Parsing without exceptions keeps a line that is not JSON as a discarded value, so indexes
  // still match the log's lines. A log that cannot be opened gives an empty list.
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line, nullptr, false));
  return out;
}

mcp::McpLimits quick_limits(std::chrono::milliseconds request) {
  mcp::McpLimits l;
  l.handshake = std::chrono::seconds(20);
  l.request = request;
  return l;
}

mcp::McpClient::Client start(const mcp::McpServerConfig& config, std::optional<mcp::McpEvents> events,
                             mcp::McpLimits limits) {
  auto r = rt::block_on(mcp::McpClient::spawn(config, std::move(events), limits));
  EXPECT_TRUE(r.has_value()) << config.command << ": " << (r ? "" : r.error().message());
  // The failed expectation does not end the test, so callers must check for null before using the
  // client.
  return r ? *r : nullptr;
}

std::optional<mcp::McpEvent> wait_event(korvelith_core::Subscriber<mcp::McpEvent>& sub,
                                        const std::function<bool(const mcp::McpEvent&)>& pred,
                                        std::vector<mcp::McpEvent>* seen, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // The rest is worked out anew each round, so skipped events do not extend the wait: with a 500
    // ms limit, an unwanted event at 200 ms leaves 300 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    auto e = rt::block_on(korvelith_core::within(left, sub.recv()));
    if (!e) return std::nullopt;
    if (!*e) {
      // Lagging means that some events were dropped while the subscription goes on; other errors
      // end the wait.
      if (e->error().kind == korvelith_core::BroadcastError::Kind::Lagged) continue;
      return std::nullopt;
    }
    if (seen) seen->push_back(**e);
    if (pred(**e)) return **e;
  }
  return std::nullopt;
}

std::vector<mcp::McpEvent> drain(korvelith_core::Subscriber<mcp::McpEvent>& sub) {
  std::vector<mcp::McpEvent> out;
  for (;;) {
    auto e = sub.try_recv();
    if (e) {
      out.push_back(*e);
      continue;
    }
    if (e.error().kind == korvelith_core::BroadcastError::Kind::Lagged) continue;
    return out;
  }
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // A last check after the deadline counts a condition that came true during the final sleep.
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace mcp_servers
