// The memory tools through the registry's dispatch, on a real state folder, with the
// embeddings stand-in where the search takes its vector leg.

#include "korvelith_agent/tools/memory_tools.hpp"

#include <gtest/gtest.h>

#include <set>

#include "embed_standin/embed_standin.hpp"
#include "korvelith_agent/run/compaction.hpp"
#include "korvelith_testing/command.hpp"
#include "korvelith_testing/testing.hpp"
#include <korvelith_agent_testing/run_fixture.hpp>

using namespace run_fixture;
using korvelith_agent::memory::MemoryStore;
using korvelith_agent::tools::ToolClass;
using korvelith_agent::tools::ToolContext;
using korvelith_agent::tools::ToolRegistry;
using korvelith_agent::tools::ToolResult;
using korvelith_testing::read_file;
using korvelith_testing::write_file;
namespace fs = std::filesystem;
namespace rt = korvelith_core::rt;

namespace {

std::shared_ptr<const embed::Embedder> standin_embedder(const embed_standin::EmbedStandin& s) {
  host::LlmEndpoint e;
  e.base_url = s.base();
  e.model = "standin";
  return std::make_shared<embed::OpenAiEmbedder>(e);
}

// `hh:mm` in UTC+02:00 on 2025-01-31, or `later` days after it.
clock::LocalTime local(int hh, int mm, int later = 0) {
  using namespace std::chrono;
  // Taking off the two hours turns local time into UTC: 10:30 becomes 08:30. `local(0, 1, 1)` is
  // 22:01 UTC on 31 January although its local date is 1 February, so a note filed by the UTC day
  // would land in the wrong file.
  const auto utc = sys_days{year(2025) / January / 31} + days(later) + hours(hh) + minutes(mm) - hours(2);
  return clock::LocalTime{utc, hours(2)};
}

// Runs the tools on a seeded state folder with a fixed clock and, unless a test sets one, no
// embedder, so that searches use keywords alone.
class MemoryTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed seed ends the test before its body runs. Later checks count on the seeded headings
    // and on the seeded line in USER.md.
    ASSERT_TRUE(store.seed().has_value());
    ctx.memory = &store;
    ctx.now = local(10, 30);
  }

  ToolResult run(std::string_view tool, Json args) const {
    return rt::block_on(run_fixture::dispatch_by_name(registry, ctx, call("c", std::string(tool), std::move(args))));
  }

  korvelith_testing::TempDir dir;
  MemoryStore store{dir.path()};
  ToolContext ctx;
  ToolRegistry registry = ToolRegistry::builtin();
};

}  // namespace

