// The tool-server client: 100 concurrent `echo` calls to the real server-everything
// (calls a second), and one 10 MB result line from the stand-in (MB/s through the reader).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "korvelith_agent/mcp.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_testing/testing.hpp"

namespace mcp = korvelith_agent::mcp;
namespace rt = korvelith_core::rt;
using Clock = std::chrono::steady_clock;
using korvelith_core::json::Json;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Blocks until the server is spawned and ends the whole process with status 1 if that fails, so
// the callers can use the returned client without a check.
mcp::McpClient::Client start(mcp::McpServerConfig config) {
  auto c = rt::block_on(mcp::McpClient::spawn(std::move(config), std::nullopt));
  if (!c) {
    std::fprintf(stderr, "bench_mcp: %s: %s\n", config.command.c_str(), c.error().message().c_str());
    std::exit(1);
  }
  return *c;
}

}  // namespace

int main() {
  const auto src = korvelith_testing::source_dir();
  auto every = start(mcp::McpServerConfig{
      "every", "Everything", "node",
      {(src / "tools/mcp-servers/node_modules/@modelcontextprotocol/server-everything/dist/index.js").string()},
      {}});
  constexpr int kCalls = 100;
  for (int round = 0; round < 3; ++round) {
    const auto t = Clock::now();
    std::vector<std::future<std::expected<mcp::McpCallResult, mcp::McpError>>> calls;
    for (int i = 0; i < kCalls; ++i) {
      auto task = every->call_tool("echo", Json{{"message", "m" + std::to_string(i)}});
      // co_spawn starts the call on the runtime's io context and returns at once, so the loop
      // issues all 100 before any result is awaited. Awaiting each call inside the loop would
      // measure them one after another.
      calls.push_back(boost::asio::co_spawn(rt::io(), std::move(task), boost::asio::use_future));
    }
    int failed = 0;
    // get() blocks this thread until that call ends, so the loop finishes with the slowest one.
    // Failed calls are counted but stay in the rate: 100 calls in 50 ms print as 2,000 calls/s
    // whatever their outcome.
    for (auto& f : calls) failed += f.get() ? 0 : 1;
    std::printf("mcp echo: %d concurrent calls in %.1f ms, %.0f calls/s (%d failed)\n", kCalls,
                seconds_since(t) * 1000, kCalls / seconds_since(t), failed);
  }
  // The first server is stopped before the large-result test, so it does not compete for the
  // processor there.
  rt::block_on(every->stop());

  korvelith_testing::TempDir dir;
  constexpr size_t kBytes = 10'000'000;
  const auto script = korvelith_testing::write_file(dir / "script.json",
                                                    Json{{"calls", {{"big", Json::array({{{"big_text", kBytes}}})}}}}.dump());
  auto standin = start(mcp::McpServerConfig{
      "big", "Big", (korvelith_testing::binary_dir() / "tools/mcp-standin/mcp-standin").string(),
      {"--script", script.string()}, {}});
  for (int round = 0; round < 3; ++round) {
    const auto t = Clock::now();
    auto r = rt::block_on(standin->call_tool("big", Json::object()));
    // Taken once, so both printed figures come from the same time: 0.1 s gives 100 ms and 100
    // MB/s. The rate counts only the requested text, not the JSON around it, and a failed call
    // shows as 0 bytes.
    const double s = seconds_since(t);
    std::printf("mcp 10 MB result line: %.1f ms, %.0f MB/s (%zu bytes of text)\n", s * 1000, kBytes / 1e6 / s,
                r ? r->content.size() : 0);
  }
  // The order matters: stop() runs through block_on and so needs the runtime, then both clients
  // are released, and only then is the runtime shut down, with a limit of 5 s.
  rt::block_on(standin->stop());
  every.reset();
  standin.reset();
  rt::shutdown_within(std::chrono::seconds(5));
  return 0;
}
