// The client against the real tool servers of tools/mcp-servers.

#include <signal.h>

#include <gtest/gtest.h>
#include <korvelith_core/process.hpp>
#include <korvelith_testing/testing.hpp>

#include <set>
#include <thread>

#include "korvelith_agent/mcp.hpp"
#include "korvelith_agent_testing/mcp_servers.hpp"

namespace mcp = korvelith_agent::mcp;
namespace rt = korvelith_core::rt;
namespace process = korvelith_core::process;
using korvelith_core::json::dump;
using korvelith_core::json::Json;
using mcp::McpEvent;
using namespace std::chrono_literals;

namespace {

bool is_exit(const McpEvent& e) { return e.kind == McpEvent::Kind::ServerExited; }

// Runs one tool call to its end and returns its text. A failed call is recorded as a test failure
// but does not stop the test; the caller then gets an empty string. The result's is_error flag is
// not looked at here, so tests that care about it call the tool directly.
std::string text_of(const std::shared_ptr<mcp::McpClient>& c, const std::string& tool, Json args) {
  auto r = rt::block_on(c->call_tool(tool, std::move(args)));
  EXPECT_TRUE(r.has_value()) << tool << ": " << (r ? "" : r.error().message());
  return r ? r->content : "";
}

}  // namespace

TEST(McpClientReal, EverythingServerHandshakesListsAndAnswers) {
  mcp::McpEvents events(256);
  // The subscription is taken before the server starts, because the start-up line looked for
  // further down can be written before start returns.
  auto sub = events.subscribe();
  auto c = mcp_servers::start(mcp_servers::real("every", "everything"), events);
  ASSERT_TRUE(c);
  EXPECT_EQ(mcp::McpLimits{}.handshake, 15s);
  EXPECT_EQ(mcp::McpLimits{}.request, 60s);

  auto status = rt::block_on(c->status());
  EXPECT_TRUE(status.running);
  EXPECT_EQ(status.last_error, std::nullopt);
  std::set<std::string> names;
  for (const auto& t : status.tools) names.insert(t.name);
  EXPECT_EQ(status.tools.size(), 13u);
  for (const char* n : {"echo", "get-sum", "get-env", "get-tiny-image"}) EXPECT_TRUE(names.count(n)) << n;
  EXPECT_EQ(c->cached_tools_now().size(), 13u);

  EXPECT_EQ(text_of(c, "echo", Json{{"message", "hi"}}), "Echo: hi");

  auto image = rt::block_on(c->call_tool("get-tiny-image", Json::object()));
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_FALSE(image->is_error);
  // The result is three parts joined by line breaks: text, the image block as JSON, text. The
  // first and last breaks enclose the JSON; with breaks at 10 and 50 it is the 39 characters from
  // 11 on. If there were one break or none, both searches would return the same value, so the
  // ASSERT_NE must come before the substr calls.
  const auto first = image->content.find('\n');
  const auto last = image->content.rfind('\n');
  ASSERT_NE(first, last);
  auto block = Json::parse(image->content.substr(first + 1, last - first - 1));
  EXPECT_EQ(block.at("type"), "image");
  // Writing the parsed block out again must give the same characters, which pins key order and
  // spacing as well as the values.
  EXPECT_EQ(dump(block), image->content.substr(first + 1, last - first - 1)) << "the image block's compact JSON";
  EXPECT_FALSE(image->content.substr(0, first).empty());
  EXPECT_FALSE(image->content.substr(last + 1).empty());

  // The start-up line comes as a standard-error event; the unsolicited list_changed
  // notification neither completes anything nor shows up as an unreadable line.
  std::vector<McpEvent> seen;
  auto started = mcp_servers::wait_event(
      sub, [](const McpEvent& e) { return e.line.find("Starting default (STDIO) server...") != std::string::npos; },
      &seen);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->kind, McpEvent::Kind::Stderr);
  EXPECT_EQ(started->id, "every");
  // Events still queued are added to the ones already collected, so the parse-error check covers
  // output from before and after the start-up line.
  for (const auto& e : mcp_servers::drain(sub)) seen.push_back(e);
  for (const auto& e : seen) EXPECT_EQ(e.line.find("[parse error]"), std::string::npos) << e.line;
  EXPECT_EQ(rt::block_on(c->status()).tools.size(), 13u);
  rt::block_on(c->stop());
}

