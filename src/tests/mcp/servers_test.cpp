// The tool-server commands of a real core against the real npm servers and the
// stand-in: start, list, call, refresh, stop, forget, failed starts, and the servers'
// end with the app.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>

#include "korvelith_agent_testing/mcp_servers.hpp"
#include "korvelith_core/json.hpp"
#include "korvelith_lib/assistant/assistant.hpp"
#include "korvelith_lib/core/core.hpp"
#include "korvelith_lib/mcp/registry.hpp"
#include "korvelith_lib/mcp/state.hpp"
#include "korvelith_testing/ctl_session.hpp"
#include "korvelith_testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
namespace mcp = korvelith_lib::mcp;
namespace ipc = korvelith_lib::ipc;
namespace rt = korvelith_core::rt;
using korvelith_core::json::dump;
using korvelith_core::json::Json;
using korvelith_testing::ScopedEnv;
using korvelith_testing::TempDir;
using mcp::McpServerConfig;
using namespace std::chrono_literals;

// The default argument is worked out at each call, so a bare call looks under the test process,
// where the fixture's core runs. The korvelithctl test passes the session's pid instead, because
// its servers hang under that process.
std::vector<int> children_naming(std::string_view needle, int parent = ::getpid()) {
  return korvelith_testing::processes_naming(needle, parent);
}

// Keeps the server's order, so comparing two results also compares the order of the tools. A tool
// without a string "name" throws and fails the test.
std::vector<std::string> tool_names(const ipc::Json& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.at("name").get<std::string>());
  return out;
}

const Json kNeverReads = {{"tools/list", Json::array({Json{{"send", {{"result", {{"tools", Json::array()}}}}}},
                                                      Json{{"stop_reading", true}}})}};

// Runs a core inside the test process on a temporary HOME and records the "mcp:" events it sends.
// Tests drive it by command name through ok() and error(), and reach into the app state only where
// no command would do.
class Servers : public ::testing::Test {
 protected:
  // The subscription is made in the constructor's body, when the members its handler uses (mutex
  // and events) have been built.
  Servers() {
    mcp::spawn_event_bridge(core.app());
    sub = core.app().events().subscribe([this](const korvelith_lib::Event& e) {
      if (!e.name.starts_with("mcp:")) return;
      // The test thread reads the same vector in saw_event, so both sides take the mutex.
      std::lock_guard lock(mutex);
      events.push_back(e);
    });
  }
  // The body runs before the members are destroyed, so the handler is unsubscribed while events,
  // mutex and core still exist.
  ~Servers() override { core.app().events().unsubscribe(sub); }

  // ASSERT_TRUE returns from this method only: a failed approval marks the test as failed, but the
  // test goes on to its next line.
  void approve(const McpServerConfig& c) { ASSERT_TRUE(core.app().state<mcp::McpRegistry>()->upsert(c)); }
  ipc::Reply call(std::string_view command, ipc::Json args = ipc::Json::object()) {
    return core.dispatcher().call_blocking(command, std::move(args));
  }
  // For commands that must succeed. A failure is recorded with the command's name and its error,
  // and a null value comes back, so a following at() on it throws.
  ipc::Json ok(std::string_view command, ipc::Json args = ipc::Json::object()) {
    auto r = call(command, std::move(args));
    EXPECT_TRUE(r) << command << ": " << r.error();
    return r ? *r : ipc::Json();
  }
  // For commands that must fail. An unexpected success comes back as "ok " plus the reply, so the
  // caller's comparison fails and shows what was answered.
  std::string error(std::string_view command, ipc::Json args) {
    auto r = call(command, std::move(args));
    return r ? "ok " + dump(*r) : r.error();
  }
  // Polls, since an event may arrive after the command's reply. The lock is dropped between tries
  // so that the handler can add events. The list is never cleared, so an event from earlier in the
  // same test matches too.
  bool saw_event(const std::string& name, const std::function<bool(const ipc::Json&)>& want) {
    return korvelith_testing::eventually([&] {
      std::lock_guard lock(mutex);
      for (const auto& e : events)
        if (e.name == name && want(e.payload)) return true;
      return false;
    });
  }

  TempDir home_dir, dir;
  // Has to stand before core: members are built in order of declaration, so HOME already points to
  // the temporary folder when the core is built, and the core is destroyed first.
  ScopedEnv home_env{"HOME", fs::canonical(home_dir.path()).string()};
  korvelith_lib::Core core;
  korvelith_lib::Events::SubscriptionId sub = 0;
  std::mutex mutex;
  std::vector<korvelith_lib::Event> events;
};

