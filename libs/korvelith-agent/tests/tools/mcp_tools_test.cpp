// Tool-server tools in the registry: against the real server-filesystem, and against the
// stand-in for ids, names, classes and answers real servers do not give.

#include <gtest/gtest.h>
#include <korvelith_testing/testing.hpp>

#include <algorithm>

#include "korvelith_agent/tools.hpp"
#include "korvelith_agent/tools/mcp_tools.hpp"
#include "korvelith_agent_testing/mcp_servers.hpp"
#include <korvelith_agent_testing/run_fixture.hpp>

namespace fs = std::filesystem;
namespace mcp = korvelith_agent::mcp;
namespace rt = korvelith_core::rt;
using korvelith_agent::tools::ToolClass;
using korvelith_agent::tools::ToolContext;
using korvelith_agent::tools::ToolRegistry;
using korvelith_agent::tools::mcp_tools::glob_match;
using korvelith_agent::tools::mcp_tools::McpServerPolicy;
using korvelith_agent::tools::mcp_tools::tools_for;
using korvelith_core::json::Json;
using korvelith_testing::TempDir;
using namespace std::chrono_literals;

namespace {

// Annotations and description stay absent unless given, which is different from empty: several
// rules below depend on a server having sent none.
mcp::McpToolDescriptor descriptor(std::string name, std::optional<Json> annotations = std::nullopt,
                                  std::optional<std::string> description = std::nullopt) {
  return mcp::McpToolDescriptor{std::move(name), std::move(description), Json{{"type", "object"}}, std::move(annotations)};
}

// A client that never ran, for the pure rules: only its configuration is read.
std::shared_ptr<mcp::McpClient> placeholder(const std::string& id) {
  return mcp::McpClient::failed(mcp::McpServerConfig{id, "Files", "x", {}, {}},
                                mcp::McpError{mcp::McpError::Kind::Spawn, "not started"});
}

// Takes the full name the model sees, such as mcp__files__read_file; `server_tool()` gives the
// server's own name without the prefix.
std::vector<std::string> names_of(const std::vector<std::shared_ptr<korvelith_agent::tools::mcp_tools::McpTool>>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t->schema().name);
  return out;
}

// Uses a default context, so whether a tool can be called here depends on its server and not on
// the run.
korvelith_agent::tools::ToolResult dispatch(const ToolRegistry& registry, const std::string& name, Json args) {
  ToolContext ctx;
  return rt::block_on(run_fixture::dispatch_by_name(registry, ctx, run_fixture::call("c", name, std::move(args))));
}

// The server's own names for its tools that change files; among its fourteen, the rest must be
// classed as read-only when hints are trusted.
const std::vector<std::string> kActing = {"write_file", "edit_file", "create_directory", "move_file"};

}  // namespace