TEST_F(MemoryTools, SchemasAreTheModelsContract) {
  struct Want {
    std::string name;
    ToolClass cls;
    std::string schema;
  };
  const Want wants[] = {
      {"remember", ToolClass::OwnState,
       R"({"additionalProperties":false,"properties":{"kind":{"description":"Where it goes. Default: daily.",)"
       R"("enum":["daily","core","user"],"type":"string"},"text":{"description":"One line. State the fact plainly.",)"
       R"("type":"string"}},"required":["text"],"type":"object"})"},
      {"forget", ToolClass::OwnState,
       R"({"additionalProperties":false,"properties":{"match":{"description":"Text the line(s) to remove contain. )"
       R"(Be specific enough to hit only what you mean.","type":"string"}},"required":["match"],"type":"object"})"},
      {"memory_search", ToolClass::ReadOnly,
       R"({"additionalProperties":false,"properties":{"limit":{"description":"Max hits (default 20).",)"
       R"("type":"integer"},"query":{"description":"Words to look for.","type":"string"}},"required":["query"],)"
       R"("type":"object"})"},
      {"memory_get", ToolClass::ReadOnly,
       R"({"additionalProperties":false,"properties":{"file":{"description":"MEMORY.md, USER.md, persona.md or )"
       R"(memory/YYYY-MM-DD.md","type":"string"},"from":{"description":"First line (1-based), optional.",)"
       R"("type":"integer"},"to":{"description":"Last line (inclusive), optional.","type":"integer"}},)"
       R"("required":["file"],"type":"object"})"},
      {"read_skill", ToolClass::ReadOnly,
       R"({"additionalProperties":false,"properties":{"name":{"description":"The skill's name as listed.",)"
       R"("type":"string"}},"required":["name"],"type":"object"})"},
  };
  // Each tool is checked for its class and for not sending anything out, as well as for the exact
  // text of its parameters; these are properties a new tool in the table would need to state too.
  for (const auto& w : wants) {
    auto tool = registry.get(w.name);
    ASSERT_TRUE(tool) << w.name;
    EXPECT_EQ(tool->schema().name, w.name);
    EXPECT_EQ(tool->tool_class(), w.cls) << w.name;
    EXPECT_FALSE(tool->sends_out()) << w.name;
    EXPECT_EQ(korvelith_core::json::dump(tool->schema().parameters), w.schema) << w.name;
  }
  EXPECT_EQ(registry.get("remember")->schema().description,
            "Save something to memory so future runs know it. `kind: \"core\"` appends to MEMORY.md (durable facts, "
            "decisions, context about your work \u2014 keep it to one short line); `\"user\"` appends to USER.md "
            "(facts and preferences about the owner); `\"daily\"` (the default) appends a timestamped note to today's "
            "daily log (what happened, what you reported). Only `core` and `user` entries are loaded every run.");
  EXPECT_EQ(registry.get("memory_search")->schema().description,
            "Search memory \u2014 MEMORY.md, USER.md, every daily note, and past conversation turns \u2014 by meaning "
            "and by keyword. Use this to recall older days, earlier conversations, or details not in the loaded "
            "memory. Hits name the file (or session) and line.");
  // In the built-in table after the workspace file and web tools, before the acting ones.
  auto names = registry.names();
  // The slice below reads seven names from here on, so "remember" must be found and have at least
  // six entries after it.
  auto at = std::find(names.begin(), names.end(), "remember");
  ASSERT_NE(at, names.end());
  EXPECT_EQ(std::vector<std::string>(at, at + 7), (std::vector<std::string>{"remember", "forget", "memory_search",
                                                                            "memory_get", "read_skill", "search_media",
                                                                            "schedule_job"}));
  EXPECT_LT(std::find(names.begin(), names.end(), "web_fetch"), at);
}

TEST_F(MemoryTools, RememberSavesWhereTheKindSays) {
  // Runs of whitespace, line breaks included, shrink to one space. Otherwise the break in
  // "green\ntea" would split the entry into two lines, and `forget` and the search both work by
  // line.
  EXPECT_EQ(run("remember", {{"text", "prefers  green\ntea"}, {"kind", "core"}}).text, "Saved to MEMORY.md.");
  EXPECT_EQ(run("remember", {{"text", "lives in Oslo"}, {"kind", "user"}}).text, "Saved to USER.md.");
  EXPECT_TRUE(read_file(dir / "MEMORY.md").ends_with("\n- prefers green tea\n"));
  EXPECT_TRUE(read_file(dir / "USER.md").ends_with("\n- lives in Oslo\n"));

  // The day and the stamp are the context's local time: 23:59 and 00:01 are two notes.
  ctx.now = local(23, 59);
  EXPECT_EQ(run("remember", {{"text", "late"}}).text, "Saved to today's daily note.");
  // Two minutes after the previous note, but on the next local day, so it must open a new file
  // with its own heading.
  ctx.now = local(0, 1, 1);
  // A kind that is not a string counts as absent and falls back to daily. An unknown string, such
  // as "Core" with its capital, is refused instead.
  EXPECT_EQ(run("remember", {{"text", "early"}, {"kind", 3}}).text, "Saved to today's daily note.");
  EXPECT_EQ(read_file(dir / "memory" / "2025-01-31.md"), "# 2025-01-31\n\n- 23:59 late\n");
  EXPECT_EQ(read_file(dir / "memory" / "2025-02-01.md"), "# 2025-02-01\n\n- 00:01 early\n");

  auto refused = run("remember", {{"text", "x"}, {"kind", "Core"}});
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(refused.text, "Error: unknown kind \"Core\" (daily, core or user)");
  const std::string before = read_file(dir / "MEMORY.md");
  // Text made of blanks alone counts as missing. The file is compared before and after to show
  // that the refusal leaves no empty list item behind.
  EXPECT_EQ(run("remember", {{"text", "   "}, {"kind", "core"}}).text, "Error: `text` is required");
  EXPECT_EQ(read_file(dir / "MEMORY.md"), before);

  // Sets up a write that must fail, to show that the failure reaches the caller as an error answer
  // and is not reported as saved.
  fs::remove(dir / "USER.md");
  fs::create_directories(dir / "USER.md");  // a folder where the file must go
  auto failed = run("remember", {{"text", "lost"}, {"kind", "user"}});
  EXPECT_TRUE(failed.is_error);
  EXPECT_TRUE(failed.text.starts_with("Error: remember failed: ")) << failed.text;
}