TEST_F(Servers, ARealServerRunsFromStartToForget) {
  const auto every = mcp_servers::real("every", "everything");
  const std::string script = mcp_servers::script("everything").string();
  approve(every);

  auto started = ok("mcp_start", {{"id", "every"}});
  EXPECT_EQ(started.at("id"), "every");
  EXPECT_EQ(started.at("running"), true);
  EXPECT_TRUE(started.at("last_error").is_null());
  // This list is the reference for mcp_list_tools and mcp_refresh_tools below, which must give the
  // same names in the same order.
  auto names = tool_names(started.at("tools"));
  EXPECT_TRUE(std::ranges::find(names, "echo") != names.end());
  auto pids = children_naming(script);
  ASSERT_EQ(pids.size(), 1u);

  EXPECT_EQ(tool_names(ok("mcp_list_tools", {{"id", "every"}})), names);
  EXPECT_EQ(tool_names(ok("mcp_refresh_tools", {{"id", "every"}})), names);
  EXPECT_EQ(dump(ok("mcp_call_tool", {{"id", "every"}, {"name", "echo"}, {"arguments", {{"message", "hi"}}}})),
            R"({"content":"Echo: hi","is_error":false})");
  auto all = ok("mcp_status_all");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].at("running"), true);
  // The line comes from the server's stderr, apart from the command replies, so the test waits for
  // it.
  EXPECT_TRUE(saw_event("mcp:stderr", [](const ipc::Json& p) {
    return p.at("id") == "every" && p.at("line").get<std::string>().find("Starting") != std::string::npos;
  }));

  EXPECT_TRUE(ok("mcp_stop", {{"id", "every"}}).is_null());
  // The pid was taken before the stop, and serves here as the id of a process group: children the
  // server started itself must be gone too.
  EXPECT_TRUE(korvelith_testing::process_group_gone(pids[0]));
  // A stopped server leaves no entry, while a failed start keeps one with its error (see the ghost
  // test).
  EXPECT_EQ(dump(ok("mcp_status_all")), "[]");
  EXPECT_EQ(error("mcp_list_tools", {{"id", "every"}}), "server 'every' is not running");
  EXPECT_EQ(error("mcp_call_tool", {{"id", "every"}, {"name", "echo"}}), "server 'every' is not running");
  EXPECT_TRUE(ok("mcp_stop", {{"id", "every"}}).is_null()) << "an unknown id is no error";

  // Started again so that forgetting meets a running server: it must stop the process as well as
  // drop the approval.
  ok("mcp_start", {{"id", "every"}});
  pids = children_naming(script);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(ok("mcp_forget_server", {{"id", "every"}}).is_null());
  EXPECT_TRUE(korvelith_testing::process_group_gone(pids[0]));
  EXPECT_EQ(dump(ok("mcp_list_servers")), "[]");
  auto file = mcp::registry_file();
  ASSERT_TRUE(file);
  // Parsed before comparing, so layout does not matter. The file stays, with an empty list.
  EXPECT_EQ(Json::parse(korvelith_testing::read_file(*file)), Json::parse(R"({"approved": []})"));
  EXPECT_EQ(error("mcp_start", {{"id", "every"}}), "spawn failed: no approved MCP server with id 'every'");
  // A start refused for want of approval leaves no placeholder, unlike an approved program that
  // fails to spawn.
  EXPECT_EQ(dump(ok("mcp_status_all")), "[]");
  EXPECT_TRUE(ok("mcp_forget_server", {{"id", "every"}}).is_null());
}

TEST_F(Servers, TheOpenAssistantOffersTheToolsOfTheServersTheOwnerNamed) {
  ScopedEnv state_env{korvelith_lib::assistant::kStateDirSetting, (dir / "state").string()};
  approve(mcp_servers::real("every", "everything"));
  approve(mcp_servers::standin("other", {{"tools", Json::array({Json{{"name", "spare"}}})}}, dir));
  // Only "every" is named; "other" is approved and can run, but its tools must stay out of the
  // assistant.
  ok("assistant_configure", {{"prefs", {{"mcp_servers", {"every"}}}}});
  ok("assistant_open");
  auto agent = core.app().state<korvelith_lib::assistant::AssistantState>()->agent();
  ASSERT_TRUE(agent);
  // Held through the starts and stops below: the tools must come and go in the agent already open,
  // without opening it again.
  auto& tools = agent->tools();

  ok("mcp_start", {{"id", "other"}});
  EXPECT_TRUE(tools.mcp_server_ids().empty()) << "a server the owner did not name";
  ok("mcp_start", {{"id", "every"}});
  EXPECT_EQ(tools.mcp_server_ids(), std::vector<std::string>{"every"});
  // The agent's name for a tool joins the server id and the tool name: "every" and "echo" give
  // "mcp__every__echo".
  EXPECT_TRUE(tools.get("mcp__every__echo"));
  EXPECT_FALSE(tools.get("mcp__other__spare"));

  ok("mcp_stop", {{"id", "every"}});
  EXPECT_TRUE(tools.mcp_server_ids().empty());
  EXPECT_FALSE(tools.get("mcp__every__echo"));
  ok("mcp_start", {{"id", "every"}});
  EXPECT_TRUE(tools.get("mcp__every__echo"));
  ok("mcp_forget_server", {{"id", "every"}});
  EXPECT_FALSE(tools.get("mcp__every__echo"));
  ok("assistant_close");
}

