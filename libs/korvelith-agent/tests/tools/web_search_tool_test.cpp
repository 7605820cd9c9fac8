// asio recycles coroutine frames through its own operator new/delete pair, which GCC 12
// cannot match up and reports as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The web_search tool against a SearXNG stand-in on loopback (the one engine whose
// address is the owner's), through the registry and through a run of the turn loop.

#include <gtest/gtest.h>

#include "korvelith_agent/api/approvals.hpp"
#include "korvelith_agent/tools/builtin.hpp"
#include "korvelith_core/runtime.hpp"
#include "search_standin/search_standin.hpp"
#include <korvelith_agent_testing/run_fixture.hpp>

namespace builtin = korvelith_agent::tools::builtin;
namespace rt = korvelith_core::rt;
using korvelith_agent::tools::ToolContext;
using korvelith_agent::tools::ToolRegistry;
using korvelith_core::json::Json;
using korvelith_search::SearchConfig;

namespace {

// Two answers are scripted, told apart by path: "/searx" gives one good result, "/broken" gives
// HTTP 500. The good one carries a tracking parameter in its url and markup in its title, so that
// the tests can see both removed.
search_standin::SearchStandin searxng() {
  return search_standin::SearchStandin({
      {"/searx/search", 200, "application/json",
       R"({"results":[{"url":"https://a.example/x?utm_source=feed","title":"A <b>page</b>","content":"About a","publishedDate":"2025-01-02"}],"answers":["yes"]})"},
      {"/broken/search", 500, "text/plain", "down"},
  });
}

// The other two settings stay empty, so SearXNG is the one engine asked and the failure texts
// below name no other.
SearchConfig searxng_at(std::string url) { return SearchConfig{{}, std::move(url), std::nullopt}; }

// Keeps the order of the schemas, so comparing the result also checks the order in which tools are
// offered.
std::vector<std::string> names_of(const std::vector<korvelith_agent::oai::ToolSchema>& schemas) {
  std::vector<std::string> out;
  for (const auto& s : schemas) out.push_back(s.name);
  return out;
}

}  // namespace

TEST(WebSearchTool, SchemaAndAnswers) {
  const builtin::WebSearch tool;
  const auto schema = tool.schema();
  EXPECT_EQ(schema.name, "web_search");
  EXPECT_EQ(schema.description,
            "Search the web. Returns ranked results (title, url, snippet) merged from several search engines. Use it "
            "for anything current or outside what you know, then web_fetch the most promising urls to read them before "
            "answering \u2014 snippets are often incomplete. Cite the urls you used.");
  // The parameters are compared as dumped text, so a changed word, key or enum value fails here.
  EXPECT_EQ(korvelith_core::json::dump(schema.parameters),
            R"({"additionalProperties":false,"properties":{"query":{"description":"What to search for, as you would type it into a search engine.","type":"string"},"time_range":{"description":"Only results from this recent period. Omit unless recency matters.","enum":["day","week","month","year"],"type":"string"}},"required":["query"],"type":"object"})");
  EXPECT_EQ(tool.tool_class(), korvelith_agent::tools::ToolClass::ReadOnly);
  EXPECT_TRUE(tool.sends_out());

  auto s = searxng();
  const auto registry = ToolRegistry::builtin();
  // A default context has no search settings. The tool is then not offered, and a direct call
  // still answers with an error text.
  ToolContext without;
  EXPECT_FALSE(tool.available(without));
  EXPECT_EQ(rt::block_on(tool.call(without, Json{{"query", "x"}})).text, "Error: web_search is not enabled");
  ToolContext with;
  with.search = searxng_at(s.url("/searx"));
  EXPECT_TRUE(tool.available(with));
  const std::vector<std::string> memory{"remember", "forget", "memory_search", "memory_get"};
  std::vector<std::string> offered{"web_fetch"};
  offered.insert(offered.end(), memory.begin(), memory.end());
  EXPECT_EQ(names_of(registry.schemas_for(without, true)), offered);
  // The new name goes in at index 1, after web_fetch and before the memory tools. With search set,
  // that is the one difference in the list.
  offered.insert(offered.begin() + 1, "web_search");
  EXPECT_EQ(names_of(registry.schemas_for(with, true)), offered);

  // Captures `with` by reference, so the calls made after `with.search` is reassigned further down
  // use the new address.
  auto call = [&](Json args) {
    return rt::block_on(run_fixture::dispatch_by_name(registry, with,
                                                      korvelith_agent::oai::ToolCall{"c", "web_search", std::move(args)}));
  };
  struct Case {
    Json args;
    std::string text;
    // Empty means that the arguments are refused before a request goes out.
    std::optional<std::string> sent;  // the query the stand-in received, when asked
  };
  // How the scripted result must come out: utm_source is gone from the url, the b tags from the
  // title, `content` is now `snippet` and `publishedDate` is `published`. The query is echoed
  // trimmed, "  news  " as "news".
  const std::string view =
      R"({"answers":["yes"],"query":"news","results":[{"published":"2025-01-02","snippet":"About a","title":"A page","url":"https://a.example/x"}]})";
  // A time_range that is a string is trimmed and lower-cased, so "Week" is sent as week. One that
  // is null or a number counts as omitted, but a string that matches no period is refused, the
  // empty one included. Unknown arguments such as `extra` are ignored.
  const Case cases[] = {
      {Json{{"query", "  news  "}}, view, "q=news&format=json"},
      {Json{{"query", "news"}, {"time_range", "Week"}, {"extra", 1}}, view, "q=news&format=json&time_range=week"},
      {Json{{"query", "news"}, {"time_range", " month "}}, view, "q=news&format=json&time_range=month"},
      {Json{{"query", "news"}, {"time_range", nullptr}}, view, "q=news&format=json"},
      {Json{{"query", "news"}, {"time_range", 7}}, view, "q=news&format=json"},
      {Json{{"query", "   "}}, "Error: `query` is required", std::nullopt},
      {Json{{"time_range", "day"}}, "Error: `query` is required", std::nullopt},
      {Json{{"query", "news"}, {"time_range", "fortnight"}},
       R"(Error: web_search: time_range must be day, week, month or year, not "fortnight")", std::nullopt},
      {Json{{"query", "news"}, {"time_range", ""}},
       R"(Error: web_search: time_range must be day, week, month or year, not "")", std::nullopt},
      {Json{{"query", "news"}, {"time_range", "a\"b\\"}},
       R"(Error: web_search: time_range must be day, week, month or year, not "a\"b\\")", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::size_t before = s.requests().size();
    auto result = call(c.args);
    EXPECT_EQ(result.text, c.text) << c.args.dump();
    EXPECT_EQ(result.is_error, c.text.starts_with("Error: ")) << c.args.dump();
    if (c.sent) {
      // Stops the test if the count is wrong, since back() would then show another case's request
      // or none at all.
      ASSERT_EQ(s.requests().size(), before + 1) << c.args.dump();
      EXPECT_EQ(s.requests().back().query, *c.sent);
    } else {
      EXPECT_EQ(s.requests().size(), before) << c.args.dump();
    }
  }

  // Every engine failed: the failures, after an em dash.
  with.search = searxng_at(s.url("/broken"));
  // An HTTP failure of the engine becomes the tool's error text, with the engine's name and the
  // status.
  EXPECT_EQ(call(Json{{"query", "news"}}).text, "Error: web_search: no search engine answered \u2014 searxng: HTTP 500");
  // A scheme other than http or https is reported in the same form as a failed engine.
  with.search = searxng_at("ftp://s.example/");
  EXPECT_EQ(call(Json{{"query", "news"}}).text,
            "Error: web_search: no search engine answered \u2014 searxng: SearXNG URL must be http or https");
}

// The turn loop takes the owner's settings from the host, and only usable ones.
TEST(WebSearchTool, OfferedOnlyForUsableSettings) {
  auto s = searxng();
  struct Case {
    std::optional<SearchConfig> settings;
    bool offered;
  };
  // A blank address counts as no settings: the tool is left out instead of being offered and then
  // failing.
  const Case cases[] = {
      {std::nullopt, false},
      {searxng_at("  "), false},
      {searxng_at(s.url("/searx")), true},
  };
  for (const auto& c : cases) {
    // Each case has its own World, so requests().at(0) is the first request made under that case's
    // settings.
    run_fixture::World w;
    w.registry = std::make_shared<ToolRegistry>(ToolRegistry::builtin());
    w.host->search = c.settings;
    w.open();
    // The scripted replies are used in the order pushed: first the tool call, then the closing
    // text. Where the tool is not offered, the text is the only reply.
    if (c.offered) w.client->push(run_fixture::calls({run_fixture::call("c1", "web_search", {{"query", "news"}})}));
    w.client->push(run_fixture::text("done"));
    auto out = w.run("look it up");
    EXPECT_EQ(out.text, "done");
    const auto offered = names_of(w.client->requests().at(0).tools);
    EXPECT_EQ(std::find(offered.begin(), offered.end(), "web_search") != offered.end(), c.offered);
    if (c.offered) {
      auto rows = w.rows();
      // The third row holds the tool's answer, so there must be at least three before it is
      // indexed.
      ASSERT_GE(rows.size(), 3u);
      EXPECT_TRUE(rows[2].content.starts_with(R"({"answers":["yes"],"query":"news","results":[)")) << rows[2].content;
    }
  }
}

// A run that has read outside content holds its search for the owner; once approved, the
// search runs with the owner's settings.
TEST(WebSearchTool, AHeldSearchRunsWhenApproved) {
  auto s = searxng();
  run_fixture::World w;
  w.registry = std::make_shared<ToolRegistry>(ToolRegistry::builtin());
  w.host->search = searxng_at(s.url("/searx"));
  w.open();
  // This row, a tool result from another run, is the outside content. Without such a row the same
  // call ran at once in the test above.
  ASSERT_TRUE(w.transcript->append(korvelith_agent::transcript::NewRow::tool("old", "mail text", false, "run-old")));
  w.client->push(run_fixture::calls({run_fixture::call("c1", "web_search", {{"query", "news"}})}));
  w.client->push(run_fixture::text("asked"));
  w.run("look it up");
  EXPECT_TRUE(s.requests().empty());
  const auto held = w.agent->approvals().pending();
  ASSERT_EQ(held.size(), 1u);

  // Pushed before the decision, so that a reply is ready for a turn that follows the approval.
  w.client->push(run_fixture::text("found it"));
  auto decided = rt::block_on(korvelith_agent::api::decide(w.agent, held[0].id,
                                                           korvelith_agent::approvals::Outcome::Approved, "owner"));
  ASSERT_TRUE(decided) << decided.error().message;
  EXPECT_EQ((*decided)["result_is_error"], false) << (*decided)["result"];
  EXPECT_TRUE((*decided)["result"].get<std::string>().starts_with(R"({"answers":["yes"],"query":"news")"))
      << (*decided)["result"];
  // Exactly one request in the whole test: the search ran on approval and was not repeated.
  ASSERT_EQ(s.requests().size(), 1u);
  EXPECT_EQ(s.requests().back().query, "q=news&format=json");
  // Waits for the session to stop, so that no turn is still at work when `w` and `s` are
  // destroyed.
  EXPECT_TRUE(run_fixture::eventually([&] { return !w.main_session->running(); }));
}