TEST_F(MemoryTools, ForgetCountsRemovedLines) {
  write_file(dir / "MEMORY.md", "# Tea\n- green tea at nine\n- Green Tea at four\n- coffee never\n");
  write_file(dir / "USER.md", "# Owner\n- likes green tea\n");
  // The match ignores case and covers both files: two lines from MEMORY.md, "Green Tea" among
  // them, and one from USER.md make 3. The heading "# Tea" stays, as it lacks the whole phrase.
  EXPECT_EQ(run("forget", {{"match", "green tea"}}).text, "Removed 3 line(s).");
  EXPECT_EQ(read_file(dir / "MEMORY.md"), "# Tea\n- coffee never\n");
  EXPECT_EQ(run("forget", {{"match", "green tea"}}).text, "Nothing in MEMORY.md or USER.md matched.");
  EXPECT_EQ(run("forget", {}).text, "Error: `match` is required");

  // Occupies the temporary name beside MEMORY.md with a folder that is not empty, so it can
  // neither be opened as a file nor be cleared by a plain remove. "coffee" still matches a line,
  // which forces the rewrite that fails.
  fs::create_directories(dir / "MEMORY.md.tmp" / "inside");
  auto failed = run("forget", {{"match", "coffee"}});
  EXPECT_TRUE(failed.is_error);
  EXPECT_TRUE(failed.text.starts_with("Error: forget failed: ")) << failed.text;
}

TEST_F(MemoryTools, MemoryGetReadsFilesAndRanges) {
  write_file(dir / "memory" / "2025-01-05.md", "# 2025-01-05\n\n- 09:00 one\n- 10:00 two\n- 11:00 three\n");
  // A date without leading zeros or the ".md" ending finds the same file, and a read without a
  // range keeps the final line break.
  EXPECT_EQ(run("memory_get", {{"file", "memory/2025-1-5"}}).text, read_file(dir / "memory" / "2025-01-05.md"));
  EXPECT_EQ(run("memory_get", {{"file", " memory/2025-01-05.md "}, {"from", 3}, {"to", 4}}).text,
            "- 09:00 one\n- 10:00 two");
  // Beyond 32 bits a line number keeps its low bits: 2^32 + 3 is line 3.
  EXPECT_EQ(run("memory_get", {{"file", "memory/2025-01-05.md"}, {"from", 4294967299ull}, {"to", 3}}).text,
            "- 09:00 one");
  for (Json from : {Json(-2), Json("3"), Json(2.5)})
    EXPECT_EQ(run("memory_get", {{"file", "memory/2025-01-05"}, {"from", from}, {"to", 1}}).text, "# 2025-01-05")
        << from.dump();

  // A day without a note is a plain answer, not an error, and repeats the name as it was typed. A
  // name that could not be a memory file at all is the error case further down.
  auto empty = run("memory_get", {{"file", "memory/2025-1-6"}});
  EXPECT_FALSE(empty.is_error);
  EXPECT_EQ(empty.text, "memory/2025-1-6 is empty: nothing noted yet.");
  // A range that starts past the last line gets the same answer as a missing file, although
  // MEMORY.md itself has text.
  EXPECT_EQ(run("memory_get", {{"file", "MEMORY.md"}, {"from", 99}}).text, "MEMORY.md is empty: nothing noted yet.");
  auto refused = run("memory_get", {{"file", "notes.txt"}});
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(refused.text,
            "Error: \"notes.txt\" is not a memory file (MEMORY.md, USER.md, persona.md or memory/YYYY-MM-DD.md)");
}

