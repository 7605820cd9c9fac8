// The client against the scripted stand-in, for what real tool servers never do.

#include <gtest/gtest.h>
#include <korvelith_testing/testing.hpp>

#include <fstream>
#include <future>

#include "korvelith_agent/mcp.hpp"
#include "korvelith_agent_testing/mcp_servers.hpp"

namespace mcp = korvelith_agent::mcp;
namespace rt = korvelith_core::rt;
using korvelith_core::json::dump;
using korvelith_core::json::Json;
using mcp::McpEvent;
using korvelith_testing::TempDir;
using namespace std::chrono_literals;

namespace {

Json answer_text(const std::string& text) {
  return Json{{"send", {{"result", {{"content", Json::array({{{"type", "text"}, {"text", text}}})}}}}}};
}

bool is_exit(const McpEvent& e) { return e.kind == McpEvent::Kind::ServerExited; }

// Folds both outcomes into one string so that a table of cases can compare them in a single line.
// The "ok: " prefix keeps a successful answer from passing for an error message with the same
// words.
std::string error_of(const std::expected<mcp::McpCallResult, mcp::McpError>& r) {
  return r ? "ok: " + r->content : r.error().message();
}

}  // namespace

TEST(McpClientStandin, OpensWithInitializeThenTheNotificationThenTheListing) {
  TempDir dir;
  auto c = mcp_servers::start(mcp_servers::standin("s", Json::object(), dir));
  ASSERT_TRUE(c);
  // The arguments are given out of order, b before a and z before y. The frame checked below has
  // them sorted at both levels, while the envelope keeps its own order of jsonrpc, method, id,
  // params.
  rt::block_on(c->call_tool("t", Json{{"b", 1}, {"a", Json{{"z", 1}, {"y", 2}}}}));
  rt::block_on(c->stop());
  // The log is read as raw text because key order is part of the check. Frames that were parsed
  // and dumped again come out with sorted keys, id before jsonrpc, and would hide a change on the
  // wire.
  std::ifstream in(mcp_servers::log_path(dir));
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            R"({"jsonrpc":"2.0","method":"initialize","id":1,"params":{"capabilities":{"tools":{}},)"
            R"("clientInfo":{"name":"korvelith","version":"0.1.0"},"protocolVersion":"2024-11-05"}})");
  // The notification carries no id and uses none up: initialize took 1, so the listing gets 2 and
  // the first tool call 3. Other tests here rely on that 3.
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","method":"tools/list","id":2})");
  EXPECT_EQ(lines[3],
            R"({"jsonrpc":"2.0","method":"tools/call","id":3,"params":{"arguments":{"a":{"y":2,"z":1},"b":1},"name":"t"}})");
}

TEST(McpClientStandin, AnswersAreMatchedOnlyByUsableIds) {
  TempDir dir;
  // Makes a one-step script whose answer overrides the id. The tools differ in nothing else, so a
  // difference in outcome can come just from how the client reads ids.
  auto reply = [](Json id) { return Json::array({{{"send", {{"id", id}, {"result", {{"content", Json::array({{{"type", "text"}, {"text", "matched"}}})}}}}}}}); };
  Json script{{"calls",
               {{"string", reply("$id-string")},
                {"plus", reply("$id-plus")},
                {"float", reply("$id-float")},
                {"negative", reply("$id-negative")},
                {"other", reply("x3")}}}};
  // Three of the five cases end by running out of time, so the default limits would make this test
  // slow.
  auto c = mcp_servers::start(mcp_servers::standin("s", script, dir), std::nullopt, mcp_servers::quick_limits());
  ASSERT_TRUE(c);
  struct Case {
    const char* tool;
    std::string outcome;
  } cases[] = {{"string", "ok: matched"},
               {"plus", "ok: matched"},
               {"float", "request timed out"},
               {"negative", "request timed out"},
               {"other", "request timed out"}};
  // The calls share one client and run in turn, so the later ones also show that an answer dropped
  // for its id leaves the connection usable.
  for (const auto& k : cases) EXPECT_EQ(error_of(rt::block_on(c->call_tool(k.tool, Json::object()))), k.outcome) << k.tool;
  EXPECT_TRUE(c->is_running()) << "a late or unmatched answer ends nothing";
  rt::block_on(c->stop());
}