TEST(McpToolsReal, FilesystemToolsJoinTheRegistryAfterTheBuiltInOnes) {
  TempDir dir;
  // Resolves symlinks, so the folder the server is allowed to use and the path asked for later are
  // spelled in the same, final form.
  const auto folder = fs::canonical(dir.path());
  korvelith_testing::write_file(folder / "note.txt", "from the server\n");
  auto client = mcp_servers::start(mcp_servers::real("files", "filesystem", {folder.string()}));
  ASSERT_TRUE(client);
  const auto descriptors = client->cached_tools_now();
  ASSERT_EQ(descriptors.size(), 14u);

  ToolRegistry registry = ToolRegistry::builtin();
  // Taken before the server is added: it is the baseline both for the order check below and for
  // the state after removal.
  const auto builtin = registry.names();
  // The empty policy has no read-only patterns and doesn't trust hints, so every tool added here
  // is classed as acting.
  EXPECT_EQ(registry.add_mcp_server(client, "Files", {}, descriptors), 14u);
  const auto names = registry.names();
  ASSERT_EQ(names.size(), builtin.size() + 14);
  // Compares only the first `builtin.size()` names, which shows that adding a server neither moves
  // nor replaces a built-in tool.
  EXPECT_TRUE(std::equal(builtin.begin(), builtin.end(), names.begin()));
  for (const char* n : {"mcp__files__read_text_file", "mcp__files__write_file"})
    EXPECT_NE(std::find(names.begin() + builtin.size(), names.end(), n), names.end()) << n;

  // The app's policy: every tool acts, whatever the server's hints say.
  for (size_t i = builtin.size(); i < names.size(); ++i)
    EXPECT_EQ(registry.get(names[i])->tool_class(), ToolClass::Acts) << names[i];
  // With the hints: the ten read-only tools are ReadOnly, the four that change files act.
  auto hinted = tools_for(client, "Files", McpServerPolicy{{}, true}, descriptors);
  ASSERT_EQ(hinted.size(), 14u);
  // Reaches ten only if all four names in `kActing` were found among the fourteen, so a tool the
  // server has renamed cannot slip by.
  int read_only = 0;
  for (const auto& t : hinted) {
    const bool acts = std::find(kActing.begin(), kActing.end(), t->server_tool()) != kActing.end();
    EXPECT_EQ(t->tool_class(), acts ? ToolClass::Acts : ToolClass::ReadOnly) << t->server_tool();
    read_only += acts ? 0 : 1;
  }
  EXPECT_EQ(read_only, 10);

  auto schema = registry.get("mcp__files__read_text_file")->schema();
  EXPECT_TRUE(schema.description.starts_with("[Files] ")) << schema.description;
  // The server's input schema is passed on unchanged. Index 1 is read_text_file in the server's
  // own order, which the summary's `tools[1]` confirms further down.
  EXPECT_EQ(schema.parameters, descriptors[1].input_schema);
  auto read = dispatch(registry, "mcp__files__read_text_file", Json{{"path", (folder / "note.txt").string()}});
  EXPECT_FALSE(read.is_error);
  EXPECT_EQ(read.text, "from the server\n");

  ToolContext ctx;
  // Acting tools are left out of runs that may not act: all fourteen, under the app's policy.
  for (const auto& s : registry.schemas_for(ctx, false)) EXPECT_FALSE(s.name.starts_with("mcp__")) << s.name;
  // Asks the registry again at each call, because the same registry must offer fourteen tools
  // while the server runs and none once it has stopped.
  auto offered = [&] {
    int n = 0;
    for (const auto& s : registry.schemas_for(ctx, true)) n += s.name.starts_with("mcp__files__") ? 1 : 0;
    return n;
  };
  EXPECT_EQ(offered(), 14);

  // Stopping the server does not unregister its tools. They are no longer offered and dispatch
  // refuses them, while a direct call gets past dispatch and meets the tool's own check, which
  // names the server.
  rt::block_on(client->stop());
  EXPECT_EQ(offered(), 0);
  EXPECT_EQ(dispatch(registry, "mcp__files__read_text_file", Json::object()).text,
            "Error: mcp__files__read_text_file is not available in this run");
  auto direct = rt::block_on(registry.get("mcp__files__read_text_file")->call(ctx, Json{{"path", "x"}}));
  EXPECT_TRUE(direct.is_error);
  EXPECT_EQ(direct.text, "Error: mcp__files__read_text_file: server 'files' is not running");
  // A stopped server stays in the summaries with its tool list; only `remove_mcp_server` takes out
  // the entry and the tools, leaving exactly the built-in names.
  auto summaries = registry.mcp_servers();
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_FALSE(summaries[0].running);
  EXPECT_EQ(summaries[0].tools.size(), 14u);
  EXPECT_EQ(summaries[0].tools[1], "read_text_file");
  registry.remove_mcp_server("files");
  EXPECT_TRUE(registry.mcp_servers().empty());
  EXPECT_EQ(registry.names(), builtin);
}