TEST_F(MemoryTools, MemorySearchAnswersCompactSortedJson) {
  write_file(dir / "MEMORY.md", "- the kayak is in the shed\n");
  // Comparing the whole text, not parsed fields, fixes the compact form, the sorted keys and the
  // exact digits of the score. `semantic` is false because the context has no embedder.
  auto one = run("memory_search", {{"query", " kayak "}});
  EXPECT_FALSE(one.is_error);
  EXPECT_EQ(one.text,
            R"({"count":1,"hits":[{"file":"MEMORY.md","line":1,"score":0.016393441706895828,"source":"memory",)"
            R"("text":"- the kayak is in the shed"}],"query":"kayak","semantic":false})");
  EXPECT_EQ(run("memory_search", {{"query", "submarine"}}).text,
            R"({"count":0,"hits":[],"query":"submarine","semantic":false})");

  // With 250 matching lines, more than any limit below, each count shows the limit that was
  // applied and not a shortage of matches.
  std::string many;
  for (int i = 0; i < 250; ++i) many += "- kayak trip " + std::to_string(i) + "\n";
  write_file(dir / "MEMORY.md", many);
  struct Case {
    Json limit;
    size_t most;
  } cases[] = {{0, 1}, {1000, 50 /* all the keyword leg gives */}, {-3, 20}, {2.5, 20}, {"7", 20}, {7, 7}};
  // Zero is raised to 1. A negative number, a fraction and the string "7" all fall back to the
  // default of 20, while the number 7 is used as given.
  for (const auto& c : cases) {
    auto got = Json::parse(run("memory_search", {{"query", "kayak"}, {"limit", c.limit}}).text);
    EXPECT_EQ(got["count"], c.most) << c.limit.dump();
    EXPECT_EQ(got["hits"].size(), c.most) << c.limit.dump();
  }
}

TEST_F(MemoryTools, MemorySearchReportsPendingChunksAndItsOwnNote) {
  std::string lines;
  for (int i = 0; i < 100; ++i) lines += "- canoe note " + std::to_string(i) + "\n";
  write_file(dir / "MEMORY.md", lines);
  embed_standin::Script script;
  script.fail_after = 4;  // the refresh's four batches of 16 pass, the query's embedding fails
  embed_standin::EmbedStandin standin(script);
  ctx.embedder = standin_embedder(standin);
  // The failing query embedding must not sink the search: it still answers from keywords, with
  // `semantic` false and the cause in the note.
  auto failed = Json::parse(run("memory_search", {{"query", "canoe"}}).text);
  EXPECT_EQ(failed["semantic"], false);
  // 100 lines plus 1 seeded line make 101 chunks; four batches of 16 embed 64, and 101 - 64 = 37
  // wait. Those 64 are kept even though the search went on to fail its semantic part.
  EXPECT_EQ(failed["pending"], 37) << "100 lines and the seeded line of USER.md, 64 embedded";
  EXPECT_TRUE(failed["note"].get<std::string>().starts_with("semantic search unavailable: embeddings: HTTP 503"))
      << failed["note"];

  standin.set_script({});
  auto semantic = Json::parse(run("memory_search", {{"query", "canoe"}}).text);
  EXPECT_EQ(semantic["semantic"], true);
  EXPECT_FALSE(semantic.contains("pending")) << "the second search embedded the last 37";
  EXPECT_FALSE(semantic.contains("note"));
  standin.clear_requests();
  std::string text = lines;
  // The first 100 lines are unchanged and keep their vectors, so only the 100 added lines need
  // embedding.
  for (int i = 100; i < 200; ++i) text += "- canoe later " + std::to_string(i) + "\n";
  write_file(dir / "MEMORY.md", text);
  auto waiting = Json::parse(run("memory_search", {{"query", "canoe"}}).text);
  EXPECT_EQ(waiting["semantic"], true);
  // 100 new chunks less the 64 one search embeds leaves 36. Had the old lines been embedded again,
  // the number would be 201 - 64 = 137. The search counts as semantic even with chunks waiting, so
  // the note carries the warning.
  EXPECT_EQ(waiting["pending"], 36);
  EXPECT_EQ(waiting["note"], "36 chunk(s) are not yet in the semantic index; search again later for them");
}