TEST(McpClientStandin, ErrorWinsOverResultAndNeitherIsNull) {
  TempDir dir;
  Json script{{"calls",
               {{"both", Json::array({{{"send", {{"result", {{"content", Json::array()}}}, {"error", {{"code", -32000}, {"message", "boom"}}}}}}})},
                {"neither", Json::array({{{"send", Json::object()}}})},
                {"flagged", Json::array({{{"send", {{"result", {{"isError", true}, {"content", Json::array({{{"type", "text"}, {"text", "bad"}}})}}}}}}})}}}};
  auto c = mcp_servers::start(mcp_servers::standin("s", script, dir));
  ASSERT_TRUE(c);
  // Goes through call rather than call_tool to see the bare JSON-RPC outcome, before a result is
  // turned into content and an error flag.
  auto both = rt::block_on(c->call("tools/call", Json{{"name", "both"}, {"arguments", Json::object()}}));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(), "rpc error -32000: boom");
  auto neither = rt::block_on(c->call("tools/call", Json{{"name", "neither"}, {"arguments", Json::object()}}));
  ASSERT_TRUE(neither);
  EXPECT_TRUE(neither->is_null());
  // The same answer through call_tool: the null result becomes empty content with no error flag,
  // not a failure to parse.
  auto none = rt::block_on(c->call_tool("neither", Json::object()));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->content, "");
  EXPECT_FALSE(none->is_error);
  // A tool that reports its own failure is still a completed call. The expected holds a value, and
  // the failure shows in is_error with the tool's text kept, so callers have to check both.
  auto flagged = rt::block_on(c->call_tool("flagged", Json::object()));
  ASSERT_TRUE(flagged);
  EXPECT_TRUE(flagged->is_error);
  EXPECT_EQ(flagged->content, "bad");
  auto unknown = rt::block_on(c->call("resources/list", std::nullopt));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "rpc error -32601: Method not found");
  rt::block_on(c->stop());
}