TEST(McpToolsReal, ARunHoldsAToolServerWriteForTheOwner) {
  run_fixture::World w;
  const auto folder = fs::canonical(w.dir.path()) / "shared";
  fs::create_directories(folder);
  auto client = mcp_servers::start(mcp_servers::real("files", "filesystem", {folder.string()}));
  ASSERT_TRUE(client);
  w.registry = std::make_shared<ToolRegistry>(ToolRegistry::builtin());
  // Under the empty policy the write tool acts, and that is what makes the run hold it for
  // approval.
  ASSERT_EQ(w.registry->add_mcp_server(client, "Files", {}, client->cached_tools_now()), 14u);
  w.open();
  const auto target = folder / "written.txt";
  // Scripts the model's two turns: the first asks for the write, and the second is the plain text
  // the run ends with after seeing the tool's result.
  w.client->push(run_fixture::calls(
      {run_fixture::call("c1", "mcp__files__write_file", {{"path", target.string()}, {"content", "no"}})}));
  w.client->push(run_fixture::text("asked"));
  auto out = w.run("write it");
  EXPECT_EQ(out.text, "asked");
  auto results = w.of_type("tool_result");
  // The model gets a result straight away, saying the call is queued, so the run can finish
  // without waiting for the owner.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0]["content"].get<std::string>().starts_with("Queued for the owner's approval"))
      << results[0].dump();
  EXPECT_EQ(w.agent->approvals().pending().size(), 1u);
  // The server was running and allowed to write in this folder, so the missing file shows that the
  // call was held and not carried out.
  EXPECT_FALSE(fs::exists(target));
  rt::block_on(client->stop());
}

TEST(McpTools, ServerIdsAndToolNamesThatCannotBeUsed) {
  const std::string id33(33, 'a');
  // Covers a hyphen at either end, an uppercase letter, an underscore, the empty id, and 33
  // characters, one over the limit. Since an id has no underscore, the "__" after it in a tool
  // name marks clearly where it ends.
  for (const std::string& id : std::vector<std::string>{"-files", "files-", "Files", "fi_les", "", id33}) {
    // Captured anew for each id, so the warning is compared whole. There is one line per server,
    // not per tool, and none of its tools are made.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(tools_for(placeholder(id), "Files", {}, {descriptor("read_file")}).empty()) << id;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[mcp:" + id + "] skipped: a server id must be 1\u201332 lowercase letters, digits or hyphens\n");
  }
  // The other side of the limits: 32 characters are accepted, and so are a hyphen and a digit
  // inside the id.
  EXPECT_EQ(names_of(tools_for(placeholder(std::string(32, 'a')), "F", {}, {descriptor("t")})).size(), 1u);
  EXPECT_EQ(names_of(tools_for(placeholder("my-files2"), "F", {}, {descriptor("t")})),
            std::vector<std::string>{"mcp__my-files2__t"});

  // The prefix "mcp__files__" takes 12 bytes, so a tool name of 52 gives exactly 64 and is kept,
  // while 53 gives 65 and is skipped.
  const std::string name52(52, 'n'), name53(53, 'n');
  testing::internal::CaptureStderr();
  // A bad tool name costs only that tool: four of the seven are skipped and the other three keep
  // their order. Unlike server ids, tool names may have capitals and underscores.
  auto made = tools_for(placeholder("files"), "Files", {},
                        {descriptor("read_file"), descriptor("read file"), descriptor("lire_fichier_é"),
                         descriptor(name52), descriptor(name53), descriptor(""), descriptor("Get-Thing_2")});
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(names_of(made), (std::vector<std::string>{"mcp__files__read_file", "mcp__files__" + name52,
                                                      "mcp__files__Get-Thing_2"}));
  EXPECT_EQ(("mcp__files__" + name52).size(), 64u);
  EXPECT_NE(err.find("[mcp:files] tool 'read file' skipped: name would be 'mcp__files__read file'\n"), std::string::npos);
  EXPECT_NE(err.find("[mcp:files] tool 'lire_fichier_é' skipped"), std::string::npos);
  EXPECT_NE(err.find("[mcp:files] tool '" + name53 + "' skipped"), std::string::npos);
  // The prefix alone is short enough and has only allowed characters, so an empty tool name has to
  // be refused in its own right.
  EXPECT_NE(err.find("[mcp:files] tool '' skipped: name would be 'mcp__files__'"), std::string::npos);
}