// The same variable is set in the test's own environment and in the server's config, and the
// configured value must win. The server's own get-env tool reports what the process really
// received.
TEST(McpClientReal, ConfiguredEnvironmentReplacesAnInheritedVariable) {
  korvelith_testing::ScopedEnv inherited("KORVELITH_MCP_PROBE_VAR", "inherited");
  auto config = mcp_servers::real("every", "everything");
  config.env["KORVELITH_MCP_PROBE_VAR"] = "configured";
  config.env["KORVELITH_MCP_EXTRA"] = "extra";
  auto c = mcp_servers::start(config);
  ASSERT_TRUE(c);
  auto env = Json::parse(text_of(c, "get-env", Json::object()));
  // The default of "" turns a missing variable into a plain mismatch instead of an exception.
  EXPECT_EQ(env.value("KORVELITH_MCP_PROBE_VAR", ""), "configured");
  EXPECT_EQ(env.value("KORVELITH_MCP_EXTRA", ""), "extra");
  EXPECT_TRUE(env.contains("PATH")) << "the app's own environment goes along";
  rt::block_on(c->stop());
}

// Answers are matched to calls by content: b stays 1000 and a is the call's index, so no two sums
// are equal and a swapped reply shows. Call 7 must read "The sum of 7 and 1000 is 1007."
TEST(McpClientReal, FiftyConcurrentCallsEachGetTheirOwnAnswer) {
  auto c = mcp_servers::start(mcp_servers::real("every", "everything"));
  ASSERT_TRUE(c);
  constexpr int n = 50;
  std::vector<std::future<std::expected<mcp::McpCallResult, mcp::McpError>>> calls;
  for (int i = 0; i < n; ++i) {
    auto task = c->call_tool("get-sum", Json{{"a", i}, {"b", 1000}});
    // co_spawn starts the call and hands back a future at once, so calls can overlap. Using
    // block_on here would finish each one before the next began.
    calls.push_back(boost::asio::co_spawn(rt::io(), std::move(task), boost::asio::use_future));
  }
  // Futures are read in starting order, whatever order the answers came in; get waits for those
  // still open.
  for (int i = 0; i < n; ++i) {
    auto r = calls[i].get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->content, "The sum of " + std::to_string(i) + " and 1000 is " + std::to_string(i + 1000) + ".");
  }
  rt::block_on(c->stop());
}

TEST(McpClientReal, FilesystemServerReadsAndWritesInItsFolder) {
  korvelith_testing::TempDir dir;
  // The temporary path may run through a symbolic link. Resolving it first gives the server's
  // allowed folder and the paths in the calls the same spelling.
  const auto folder = std::filesystem::canonical(dir.path());
  korvelith_testing::write_file(folder / "note.txt", "first line\n");
  auto c = mcp_servers::start(mcp_servers::real("files", "filesystem", {folder.string()}));
  ASSERT_TRUE(c);
  EXPECT_EQ(text_of(c, "read_text_file", Json{{"path", (folder / "note.txt").string()}}), "first line\n");
  // The returned text is ignored; the file on disk is what counts.
  text_of(c, "write_file", Json{{"path", (folder / "new.txt").string()}, {"content", "written"}});
  EXPECT_EQ(korvelith_testing::read_file(folder / "new.txt"), "written");
  // A path outside the folder is refused by the tool, not by the protocol. The call therefore
  // succeeds and carries is_error, which is why the result is asserted before the flag is read.
  auto outside = rt::block_on(c->call_tool("read_text_file", Json{{"path", "/etc/hostname"}}));
  ASSERT_TRUE(outside);
  EXPECT_TRUE(outside->is_error) << outside->content;
  rt::block_on(c->stop());
}

TEST(McpClientReal, MemoryServerWritesItsConfiguredFile) {
  korvelith_testing::TempDir dir;
  auto config = mcp_servers::real("memory", "memory");
  // The file's location reaches the server only through this variable, so finding the entity there
  // also shows that the configured environment arrived.
  config.env["MEMORY_FILE_PATH"] = (dir / "memory.jsonl").string();
  auto c = mcp_servers::start(config);
  ASSERT_TRUE(c);
  Json entity{{"name", "Korvelith"}, {"entityType", "project"}, {"observations", Json::array({"written in C++"})}};
  text_of(c, "create_entities", Json{{"entities", Json::array({entity})}});
  EXPECT_NE(korvelith_testing::read_file(dir / "memory.jsonl").find("Korvelith"), std::string::npos);
  rt::block_on(c->stop());
}

TEST(McpClientReal, StopFailsWaitingCallsAndRefusesNewOnes) {
  mcp::McpEvents events(256);
  auto sub = events.subscribe();
  auto c = mcp_servers::start(mcp_servers::real("every", "everything"), events);
  ASSERT_TRUE(c);
  // This call must still be open when stop runs, so it asks for a long operation and is spawned
  // with a future rather than awaited.
  auto waiting = boost::asio::co_spawn(
      rt::io(), c->call_tool("trigger-long-running-operation", Json{{"duration", 30}, {"steps", 2}}),
      boost::asio::use_future);
  // The call is on the wire once the server has had the frame long enough to answer
  // something quicker sent after it.
  EXPECT_EQ(text_of(c, "echo", Json{{"message", "after"}}), "Echo: after");
  // Stopping has to come before waiting.get(), which would otherwise block until the long
  // operation ended.
  rt::block_on(c->stop());
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "server exited unexpectedly");
  // The two failures differ: a call already waiting reports that the server exited, while one made
  // after the stop is turned away with the server's id.
  auto after = rt::block_on(c->call_tool("echo", Json{{"message", "x"}}));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "server 'every' is not running");
  EXPECT_FALSE(c->is_running());
  auto exited = mcp_servers::wait_event(sub, is_exit);
  ASSERT_TRUE(exited);
  // An exit that was asked for carries no message.
  EXPECT_EQ(exited->message, std::nullopt);
}