// Five bad lines come before the real answer, and three events are expected: the empty line and
// the line of spaces are skipped without one. The line with id 3 names the waiting call but has no
// error code, so it must not complete that call. The big line is 70 MiB, over the 64 MiB limit.
TEST(McpClientStandin, LinesThatAreNotMessagesBecomeEventsAndReadingGoesOn) {
  TempDir dir;
  Json script{{"calls",
               {{"noise", Json::array({{{"line", ""}},
                                       {{"line", "    "}},
                                       {{"line", "hello"}},
                                       {{"line", R"({"id":3,"error":{"message":"no code"}})"}},
                                       {{"big_line", 70u << 20}},
                                       answer_text("after")})}}}};
  mcp::McpEvents events(256);
  auto sub = events.subscribe();
  auto c = mcp_servers::start(mcp_servers::standin("s", script, dir), events);
  ASSERT_TRUE(c);
  EXPECT_EQ(error_of(rt::block_on(c->call_tool("noise", Json::object()))), "ok: after");
  rt::block_on(c->stop());
  // Parse errors arrive under the same kind as the server's standard error, so the kind alone does
  // not tell them apart; the "[parse error] " prefix does.
  std::vector<std::string> lines;
  for (const auto& e : mcp_servers::drain(sub))
    if (e.kind == McpEvent::Kind::Stderr) lines.push_back(e.line);
  ASSERT_EQ(lines.size(), 3u);
  // Only the two ends are checked, since the words between them are the JSON parser's own. The
  // second line parses as JSON and fails later, as a message without its code.
  EXPECT_TRUE(lines[0].starts_with("[parse error] ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(": hello")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("[parse error] ")) << lines[1];
  EXPECT_NE(lines[1].find("missing field `code`"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], "[parse error] line over 64 MiB dropped");
}

// Events are kept for late readers and sent on to the window: each carries a bounded
// part of its line, however long the server's lines are.
TEST(McpClientStandin, EventsCarryABoundedPartOfTheirLine) {
  TempDir dir;
  constexpr std::size_t kMiB = 1u << 20;
  // Standard error gets 300 lines of 1 MiB, about 300 MiB in all. Standard output then gets two
  // long lines that are no JSON, one short one, and the answer that releases the call.
  Json script{{"calls",
               {{"noise", Json::array({{{"big_stderr", kMiB}, {"times", 300}},
                                       {{"big_line", kMiB}},
                                       {{"line", std::string(9000, 'y')}},
                                       {{"line", "short"}},
                                       answer_text("after")})}}}};
  mcp::McpEvents events(1024);
  auto sub = events.subscribe();
  auto c = mcp_servers::start(mcp_servers::standin("s", script, dir), events);
  ASSERT_TRUE(c);
  EXPECT_EQ(error_of(rt::block_on(c->call_tool("noise", Json::object()))), "ok: after");
  std::vector<McpEvent> seen;
  int long_stderr = 0;
  // The predicate counts as it goes, so the wait ends at the 300th long line. The prefix test must
  // stay left of the &&, or other events would be counted too. Both waits collect into seen, which
  // the checks below go through.
  ASSERT_TRUE(mcp_servers::wait_event(
      sub, [&](const McpEvent& e) { return e.line.starts_with("eee") && ++long_stderr == 300; }, &seen));
  ASSERT_TRUE(mcp_servers::wait_event(sub, [](const McpEvent& e) { return e.line.ends_with(": short"); }, &seen));
  rt::block_on(c->stop());

  // The note gives the bytes removed, not the length of the line. Every cut standard-error event
  // must equal this string exactly.
  const std::string cut_stderr =
      std::string(mcp::kMaxEventLineBytes, 'e') + " [" + std::to_string(kMiB - mcp::kMaxEventLineBytes) + " bytes cut]";
  std::vector<std::string> parse_errors;
  std::size_t longest = 0, unlike = 0;
  for (const auto& e : seen) {
    longest = std::max(longest, e.line.size());
    // Mismatches are counted rather than expected one by one, so a failure prints one message and
    // not hundreds of long lines.
    if (e.line.starts_with("eee") && e.line != cut_stderr) ++unlike;
    if (e.line.starts_with("[parse error] ")) parse_errors.push_back(e.line);
  }
  // The allowance of 32 is for the note. With a seven-digit count, " [" and " bytes cut]" bring it
  // to 20 bytes.
  EXPECT_LE(longest, mcp::kMaxEventLineBytes + 32);
  EXPECT_EQ(unlike, 0u) << "standard-error events other than " << cut_stderr.substr(mcp::kMaxEventLineBytes);
  ASSERT_EQ(parse_errors.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string& line = parse_errors[i];
    EXPECT_TRUE(line.ends_with(" bytes cut]")) << line.substr(0, 100);
    EXPECT_LE(line.size(), mcp::kMaxEventLineBytes + 32);
    // Searches from the end, because the parser's words or the line itself may hold a bracket as
    // well. Two characters further on the digits start, and stoull stops at the space after them.
    const auto note = line.rfind(" [");
    const std::size_t body = i == 0 ? kMiB : 9000;
    const auto cut = std::stoull(line.substr(note + 2));
    EXPECT_LE(note, mcp::kMaxEventLineBytes);
    // The limit covers prefix, parser words and body together, so at most kMaxEventLineBytes of
    // the body survive and at least the rest is cut. The upper bound and the last character before
    // the note show that some of the body was kept.
    EXPECT_GE(cut, body - mcp::kMaxEventLineBytes);
    EXPECT_LT(cut, body);
    EXPECT_EQ(line[note - 1], i == 0 ? 'x' : 'y');
  }
  EXPECT_FALSE(parse_errors[2].ends_with(" bytes cut]"));
}

// A server that sends requests of its own and never reads the answers holds a few of
// them, not one per request, and not past the time its answers may take.
TEST(McpClientStandin, AnswersToAServerThatNeverReadsStayFew) {
  TempDir dir;
  // "pings sent" is no JSON on purpose: it comes back as a parse-error event and marks the point
  // where the client has read past the pings. No step answers the call, so it has to time out.
  Json script{{"calls", {{"flood", Json::array({{{"pings", 100000}}, {{"line", "pings sent"}}, {{"stop_reading", true}}})}}}};
  mcp::McpEvents events(256);
  auto sub = events.subscribe();
  auto c = mcp_servers::start(mcp_servers::standin("s", script, dir), events, mcp_servers::quick_limits());
  ASSERT_TRUE(c);
  EXPECT_EQ(error_of(rt::block_on(c->call_tool("flood", Json::object()))), "request timed out");
  // Output is read in order, so once this marker arrives the 100000 pings are behind it. Counting
  // the waiting answers earlier could give a low number just because few pings had been read.
  ASSERT_TRUE(mcp_servers::wait_event(sub, [](const McpEvent& e) { return e.line.ends_with(": pings sent"); }));
  EXPECT_LE(c->answers_waiting(), 8u);
  // Each answer gives up at its deadline; only a write under way stays until the end.
  EXPECT_TRUE(mcp_servers::eventually([&] { return c->answers_waiting() <= 1; })) << c->answers_waiting();
  EXPECT_TRUE(c->is_running());
  rt::block_on(c->stop());
  EXPECT_TRUE(korvelith_testing::processes_naming(dir.path().string()).empty());
}

TEST(McpClientStandin, ServerRequestsAreAnsweredAndCompleteNothing) {
  TempDir dir;
  Json script{{"calls",
               {{"asks",
                 Json::array({{{"send", {{"method", "ping"}}}},  // the id of the waiting call
                              {{"read", 1}},
                              {{"send", {{"id", 77}, {"method", "sampling/createMessage"}, {"params", Json::object()}}}},
                              {{"read", 1}},
                              {{"line", R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})"}},
                              answer_text("the real answer")})}}}};
  auto c = mcp_servers::start(mcp_servers::standin("s", script, dir));
  ASSERT_TRUE(c);
  EXPECT_EQ(error_of(rt::block_on(c->call_tool("asks", Json::object()))), "ok: the real answer");
  rt::block_on(c->stop());
  auto frames = mcp_servers::logged_frames(dir);
  // Three frames of the opening, the tool call and two answers. The progress notification has no
  // id and gets no answer, or there would be seven.
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(dump(frames[4]), R"({"id":3,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(dump(frames[5]), R"({"error":{"code":-32601,"message":"Method not found"},"id":77,"jsonrpc":"2.0"})");
}

TEST(McpClientStandin, StartFailuresKillTheServer) {
  struct Case {
    std::string name;
    Json script;
    std::string error;
  } cases[] = {
      {"silent", Json{{"initialize", Json::array()}}, "request timed out"},
      {"refuses", Json{{"initialize", Json::array({{{"send", {{"error", {{"code", -32602}, {"message", "bad version"}}}}}}})}},
       "rpc error -32602: bad version"},
      {"exits", Json{{"initialize", Json::array({{{"exit", 0}}})}}, "server exited unexpectedly"},
  };
  for (const auto& k : cases) {
    TempDir dir;
    mcp::McpLimits limits;
    limits.handshake = 500ms;
    auto r = rt::block_on(mcp::McpClient::spawn(mcp_servers::standin("s", k.script, dir), std::nullopt, limits));
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error().message(), k.error) << k.name;
    // Checked while the TempDir still exists, since the server is found by that directory's path.
    // A failed spawn hands back no client that could stop the process later.
    EXPECT_TRUE(korvelith_testing::processes_naming(dir.path().string()).empty()) << k.name;
  }
  auto missing = rt::block_on(mcp::McpClient::spawn(mcp::McpServerConfig{"m", "M", "/nonexistent/server", {}, {}}, std::nullopt));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "spawn failed: No such file or directory");

  // A client made from a failure has no process behind it, yet answers the same calls: status
  // gives the stored error, a tool call names the config's id m rather than its name M, and stop
  // returns.
  auto placeholder = mcp::McpClient::failed(mcp::McpServerConfig{"m", "M", "x", {}, {}}, missing.error());
  auto status = rt::block_on(placeholder->status());
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.last_error, "spawn failed: No such file or directory");
  EXPECT_EQ(error_of(rt::block_on(placeholder->call_tool("t", Json::object()))), "server 'm' is not running");
  rt::block_on(placeholder->stop());
}