TEST(McpTools, ClassesFromPatternsAndHints) {
  // One matching pattern is enough to make a tool read-only, and anything unmatched acts. Matching
  // respects case, so "get_*" misses "Get_weather", and an empty pattern matches no named tool.
  struct Pattern {
    std::vector<std::string> read_only;
    std::string tool;
    ToolClass cls;
  } patterns[] = {
      {{"get_*"}, "get_weather", ToolClass::ReadOnly},
      {{"get_*"}, "set_weather", ToolClass::Acts},
      {{"get_*"}, "Get_weather", ToolClass::Acts},
      {{"*"}, "anything", ToolClass::ReadOnly},
      {{""}, "anything", ToolClass::Acts},
      {{"x", "*_list"}, "files_list", ToolClass::ReadOnly},
  };
  for (const auto& p : patterns)
    EXPECT_EQ((McpServerPolicy{p.read_only, false}.class_for(descriptor(p.tool))), p.cls) << p.tool;

  // Only the JSON value true counts for either hint. The string "true" does not make a tool
  // read-only, and a destructiveHint of "no" does not take it away; a real destructiveHint of true
  // wins over readOnlyHint.
  struct Hint {
    std::optional<Json> annotations;
    ToolClass with_hints;
  } hints[] = {
      {Json{{"readOnlyHint", true}}, ToolClass::ReadOnly},
      {Json{{"readOnlyHint", true}, {"destructiveHint", true}}, ToolClass::Acts},
      {Json{{"readOnlyHint", true}, {"destructiveHint", "no"}}, ToolClass::ReadOnly},
      {Json{{"readOnlyHint", true}, {"destructiveHint", false}}, ToolClass::ReadOnly},
      {Json{{"readOnlyHint", "true"}}, ToolClass::Acts},
      {std::nullopt, ToolClass::Acts},
  };
  // Puts the same descriptor through two policies, so the difference comes from trusting hints and
  // nothing else.
  for (const auto& h : hints) {
    const auto d = descriptor("t", h.annotations);
    EXPECT_EQ((McpServerPolicy{{}, true}.class_for(d)), h.with_hints) << (h.annotations ? h.annotations->dump() : "none");
    EXPECT_EQ(McpServerPolicy{}.class_for(d), ToolClass::Acts) << "the app's policy ignores hints";
  }

  // The pattern must cover the whole name, so "a*b" fails on "abc". A star may match nothing, and
  // "?" has no special meaning. For "a*b*c" on "abxbc" the stars can take "" and "xb".
  struct Glob {
    const char* pattern;
    const char* name;
    bool match;
  } globs[] = {{"", "", true},       {"", "a", false},      {"*", "", true},         {"a*b*c", "abxbc", true},
               {"a*b", "ab", true},  {"a*b", "abc", false}, {"*x*", "yyxyy", true},  {"a**", "a", true},
               {"ab", "AB", false},  {"a?", "ab", false},   {"*.txt", "a.txt", true}};
  for (const auto& g : globs) EXPECT_EQ(glob_match(g.pattern, g.name), g.match) << g.pattern << " / " << g.name;
}

TEST(McpTools, DescriptionsAndAnswersFromTheStandin) {
  TempDir dir;
  // The first three differ in their description: one with spaces to trim, one with none, one
  // blank. The other four are named for how they answer.
  Json tools = Json::array({{{"name", "plain"}, {"description", "  Reads a thing.\n"}},
                            {{"name", "bare"}},
                            {{"name", "blank"}, {"description", " \t "}},
                            {{"name", "empty"}},
                            {{"name", "failing"}},
                            {{"name", "slow"}},
                            {{"name", "dies"}}});
  Json calls{{"empty", Json::array({{{"send", {{"result", Json::object()}}}}})},
             {"failing", Json::array({{{"send", {{"result", {{"isError", true}, {"content", Json::array({{{"type", "text"}, {"text", "it broke"}}})}}}}}}})},
             {"slow", Json::array()},  // never answers
             {"dies", Json::array({{{"exit", 0}}})}};
  // The quick limits keep the call to "slow", which gets no answer, from holding up the test: it
  // ends as a timeout.
  auto client = mcp_servers::start(mcp_servers::standin("files", Json{{"tools", tools}, {"calls", calls}}, dir),
                                   std::nullopt, mcp_servers::quick_limits());
  ASSERT_TRUE(client);
  ToolRegistry registry;
  ASSERT_EQ(registry.add_mcp_server(client, "My Files", {}, client->cached_tools_now()), 7u);
  EXPECT_EQ(registry.get("mcp__files__plain")->schema().description, "[My Files] Reads a thing.");
  EXPECT_EQ(registry.get("mcp__files__bare")->schema().description, "[My Files] (no description)");
  EXPECT_EQ(registry.get("mcp__files__blank")->schema().description, "[My Files] (no description)");

  // A failure the server reports itself keeps the server's text as it is, "it broke", with the
  // error flag set. When no answer arrives, the text is built on this side and starts with "Error:
  // " and the full tool name. A result without content is an empty success.
  struct Case {
    const char* tool;
    std::string text;
    bool is_error;
  } cases[] = {
      {"mcp__files__plain", R"({"k":1})", false},
      {"mcp__files__empty", "", false},
      {"mcp__files__failing", "it broke", true},
      {"mcp__files__slow", "Error: mcp__files__slow: request timed out", true},
      {"mcp__files__dies", "Error: mcp__files__dies: server exited unexpectedly", true},
  };
  // The order matters: "dies" ends the server process, so it must stay last or the cases after it
  // would find no server.
  for (const auto& c : cases) {
    auto r = dispatch(registry, c.tool, Json{{"k", 1}});
    EXPECT_EQ(r.text, c.text) << c.tool;
    EXPECT_EQ(r.is_error, c.is_error) << c.tool;
  }
  // Nobody called stop here; the exit during the last call is enough to make the server's other
  // tools unavailable.
  EXPECT_FALSE(registry.get("mcp__files__plain")->available(ToolContext{}));
  rt::block_on(client->stop());
}