TEST_F(Servers, AFailedStartLeavesAPlaceholderWithItsError) {
  approve(McpServerConfig{"ghost", "Ghost", (dir / "no-such-program").string(), {}, {}});
  EXPECT_EQ(error("mcp_start", {{"id", "ghost"}}), "spawn failed: No such file or directory");
  EXPECT_EQ(dump(ok("mcp_status_all")),
            R"([{"id":"ghost","running":false,"last_error":"spawn failed: No such file or directory","tools":[]}])");
  // Listing reads the placeholder's empty list and succeeds, while refresh and call need a live
  // server and fail.
  EXPECT_EQ(dump(ok("mcp_list_tools", {{"id", "ghost"}})), "[]");
  EXPECT_EQ(error("mcp_refresh_tools", {{"id", "ghost"}}), "server 'ghost' is not running");
  EXPECT_EQ(error("mcp_call_tool", {{"id", "ghost"}, {"name", "x"}}), "server 'ghost' is not running");

  // A failing tool listing still starts the server, with no tools.
  TempDir listing;
  approve(mcp_servers::standin(
      "nolist", {{"tools/list", Json::array({Json{{"send", {{"error", {{"code", -32000}, {"message", "nope"}}}}}}})}},
      listing));
  auto started = ok("mcp_start", {{"id", "nolist"}});
  EXPECT_EQ(started.at("running"), true);
  // A running server can carry a last_error, so the error alone does not mean that the start
  // failed.
  EXPECT_EQ(started.at("last_error"), "tools/list failed: rpc error -32000: nope");
  EXPECT_TRUE(started.at("tools").empty());
}

TEST_F(Servers, AServerThatNeverAnswersFailsAfterFifteenSecondsAndIsKilled) {
  approve(mcp_servers::standin("silent", {{"initialize", Json::array()}}, dir));
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(error("mcp_start", {{"id", "silent"}}), "request timed out");
  // Only a lower bound, a second under the fifteen, so a slow machine cannot fail it. The test
  // really waits this long.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 14s);
  // The process may end shortly after the error is returned, so this polls.
  EXPECT_TRUE(korvelith_testing::eventually([&] { return children_naming(dir.path().string()).empty(); }));
  auto all = ok("mcp_status_all");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].at("last_error"), "request timed out");
}

TEST_F(Servers, StartingAgainReplacesTheRunningServer) {
  approve(mcp_servers::standin("twice", kNeverReads, dir));
  ok("mcp_start", {{"id", "twice"}});
  auto first = children_naming(dir.path().string());
  ASSERT_EQ(first.size(), 1u);
  ok("mcp_start", {{"id", "twice"}});
  // Looked up once, without polling: the old process must be gone when the second start returns,
  // although it no longer reads its input. Were it still there, two would be found.
  auto second = children_naming(dir.path().string());
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);
  EXPECT_EQ(ok("mcp_status_all").size(), 1u);
}

