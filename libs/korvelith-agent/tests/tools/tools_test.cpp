// The registry and the pieces every tool shares: dispatch, the offered schemas, the
// argument readers and paths under a root.

#include "korvelith_agent/tools.hpp"

#include <gtest/gtest.h>

#include <korvelith_agent_testing/run_fixture.hpp>

using namespace run_fixture;
using korvelith_agent::tools::ToolClass;
using korvelith_agent::tools::ToolContext;
using korvelith_agent::tools::ToolRegistry;
using korvelith_agent::tools::ToolResult;
namespace rt = korvelith_core::rt;

namespace {

// Answers with the arguments it was given.
class Echo : public tools::Tool {
 public:
  oai::ToolSchema schema() const override { return {"echo", "echoes", Json{{"type", "object"}}}; }
  tools::ToolClass tool_class() const override { return ToolClass::ReadOnly; }
  korvelith_core::rt::Task<ToolResult> call(const ToolContext&, const Json& args) const override {
    co_return ToolResult::json(args);
  }
};

ToolResult dispatch(const ToolRegistry& r, const ToolContext& ctx, oai::ToolCall c) {
  return rt::block_on(run_fixture::dispatch_by_name(r, ctx, c));
}

std::vector<std::string> names_of(const std::vector<oai::ToolSchema>& schemas) {
  std::vector<std::string> out;
  for (const auto& s : schemas) out.push_back(s.name);
  return out;
}

}  // namespace

TEST(ToolRegistry, DispatchChecksNameAvailabilityAndArguments) {
  ToolRegistry r;
  ASSERT_TRUE(r.add(std::make_shared<Echo>()));
  ToolContext ctx;
  struct Case {
    std::string name;
    Json args;
    std::string text;
    bool error;
  } cases[] = {
      {"echo", Json{{"b", 1}, {"a", "x"}}, R"({"a":"x","b":1})", false},
      {"echo", nullptr, "{}", false},
      {"Echo", Json::object(), "Error: Unknown tool: Echo", true},
      {"echo", Json::array(), "Error: echo: arguments must be a JSON object, got []", true},
      {"echo", Json(5), "Error: echo: arguments must be a JSON object, got 5", true},
      {"echo", Json("{oops"), "Error: echo: arguments were not valid JSON: {oops", true},
  };
  for (const auto& c : cases) {
    auto out = dispatch(r, ctx, call("c", c.name, c.args));
    EXPECT_EQ(out.text, c.text) << c.name << " " << c.args.dump();
    EXPECT_EQ(out.is_error, c.error) << c.name << " " << c.args.dump();
  }
}

TEST(ToolRegistry, SchemasFollowRegistrationOrderAndTheActingFlag) {
  ToolRegistry r;
  for (auto [name, cls] : {std::pair{"zeta", ToolClass::ReadOnly}, std::pair{"write_file", ToolClass::Acts},
                           std::pair{"remember", ToolClass::OwnState}, std::pair{"alpha", ToolClass::ReadOnly}})
    ASSERT_TRUE(r.add(std::make_shared<FakeTool>(name, cls)));
  ToolContext ctx;
  EXPECT_EQ(names_of(r.schemas_for(ctx, true)), (std::vector<std::string>{"zeta", "write_file", "remember", "alpha"}));
  EXPECT_EQ(names_of(r.schemas_for(ctx, false)), (std::vector<std::string>{"zeta", "remember", "alpha"}));
  EXPECT_EQ(r.names(), (std::vector<std::string>{"zeta", "write_file", "remember", "alpha"}));
  EXPECT_FALSE(r.add(std::make_shared<FakeTool>("alpha", ToolClass::Acts)));
  EXPECT_EQ(r.get("alpha")->tool_class(), ToolClass::ReadOnly);
}

// The surfaces that run only readers get, from one lookup, the reader itself or why not.
TEST(ToolRegistry, ReadOnlyGivesTheReaderOrTheRefusal) {
  ToolRegistry r;
  auto reader = std::make_shared<FakeTool>("zeta", ToolClass::ReadOnly);
  ASSERT_TRUE(r.add(reader));
  for (auto [name, cls] : {std::pair{"write_file", ToolClass::Acts}, std::pair{"remember", ToolClass::OwnState}})
    ASSERT_TRUE(r.add(std::make_shared<FakeTool>(name, cls)));
  auto found = r.read_only("zeta");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->get(), reader.get());
  for (const char* name : {"write_file", "remember"}) {
    auto refused = r.read_only(name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), std::string(name) + " is not read-only");
  }
  auto unknown = r.read_only("Zeta");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, nullptr);
}