TEST(McpTools, ServersAreReplacedByIdAndRemovedByPrefix) {
  TempDir one, two, three;
  auto listing = [](std::vector<std::string> names) {
    Json tools = Json::array();
    for (auto& n : names) tools.push_back(Json{{"name", n}});
    return Json{{"tools", tools}};
  };
  auto files = mcp_servers::start(mcp_servers::standin("files", listing({"a", "b"}), one));
  auto files2 = mcp_servers::start(mcp_servers::standin("files2", listing({"c"}), two));
  // Has the id of the first server but another set of tools: "b" is in both, "a" is gone, and "d"
  // is listed twice.
  auto again = mcp_servers::start(mcp_servers::standin("files", listing({"b", "d", "d"}), three));
  ASSERT_TRUE(files && files2 && again);

  // Starts without the built-in tools, so the name lists below hold nothing but what the servers
  // bring.
  ToolRegistry registry;
  EXPECT_EQ(registry.add_mcp_server(files, "Files", {}, files->cached_tools_now()), 2u);
  EXPECT_EQ(registry.add_mcp_server(files2, "Files 2", {}, files2->cached_tools_now()), 1u);
  testing::internal::CaptureStderr();
  // Adding a known id drops all its old tools and appends the new ones, so "a" disappears and
  // files2 now comes first. The second "d" is skipped and not counted, giving 2. Stderr is
  // captured only to keep it out of the test's output.
  EXPECT_EQ(registry.add_mcp_server(again, "Files again", {}, again->cached_tools_now()), 2u) << "one of each name";
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(registry.names(), (std::vector<std::string>{"mcp__files2__c", "mcp__files__b", "mcp__files__d"}));
  EXPECT_EQ(registry.mcp_server_ids(), (std::vector<std::string>{"files2", "files"}));
  auto summaries = registry.mcp_servers();
  ASSERT_EQ(summaries.size(), 2u);
  // The display name and the tool list are both those of the new server; nothing of the replaced
  // one stays in its summary.
  EXPECT_EQ(summaries[1].name, "Files again");
  EXPECT_EQ(summaries[1].tools, (std::vector<std::string>{"b", "d"}));
  // Compares the dumped text, so the order of the keys is fixed as well as their values, and
  // `last_error` must be present as null for a healthy server.
  EXPECT_EQ(korvelith_core::json::dump(summaries[0].to_json()),
            R"({"id":"files2","name":"Files 2","running":true,"tools":["c"],"last_error":null})");

  // The id "files" is also the start of "files2", so removal must match the whole "mcp__files__"
  // prefix, with its closing underscores, to leave mcp__files2__c in place.
  registry.remove_mcp_server("files");
  EXPECT_EQ(registry.names(), std::vector<std::string>{"mcp__files2__c"});
  EXPECT_EQ(registry.mcp_server_ids(), std::vector<std::string>{"files2"});
  // The test still holds all three clients, including the one replaced in the registry, and stops
  // each of them itself.
  for (auto& c : {files, files2, again}) rt::block_on(c->stop());
}