TEST(McpClientReal, ServerKilledFromOutsideEndsTheClientOnce) {
  korvelith_testing::TempDir dir;
  const auto folder = std::filesystem::canonical(dir.path()).string();
  mcp::McpEvents events(256);
  auto sub = events.subscribe();
  auto c = mcp_servers::start(mcp_servers::real("files", "filesystem", {folder}), events);
  ASSERT_TRUE(c);
  // The folder is unique to this test and is passed to the server as an argument, so searching for
  // it finds this server's process and not one from another test. Exactly one match is required
  // before anything is killed.
  auto pids = korvelith_testing::processes_naming(folder);
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
  // The client learns of the death some time after the signal, so the state is read only once the
  // exit event has arrived.
  ASSERT_TRUE(mcp_servers::wait_event(sub, is_exit));
  EXPECT_FALSE(c->is_running());
  auto status = rt::block_on(c->status());
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.last_error, "server exited");
  EXPECT_TRUE(status.tools.empty());
  // Stopping a client whose server is already gone must not announce the exit again; the events
  // drained afterwards are checked for that.
  rt::block_on(c->stop());
  for (const auto& e : mcp_servers::drain(sub)) EXPECT_FALSE(is_exit(e)) << "a second ServerExited";
}

TEST(McpClientReal, StopLeavesNoServerBehindAWrapperShell) {
  korvelith_testing::TempDir dir;
  const auto folder = std::filesystem::canonical(dir.path()).string();
  mcp::McpServerConfig config;
  config.id = "wrapped";
  config.name = "Wrapped";
  config.command = "/bin/sh";
  // "; true" keeps the shell waiting as the server's parent instead of exec-ing it.
  config.args = {"-c", "node '" + mcp_servers::script("filesystem").string() + "' '" + folder + "'; true"};
  auto c = mcp_servers::start(config);
  ASSERT_TRUE(c);
  // Both command lines contain the folder: the shell has it inside its -c string and node has it
  // as an argument. Ending only the shell would leave node in the second search.
  EXPECT_EQ(korvelith_testing::processes_naming(folder).size(), 2u) << "the shell and node";
  rt::block_on(c->stop());
  EXPECT_TRUE(mcp_servers::eventually([&] { return korvelith_testing::processes_naming(folder).empty(); }));
}

TEST(McpClientReal, AHarnessKilledOutrightLeavesNoServerBehind) {
  korvelith_testing::TempDir dir;
  const auto folder = std::filesystem::canonical(dir.path()).string();
  process::Command cmd((korvelith_testing::binary_dir() / "tools/mcp-probe/mcp-probe").string());
  // The folder is handed through the probe to the server, so one search finds both processes. With
  // kill_on_drop the probe does not outlive an assertion that leaves the test early.
  cmd.args({"--hold", "--", "node", mcp_servers::script("filesystem").string(), folder})
      .std_in(process::Stdio::Piped)
      .std_out(process::Stdio::Piped)
      .std_err(process::Stdio::Null)
      .kill_on_drop(true);
  auto probe = process::Child::spawn(cmd);
  ASSERT_TRUE(probe) << probe.error().message();
  // Holding the write end until the test finishes keeps the probe from seeing end of input, so the
  // kill below is what ends it.
  auto keep_stdin = probe->take_stdin();
  auto out = probe->take_stdout();
  std::string seen;
  char buf[4096];
  // A read may return any part of the output, so the word is searched for in the text gathered so
  // far and may arrive split. Zero or less means the pipe closed or failed before the probe was
  // ready.
  while (seen.find("holding") == std::string::npos) {
    ssize_t n = ::read(out.get(), buf, sizeof buf);
    ASSERT_GT(n, 0) << seen;
    seen.append(buf, static_cast<size_t>(n));
  }
  ASSERT_EQ(korvelith_testing::processes_naming(folder).size(), 2u) << "the probe and node";
  // SIGKILL cannot be caught, so the probe gets no chance to stop its server itself. The call
  // returns an error value, hence false for success.
  ASSERT_FALSE(process::send_signal(probe->pid(), SIGKILL));
  // Waiting reaps the probe, so what the search below still finds can no longer be a probe that is
  // running.
  ASSERT_TRUE(probe->wait());
  EXPECT_TRUE(mcp_servers::eventually([&] { return korvelith_testing::processes_naming(folder).empty(); }, 10s));
}
