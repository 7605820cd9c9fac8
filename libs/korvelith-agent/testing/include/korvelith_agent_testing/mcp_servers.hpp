#pragma once

// Tool servers for the tests of the client, the bridge and the app's tool-server
// commands: the real npm servers of tools/mcp-servers, started with node, and the
// scriptable stand-in for what real servers never do; plus a reader of the events a
// client broadcasts.

#include <korvelith_testing/testing.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "korvelith_agent/mcp.hpp"

namespace mcp_servers {

namespace mcp = korvelith_agent::mcp;
using korvelith_core::json::Json;

// The entry script of @modelcontextprotocol/server-{name}.
std::filesystem::path script(const std::string& name);
// `node` on that script with `args` after it.
mcp::McpServerConfig real(const std::string& id, const std::string& name, std::vector<std::string> args = {});

// The stand-in with `steps` as its script (see tools/mcp-standin), logging the lines it
// receives to log_path(dir).
mcp::McpServerConfig standin(const std::string& id, const Json& steps, const korvelith_testing::TempDir& dir);
std::filesystem::path log_path(const korvelith_testing::TempDir& dir);
// The lines the stand-in received, parsed.
std::vector<Json> logged_frames(const korvelith_testing::TempDir& dir);

// Limits short enough for tests that wait for a time-out.
mcp::McpLimits quick_limits(std::chrono::milliseconds request = std::chrono::milliseconds(600));

// Spawns on the runtime and waits; fails the test on an error.
mcp::McpClient::Client start(const mcp::McpServerConfig& config, std::optional<mcp::McpEvents> events = std::nullopt,
                             mcp::McpLimits limits = {});

// Receives events until one satisfies `pred`, for at most `limit`; the events seen on the
// way are appended to `seen` when given.
std::optional<mcp::McpEvent> wait_event(korvelith_core::Subscriber<mcp::McpEvent>& sub,
                                        const std::function<bool(const mcp::McpEvent&)>& pred,
                                        std::vector<mcp::McpEvent>* seen = nullptr,
                                        std::chrono::milliseconds limit = std::chrono::seconds(60));
// Every event already sent, without waiting.
std::vector<mcp::McpEvent> drain(korvelith_core::Subscriber<mcp::McpEvent>& sub);

// Polls until `done` holds, for at most `limit`; the last value of `done`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace mcp_servers