TEST_F(MemoryTools, ReadSkillNeedsTheSkillsFolder) {
  ctx.skills_dir = dir / "skills";
  // Asks the registry afresh at each call. The skill written between the two checks must be
  // noticed without building a new registry or context.
  auto offered = [&] {
    std::vector<std::string> names;
    for (const auto& s : registry.schemas_for(ctx, false)) names.push_back(s.name);
    return std::find(names.begin(), names.end(), "read_skill") != names.end();
  };
  EXPECT_FALSE(offered());
  write_file(dir / "skills" / "brew" / "SKILL.md", "---\nname: brew\ndescription: tea\n---\nBoil water first.\n");
  EXPECT_TRUE(offered());
  // The name is trimmed, and the answer is the skill's body without the front matter between the
  // "---" lines.
  EXPECT_EQ(run("read_skill", {{"name", " brew "}}).text, "Boil water first.\n");
  auto missing = run("read_skill", {{"name", "bake"}});
  EXPECT_TRUE(missing.is_error);
  EXPECT_EQ(missing.text, "Error: no skill named \"bake\"");
}

TEST(MemoryToolsInRuns, CompactionFlushSavesThroughRemember) {
  World w;
  // The small context and the 12000-character row added below together make the next question
  // trigger a compaction. Without both, the scripted replies would be used up by the wrong
  // requests.
  w.host->endpoint->context_size = 4096;
  w.registry = std::make_shared<ToolRegistry>(ToolRegistry::builtin());
  w.open();
  ASSERT_TRUE(w.transcript->append(transcript::NewRow::user(std::string(12000, 'q'), "run-old", run::Origin::app())));
  ASSERT_TRUE(w.transcript->append(transcript::NewRow::assistant("noted", {}, "run-old")));
  // Replies are consumed in the order they are pushed. The flush before compacting takes this one
  // with its `remember` call, the summary takes "the gist", and the actual question gets "answer".
  w.client->push(calls({call("r1", "remember", {{"text", "owner keeps bees"}, {"kind", "user"}})}, "OK"));
  w.client->push(text("the gist"));
  w.client->push(text("answer"));
  EXPECT_EQ(w.run("next question").text, "answer");
  // Opening the agent seeded the file with its heading.
  EXPECT_EQ(read_file(w.dir / "USER.md"), "# Owner\n\nWhat the assistant knows about the owner.\n- owner keeps bees\n");
  // One tool call saved one item, and the flush announces it in a single notice; its own text,
  // "OK", is not what the run returns.
  auto notices = w.of_type("notice");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["body"], "Saved 1 item(s) before compacting the conversation.");
}