TEST(ToolRegistry, BuiltinFileToolsNeedARoot) {
  const auto r = ToolRegistry::builtin();
  const std::vector<std::string> files{"list_folder", "read_file", "read_files", "search_files", "search_in_files"};
  // Without a workspace only web_fetch and the memory tools are offered; read_skill needs a
  // skills folder, search_media an embedder, web_search the owner's search settings, the job
  // tools the job store, the organizer tools the inbox, notify_owner a heartbeat, the
  // calendar tool a roster or this computer's calendars, the mail tools a roster.
  const std::vector<std::string> memory{"remember", "forget", "memory_search", "memory_get"};
  const std::vector<std::string> acting{"write_file", "bash_exec"};
  std::vector<std::string> rootless{"web_fetch"};
  rootless.insert(rootless.end(), memory.begin(), memory.end());
  auto all = files;
  all.insert(all.end(), {"web_fetch", "web_search"});
  all.insert(all.end(), memory.begin(), memory.end());
  all.insert(all.end(), {"read_skill", "search_media", "schedule_job", "list_jobs", "cancel_job", "save_commitment",
                         "list_commitments", "watch_event", "propose_commitment", "notify_owner"});
  all.insert(all.end(), acting.begin(), acting.end());
  all.insert(all.end(), {"list_email_labels", "list_emails", "search_emails", "read_email_thread",
                         "list_calendar_events", "send_email", "create_calendar_event"});
  EXPECT_EQ(r.names(), all);
  ToolContext none;
  EXPECT_EQ(names_of(r.schemas_for(none, true)), rootless);
  for (const auto& name : all)
    if (std::find(rootless.begin(), rootless.end(), name) == rootless.end())
      EXPECT_EQ(dispatch(r, none, call("c", name)).text, "Error: " + name + " is not available in this run");
  ToolContext some;
  some.roots.push_back({"/data"});
  auto offered = files;
  offered.insert(offered.end(), rootless.begin(), rootless.end());
  EXPECT_EQ(names_of(r.schemas_for(some, false)), offered);
  offered.insert(offered.end(), acting.begin(), acting.end());
  EXPECT_EQ(names_of(r.schemas_for(some, true)), offered);
  // Schemas are written with sorted keys, as the model sees them.
  EXPECT_TRUE(korvelith_core::json::dump(r.get("read_file")->schema().parameters)
                  .starts_with(R"({"additionalProperties":false,"properties":{"path":)"));
}

TEST(ToolArguments, Readers) {
  const Json args{{"n", 5},      {"neg", -5},   {"frac", 5.5}, {"three", 3.0}, {"s", "5"},
                  {"t", true},   {"name", "  a.md \t"}, {"blank", "   "}, {"null", nullptr}};
  struct U64 {
    const char* key;
    std::optional<uint64_t> want;
  } u64[] = {{"n", 5}, {"neg", {}}, {"frac", {}}, {"three", {}}, {"s", {}}, {"t", {}}, {"missing", {}}};
  for (const auto& c : u64) EXPECT_EQ(tools::arg_u64(args, c.key), c.want) << c.key;

  EXPECT_EQ(tools::arg_str_required(args, "name").value(), "a.md");
  for (const char* key : {"blank", "n", "missing", "null"})
    EXPECT_EQ(tools::arg_str_required(args, key).error().text, std::string("Error: `") + key + "` is required");
  EXPECT_EQ(tools::arg_str(args, "name"), "  a.md \t");
  EXPECT_FALSE(tools::arg_str(args, "null"));
  EXPECT_FALSE(tools::arg_str(args, "n"));
}

TEST(ToolArguments, PathsUnderARoot) {
  const tools::workspace::Root data{"/data"};
  struct Case {
    const char* text;
    const char* want;  // null: refused
  } cases[] = {
      {"reports/q1.md", "/data/reports/q1.md"},
      {"", "/data"},
      {"/data/x", "/data/x"},
      {"/data", "/data"},
      {"a/..b/c", "/data/a/..b/c"},
      {"/data2/x", nullptr},
      {"/etc/passwd", nullptr},
      {"a/../../b", nullptr},
      {"..", nullptr},
      {"/data/../etc", nullptr},
  };
  for (const auto& c : cases) {
    auto got = tools::resolve_under(data, c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(got->string(), c.want);
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().text, std::string("Error: path \"") + c.text + "\" is not under root \"/data\"");
      EXPECT_TRUE(got.error().is_error);
    }
  }

  ToolContext ctx;
  ctx.roots = {{"/data"}, {"/home/o/notes"}};
  for (const char* same : {"/home/o/notes", "/home/o/notes/", "/home/o/./notes"})
    EXPECT_EQ(ctx.root(same), &ctx.roots[1]) << same;
  EXPECT_EQ(ctx.root("/home/o"), nullptr);
  EXPECT_EQ(ctx.root("data"), nullptr);
}