TEST(McpClientStandin, BadListingsStartWithoutTools) {
  struct Case {
    Json reply;
    std::string error;
  } cases[] = {
      {Json{{"result", {{"nope", 1}}}}, "tools/list failed: invalid response: missing tools array"},
      {Json{{"result", {{"tools", Json::array({{{"description", "x"}}})}}}}, "tools/list failed: invalid response: tool missing name"},
      {Json{{"error", {{"code", -1}, {"message", "no"}}}}, "tools/list failed: rpc error -1: no"},
  };
  for (const auto& k : cases) {
    TempDir dir;
    // The script replaces the answer to tools/list for as long as the server runs, so the refresh
    // below gets the same bad reply as the start did.
    auto c = mcp_servers::start(mcp_servers::standin("s", Json{{"tools/list", Json::array({{{"send", k.reply}}})}}, dir));
    ASSERT_TRUE(c);
    auto status = rt::block_on(c->status());
    EXPECT_TRUE(status.running);
    EXPECT_TRUE(status.tools.empty());
    EXPECT_EQ(status.last_error, k.error);
    // A failed refresh leaves the cache and the error alone.
    EXPECT_FALSE(rt::block_on(c->refresh_tools()));
    EXPECT_EQ(c->last_error(), k.error);
    rt::block_on(c->stop());
  }
}