TEST_F(Servers, ToolResultsAndAServerThatExitsByItself) {
  const Json text_a = {{"type", "text"}, {"text", "first"}};
  const Json image = {{"type", "image"}, {"data", "AAAA"}, {"mimeType", "image/png"}};
  const Json text_b = {{"type", "text"}, {"text", "second"}};
  // "none" has scripted steps but is missing from "tools", and "echo" is in neither; both are
  // called below, so a call is not limited to the listed names.
  const Json script = {
      {"tools", Json::array({Json{{"name", "mixed"}}, Json{{"name", "die"}}})},
      {"calls",
       {{"mixed", Json::array({Json{{"send", {{"result", {{"isError", true},
                                                          {"content", Json::array({text_a, image, text_b})}}}}}}})},
        {"none", Json::array({Json{{"send", {{"result", Json::object()}}}}})},
        {"die", Json::array({Json{{"exit", 0}}})}}}};
  approve(mcp_servers::standin("std", script, dir));
  ok("mcp_start", {{"id", "std"}});

  // Text parts are joined with newlines and any other part is put in as its JSON, here between
  // "first" and "second". The server's isError arrives as is_error inside a successful reply.
  EXPECT_EQ(ok("mcp_call_tool", {{"id", "std"}, {"name", "mixed"}}),
            ipc::Json({{"content", "first\n" + dump(image) + "\nsecond"}, {"is_error", true}}));
  EXPECT_EQ(dump(ok("mcp_call_tool", {{"id", "std"}, {"name", "none"}})), R"({"content":"","is_error":false})");
  // Unscripted calls answer their arguments: absent and null both send an empty object.
  for (const ipc::Json& args : {ipc::Json{{"id", "std"}, {"name", "echo"}},
                                ipc::Json{{"id", "std"}, {"name", "echo"}, {"arguments", nullptr}}})
    EXPECT_EQ(ok("mcp_call_tool", args).at("content"), "{}");
  EXPECT_EQ(ok("mcp_call_tool", {{"id", "std"}, {"name", "echo"}, {"arguments", {{"a", 1}}}}).at("content"),
            R"({"a":1})");

  // The call still waiting for an answer fails when the process ends, even with exit code 0.
  EXPECT_EQ(error("mcp_call_tool", {{"id", "std"}, {"name", "die"}}), "server exited unexpectedly");
  EXPECT_TRUE(saw_event("mcp:server_exited", [](const ipc::Json& p) { return p.at("id") == "std"; }));
  // The status may lag behind the error, hence the polling. The entry stays after the exit, so
  // index 0 remains valid.
  EXPECT_TRUE(korvelith_testing::eventually([&] { return ok("mcp_status_all")[0].at("running") == false; }));
  EXPECT_EQ(dump(ok("mcp_list_tools", {{"id", "std"}})), "[]");
}

TEST_F(Servers, TheAppsShutDownStopsEveryServer) {
  approve(mcp_servers::real("every", "everything"));
  approve(mcp_servers::standin("deaf", kNeverReads, dir));
  ok("mcp_start", {{"id", "every"}});
  ok("mcp_start", {{"id", "deaf"}});
  auto every = children_naming(mcp_servers::script("everything").string());
  auto deaf = children_naming(dir.path().string());
  ASSERT_EQ(every.size(), 1u);
  ASSERT_EQ(deaf.size(), 1u);
  EXPECT_EQ(core.app().state<mcp::McpState>()->running_now().size(), 2u);

  // One server is ordinary and one ignores its input, so shutdown must end both kinds. The state
  // is then asked directly, without going through a command.
  core.shutdown();
  EXPECT_TRUE(rt::block_on(core.app().state<mcp::McpState>()->all()).empty());
  EXPECT_TRUE(core.app().state<mcp::McpState>()->running_now().empty());
  EXPECT_TRUE(korvelith_testing::process_group_gone(every[0]));
  EXPECT_TRUE(korvelith_testing::process_group_gone(deaf[0]));
}

// No clean-up runs in a process killed with SIGKILL: the watchdog takes its servers
// along, a server that never reads its input (and so never sees it close) included.
TEST(ServersOfKorvelithctl, DieWithItWhenItIsKilled) {
  // Comes before the session starts: the servers are korvelithctl's children and become orphans
  // once it is killed.
  korvelith_testing::reap_orphans_here();
  TempDir home_dir, dir;
  const fs::path home = fs::canonical(home_dir.path());
  const auto every = mcp_servers::real("every", "everything");
  const auto deaf = mcp_servers::standin("deaf", kNeverReads, dir);
  // The registry lives in the other process, so the approvals are written to its file before the
  // session starts.
  korvelith_testing::write_file(home / ".korvelith-native/authorized-mcp-servers.json",
                                Json{{"approved", Json::array({Json(every), Json(deaf)})}}.dump(2));
  korvelith_testing::CtlSession ctl(korvelith_testing::CtlSession::home_env(home));
  for (const char* id : {"every", "deaf"}) {
    ctl.send("mcp_start", Json{{"id", id}}.dump());
    auto reply = ctl.reply();
    ASSERT_TRUE(reply.contains("ok")) << id << ": " << ctl.last_text();
  }
  // Both pids are taken before the kill, since afterwards the servers are no longer children of
  // ctl.pid().
  auto every_pids = children_naming(mcp_servers::script("everything").string(), ctl.pid());
  auto deaf_pids = children_naming(dir.path().string(), ctl.pid());
  ASSERT_EQ(every_pids.size(), 1u);
  ASSERT_EQ(deaf_pids.size(), 1u);

  ASSERT_EQ(::kill(ctl.pid(), SIGKILL), 0);
  EXPECT_TRUE(korvelith_testing::process_group_gone(every_pids[0]));
  EXPECT_TRUE(korvelith_testing::process_group_gone(deaf_pids[0]));
  ctl.end();
}

}  // namespace