TEST(MemoryToolsInRuns, AgentProbeCallsOneToolOnAStateFolder) {
  korvelith_testing::TempDir dir;
  const fs::path probe = korvelith_testing::binary_dir() / "tools" / "agent-probe" / "agent-probe";
  const std::string state = (dir / "state").string();
  // The state folder does not exist yet. This first call has to create and seed it, which the read
  // below confirms by finding the seeded text ahead of the new line.
  auto saved = korvelith_testing::run_program(probe, {"--state", state, "--tool", "remember",
                                                      R"({"text":"owner keeps bees","kind":"user"})"});
  EXPECT_EQ(saved.status, 0) << saved.err;
  EXPECT_EQ(saved.out, "Saved to USER.md.\n");
  auto read = korvelith_testing::run_program(probe, {"--state", state, "--tool", "memory_get", R"({"file":"USER.md"})"});
  EXPECT_EQ(read.status, 0) << read.err;
  // The program adds one line break to the tool's text. The file already ends in one, hence the
  // two at the end.
  EXPECT_EQ(read.out, std::string(memory::kSeedUser) + "- owner keeps bees\n\n");

  embed_standin::EmbedStandin standin;
  // The fact was saved by an earlier process, so finding it shows that the state folder alone
  // carries it from one run to the next.
  auto found = korvelith_testing::run_program(probe, {"--state", state, "--embed-url", standin.base(), "--tool",
                                                      "memory_search", R"({"query":"bees"})"});
  EXPECT_EQ(found.status, 0) << found.err;
  auto answer = Json::parse(found.out);
  EXPECT_EQ(answer["semantic"], true);
  EXPECT_EQ(answer["hits"][0]["text"], "- owner keeps bees");

  // A tool's own refusal is printed on standard output with status 1. The locked folder below also
  // gives status 1, but there the tool is not reached, so output stays empty and the message goes
  // to standard error.
  auto refused = korvelith_testing::run_program(probe, {"--state", state, "--tool", "memory_get", R"({"file":"x"})"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.out.starts_with("Error: \"x\" is not a memory file")) << refused.out;

  // A folder an open agent holds is left alone, with the answer opening a second agent gets.
  World w;
  w.open();
  const std::string before = read_file(w.dir / "USER.md");
  auto held = korvelith_testing::run_program(probe, {"--state", w.dir.path().string(), "--tool", "remember",
                                                     R"({"text":"owner keeps goats","kind":"user"})"});
  EXPECT_EQ(held.status, 1);
  EXPECT_EQ(held.out, "");
  EXPECT_EQ(held.err, "agent-probe: the assistant state folder is in use (" + (w.dir / "lock").string() + " is locked)\n");
  EXPECT_EQ(read_file(w.dir / "USER.md"), before);
}

TEST(MemoryToolsInRuns, ARunRemembersThenSearchesWithTheHostsEmbedder) {
  embed_standin::EmbedStandin standin;
  World w;
  host::LlmEndpoint embedding;
  embedding.base_url = standin.base();
  embedding.model = "standin";
  // Set on the host before the agent opens; the agent builds its embedder from this endpoint
  // rather than being given one.
  w.host->embedding = embedding;
  w.registry = std::make_shared<ToolRegistry>(ToolRegistry::builtin());
  w.open();
  ASSERT_TRUE(w.agent->memory().seed().has_value());
  // Three replies drive one run: save, search, answer. The search therefore runs in the same run
  // as the save and has to see a fact written moments earlier.
  w.client->push(calls({call("r1", "remember", {{"text", "the spare key is under the blue pot"}, {"kind", "core"}})}));
  w.client->push(calls({call("s1", "memory_search", {{"query", "spare key"}})}));
  w.client->push(text("It is under the blue pot."));
  EXPECT_EQ(w.run("where is the spare key?").text, "It is under the blue pot.");

  std::optional<Json> answer;
  // Picks the search's answer out of the transcript by its call id, since the `remember` call
  // leaves a tool row of its own.
  for (const auto& row : w.rows())
    if (row.role == oai::Role::Tool && row.tool_call_id == "s1") answer = Json::parse(row.content);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["semantic"], true);
  // The fact just saved, and this very conversation's question from its transcript.
  std::set<std::string> found;
  for (const auto& h : (*answer)["hits"]) found.insert(h["file"].get<std::string>() + ":" + h["text"].get<std::string>());
  EXPECT_TRUE(found.contains("MEMORY.md:- the spare key is under the blue pot")) << answer->dump();
  EXPECT_TRUE(found.contains("sessions/main.jsonl:where is the spare key?")) << answer->dump();

  // A second run gives the agent a chance to build another embedder. The count of "/props"
  // requests, which a probe makes, shows that it kept the first.
  w.client->push(text("again"));
  EXPECT_EQ(w.run("hello").text, "again");
  size_t props = 0;
  for (const auto& r : standin.requests()) props += r.path == "/props";
  EXPECT_EQ(props, 1u) << "one embedder per endpoint, probed once";
}

TEST(AgentEmbedder, OnePerEndpointAndNoneWithoutOne) {
  embed_standin::EmbedStandin standin;
  World w;
  w.open();
  // Each call asks the agent again, so a change to the host's endpoint between two calls takes
  // effect without reopening the agent.
  auto get = [&] { return rt::block_on(w.agent->embedder()); };
  EXPECT_EQ(get(), nullptr) << "the host offers no embedding model";

  // A host whose model failed to load is handled like one that offers none: the caller gets null.
  // The difference is the reason written to standard error.
  w.host->embedding = std::unexpected(std::string("the embedding model failed to load"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(get(), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "[assistant] embedding model unavailable: the embedding model failed to load"),
            std::string::npos);

  host::LlmEndpoint e;
  e.base_url = standin.base();
  e.model = "a";
  w.host->embedding = e;
  auto first = get();
  ASSERT_NE(first, nullptr);
  // The endpoint's key is not part of what identifies an embedder, so changing it returns the same
  // object. Changing the model does count and gives a new one.
  e.key = korvelith_core::SecretString("changed key, same cache key");
  w.host->embedding = e;
  EXPECT_EQ(get(), first);
  e.model = "b";
  w.host->embedding = e;
  auto other = get();
  EXPECT_NE(other, first);
  EXPECT_EQ(other->id(), "b");
  size_t props = 0;
  for (const auto& r : standin.requests()) props += r.path == "/props";
  // Models "a" and "b" were probed once each; a third request would mean that the changed key had
  // caused another probe.
  EXPECT_EQ(props, 2u);
}