TEST(McpClientStandin, ExitDuringACallAndUnreadableOutputEndTheClient) {
  struct Case {
    Json steps;
    std::optional<std::string> reason;
  } cases[] = {
      {Json::array({{{"exit", 0}}}), std::nullopt},
      {Json::array({{{"hex", "7b ff fe 7d 0a"}}, {{"sleep_ms", 60000}}}), "stream did not contain valid UTF-8"},
  };
  for (const auto& k : cases) {
    TempDir dir;
    // One tool is listed so that the empty list after the exit means something: the cache goes
    // from 1 to 0.
    Json tools = Json::array({{{"name", "t"}}});
    mcp::McpEvents events(256);
    auto sub = events.subscribe();
    auto c = mcp_servers::start(mcp_servers::standin("s", Json{{"tools", tools}, {"calls", {{"t", k.steps}}}}, dir), events);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->cached_tools_now().size(), 1u);
    // A call under way when the server goes gets this error, while a call made afterwards gets "is
    // not running" below. The exit event is awaited in between, so that status is read after the
    // client has noted the end.
    EXPECT_EQ(error_of(rt::block_on(c->call_tool("t", Json::object()))), "server exited unexpectedly");
    auto exited = mcp_servers::wait_event(sub, is_exit);
    ASSERT_TRUE(exited);
    EXPECT_EQ(exited->message, k.reason);
    auto status = rt::block_on(c->status());
    EXPECT_FALSE(status.running);
    // A plain exit has no reason in its event, and status then falls back to "server exited". With
    // a reason, both carry the same text.
    EXPECT_EQ(status.last_error, k.reason.value_or("server exited"));
    EXPECT_TRUE(status.tools.empty());
    EXPECT_EQ(error_of(rt::block_on(c->call_tool("t", Json::object()))), "server 's' is not running");
    // The group goes with the reader's end, even when the server itself still ran.
    EXPECT_TRUE(korvelith_testing::processes_naming(dir.path().string()).empty());
  }
}

TEST(McpClientStandin, AServerThatStopsReadingCannotHoldACall) {
  TempDir dir;
  Json script{{"calls", {{"deaf", Json::array({{{"stop_reading", true}}})}}}};
  auto c = mcp_servers::start(mcp_servers::standin("s", script, dir), std::nullopt, mcp_servers::quick_limits());
  ASSERT_TRUE(c);
  EXPECT_EQ(error_of(rt::block_on(c->call_tool("deaf", Json::object()))), "request timed out");
  // Larger than any pipe buffer, so this write itself cannot finish.
  const std::string big(4u << 20, 'x');
  EXPECT_EQ(error_of(rt::block_on(c->call_tool("echo", Json{{"big", big}}))), "request timed out");
  // The unfinished 4 MiB frame may still be ahead of this small one on the same pipe, so time
  // spent waiting to write must count towards the limit as well as time spent waiting for an
  // answer.
  EXPECT_EQ(error_of(rt::block_on(c->call_tool("echo", Json{{"small", 1}}))), "request timed out");
  rt::block_on(c->stop());
  EXPECT_TRUE(korvelith_testing::processes_naming(dir.path().string()).empty());
}

TEST(McpClientStandin, ConcurrentFramesNeverInterleave) {
  TempDir dir;
  auto c = mcp_servers::start(mcp_servers::standin("s", Json::object(), dir));
  ASSERT_TRUE(c);
  constexpr int n = 16;
  std::vector<std::future<std::expected<mcp::McpCallResult, mcp::McpError>>> calls;
  for (int i = 0; i < n; ++i) {
    // At 200,000 bytes of padding a frame is larger than a default Linux pipe buffer, so it takes
    // several writes, and frames sent without mutual exclusion could mix. A letter per call, a to
    // p, makes a mix visible in the log.
    auto task = c->call_tool("echo", Json{{"i", i}, {"pad", std::string(200'000, static_cast<char>('a' + i))}});
    calls.push_back(boost::asio::co_spawn(rt::io(), std::move(task), boost::asio::use_future));
  }
  for (int i = 0; i < n; ++i) {
    auto r = calls[i].get();
    ASSERT_TRUE(r) << r.error().message();
    // The echoed number shows that each future got the answer to its own call, not just some
    // answer.
    EXPECT_EQ(Json::parse(r->content).at("i"), i);
  }
  rt::block_on(c->stop());
  auto frames = mcp_servers::logged_frames(dir);
  // Three frames of the opening and 16 calls make 19. A mixed line would also fail to parse and
  // show up as discarded.
  ASSERT_EQ(frames.size(), 3u + n);
  for (const auto& f : frames) EXPECT_FALSE(f.is_discarded()) << "a frame mixed with another";
}
