/*
 * Follows a search from its configuration to its final views. SearchConfig decides which engines
 * take part, run_plan asks them together while consulting and updating a health book, and assemble
 * merges the outcomes into one ranked SearchResult; run joins these steps. A SearchStandin plays
 * all engines, with fixed good and bad answers, so the reports can be compared as exact JSON text.
 * The book and the request log carry over between calls within a test, which makes the order of
 * those calls matter.
 */
#include "korvelith_search/search.hpp"
#include "korvelith_search/request.hpp"

#include <gtest/gtest.h>

#include "korvelith_core/runtime.hpp"
#include "search_standin/search_standin.hpp"

using namespace korvelith_search;
using engine::EngineError;
using engine::EngineId;
using health::Clock;
namespace json = korvelith_core::json;
namespace rt = korvelith_core::rt;
using namespace std::chrono_literals;

namespace {

// Longer than the 400 characters at which a snippet is cut.
const std::string kLong(450, 'x');

// Only the Bing route is delayed by slow, so a test can make that engine miss its time limit while
// the others answer at once.
search_standin::SearchStandin standin(std::chrono::milliseconds slow) {
  return search_standin::SearchStandin({
      {"/html/", 200, "text/html", "<html><div id=anomaly-modal>are you a robot?</div></html>"},
      {"/brave", 429, "text/html", "slow down"},
      {"/bing", 200, "text/html", "<div id=\"b_results\"></div>", 1, slow},
      {"/w/api.php", 200, "application/json",
       R"({"query":{"search":[{"title":"Rust","snippet":"A <b>language</b>","timestamp":"2024-01-02T00:00:00Z"},{"title":"Iron"}]}})"},
      {"/searx/search", 200, "application/json",
       R"({"results":[{"url":"https://www.rust-lang.org/","title":"Rust","content":")" + kLong +
           R"j("},{"url":"https://en.wikipedia.org/wiki/Rust#History","title":"Rust (wiki)","content":"short"}],"answers":["A","A","B","A"]})j"},
  });
}

// Reports come back in plan order, so the tests index outcomes by position: 0 is DuckDuckGo and 1
// is Brave.
std::vector<PlanEntry> plan_for(const search_standin::SearchStandin& s) {
  auto at = [&](std::string_view path) { return Endpoint(*korvelith_core::url::parse(s.url(path))); };
  return {{EngineId::duckduckgo, at("/html/")},
          {EngineId::brave, at("/brave")},
          {EngineId::bing, at("/bing")},
          {EngineId::wikipedia, at("/w/api.php")},
          {EngineId::searxng, *engine::searxng_endpoint(s.url("/searx"))}};
}

// The book is passed by reference and keeps what this run records, so a later call with the same
// book sees its suspensions. block_on returns only once the run is over.
std::vector<Asked> ask(std::vector<PlanEntry> plan, health::Health& book, std::chrono::milliseconds timeout,
                       bool probe) {
  return rt::block_on(run_plan(std::move(plan), Query{"rust", {}, {}}, book, timeout, probe));
}

// Counts over the whole life of the server, so the numbers expected after a second or third run
// are totals.
std::size_t asked_at(const search_standin::SearchStandin& s, std::string_view path) {
  std::size_t n = 0;
  for (const auto& r : s.requests()) n += r.path == path;
  return n;
}

std::expected<SearchConfig, std::string> read_config(const json::Json& value) {
  auto read = korvelith_core::decode::from_value<SearchConfig>(value);
  if (!read) return std::unexpected(read.error().text());
  return std::move(*read);
}

// The ordered JSON type keeps members in the order they were written, which is what makes
// comparing the dump as text reliable.
std::string reports(const SearchResult& r) {
  json::OrderedJson j = json::OrderedJson::array();
  for (const auto& e : r.engines) j.push_back(e);
  return j.dump();
}

}  // namespace

TEST(SearchConfig, ReadAsTheOwnerWritesIt) {
  auto empty = read_config(json::Json::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->active(), default_engines());
  EXPECT_EQ(empty->limit(), 8u);
  EXPECT_TRUE(empty->is_usable());

  struct Case {
    const char* json;
    std::vector<EngineId> active;
    std::uint64_t limit;
  };
  // Engines come out without duplicates and in a fixed order, whatever order was written, and
  // unknown members are ignored. max_results is held between 1 and 20, so 0 gives 1 and 50 gives
  // 20, while null gives the default of 8. A blank SearXNG address counts as none.
  const Case cases[] = {
      {R"({"engines":["bing","duckduckgo","bing"],"other":1})", {EngineId::duckduckgo, EngineId::bing}, 8},
      {R"({"engines":[],"searxng_url":" https://s.example/ "})", {EngineId::searxng}, 8},
      {R"({"engines":["searxng"]})", {}, 8},  // the address alone turns SearXNG on
      {R"({"engines":[],"searxng_url":"  "})", {}, 8},
      {R"({"engines":["wikipedia"],"searxng_url":null,"max_results":0})", {EngineId::wikipedia}, 1},
      {R"({"max_results":50})", default_engines(), 20},
      {R"({"max_results":null})", default_engines(), 8},
  };
  for (const auto& c : cases) {
    auto config = read_config(json::Json::parse(c.json));
    ASSERT_TRUE(config) << c.json << ": " << config.error();
    EXPECT_EQ(config->active(), c.active) << c.json;
    EXPECT_EQ(config->is_usable(), !c.active.empty()) << c.json;
    EXPECT_EQ(config->limit(), c.limit) << c.json;
  }
  // A null is refused for engines although the other two settings accept it. One unknown engine
  // name fails the whole configuration instead of being skipped.
  for (const char* bad : {R"({"engines":["google"]})", R"({"engines":null})", R"({"engines":"bing"})",
                          R"({"max_results":-1})", R"({"max_results":1.5})", R"({"searxng_url":5})", "\"bing\""}) {
    auto config = read_config(json::Json::parse(bad));
    EXPECT_FALSE(config) << bad;
  }
  EXPECT_NE(read_config(json::Json::parse(R"({"engines":["google"]})")).error().find("unknown variant `google`"),
            std::string::npos);
}

// One slow, one blocked and one rate-limited engine beside two that answer; then the
// book holds the two back, and a probe asks them anyway.
TEST(SearchRun, EnginesAreAskedTogetherAndTheBookRemembers) {
  // The 3 s delay exceeds the 1 s limit used below, so Bing times out in real time. Suspensions
  // are measured by the separate now variable, which moves only when the test changes it.
  auto s = standin(3s);
  Clock::time_point now = Clock::time_point{} + 1000h;
  health::Health book([&] { return now; });

  auto first = assemble("rust", 8, ask(plan_for(s), book, 1s, false));
  // A block and a rate limit carry suspended_secs, but a timeout does not, since it leads to no
  // suspension.
  EXPECT_EQ(reports(first),
            R"j([{"engine":"duckduckgo","ok":false,"count":0,"error":"blocked (bot check)","suspended_secs":3600},)j"
            R"({"engine":"brave","ok":false,"count":0,"error":"rate limited","suspended_secs":300},)"
            R"({"engine":"bing","ok":false,"count":0,"error":"timed out"},)"
            R"({"engine":"wikipedia","ok":true,"count":2},{"engine":"searxng","ok":true,"count":2}])");
  // The server sends A, A, B, A, and only the neighbouring repeat is removed.
  EXPECT_EQ(first.answers, (std::vector<std::string>{"A", "B", "A"}));
  // Two engines gave two hits each, but four become three: the SearXNG address ending in #History
  // is the same page as Wikipedia's once the fragment is dropped, and both engines are credited
  // for it.
  ASSERT_EQ(first.results.size(), 3u);
  // The Wikipedia page listed by both engines ranks first; the long snippet is cut.
  EXPECT_EQ(first.results[0].url, "https://en.wikipedia.org/wiki/Rust");
  EXPECT_EQ(first.results[0].engines, (std::vector<EngineId>{EngineId::wikipedia, EngineId::searxng}));
  EXPECT_EQ(first.results[1].url, "https://www.rust-lang.org/");
  EXPECT_EQ(first.results[1].snippet, std::string(400, 'x') + "\u2026");
  EXPECT_EQ(first.failure_summary(), "duckduckgo: blocked (bot check); brave: rate limited; bing: timed out");
  // Two engines answered, so the three failures do not make the search a failure.
  EXPECT_FALSE(first.all_failed());

  // Without a probe the suspended engines are not asked; 0.4 s later 3599.6 s are left.
  now += 400ms;
  auto second = ask(plan_for(s), book, 1s, false);
  EXPECT_EQ(asked_at(s, "/html/"), 1u);
  EXPECT_EQ(asked_at(s, "/brave"), 1u);
  EXPECT_EQ(second[0].outcome.error(), EngineError::suspended());
  // The remaining time is rounded down to whole seconds: 3599.6 becomes 3599, and 299.6 becomes
  // 299.
  EXPECT_EQ(second[0].suspended_secs, 3599u);
  EXPECT_EQ(second[1].suspended_secs, 299u);
  EXPECT_EQ(assemble("rust", 8, std::move(second)).engines[0].error, "suspended after being blocked or rate limited");
  EXPECT_EQ(book.suspended(EngineId::duckduckgo), Clock::duration(3'599'600ms)) << "a skipped engine is not recorded";

  // A probe asks them: the block strikes again and doubles.
  auto probed = ask(plan_for(s), book, 1s, true);
  EXPECT_EQ(asked_at(s, "/html/"), 2u);
  EXPECT_EQ(asked_at(s, "/brave"), 2u);
  // The second strike doubles the first suspension, from 3600 to 7200 s and from 300 to 600 s,
  // although the earlier ones had not yet run out.
  EXPECT_EQ(probed[0].suspended_secs, 7200u);
  EXPECT_EQ(probed[1].suspended_secs, 600u);
}

TEST(SearchRun, AnEngineSlowerThanSixSecondsTimesOut) {
  auto s = standin(7s);
  health::Health book;
  std::vector<PlanEntry> plan{{EngineId::bing, Endpoint(*korvelith_core::url::parse(s.url("/bing")))}};
  // The limit is kEngineTimeout and the server answers after 7 s, so this test really waits for
  // the limit to pass.
  auto asked = ask(std::move(plan), book, kEngineTimeout, false);
  auto result = assemble("rust", 8, std::move(asked));
  EXPECT_EQ(reports(result), R"([{"engine":"bing","ok":false,"count":0,"error":"timed out"}])");
  EXPECT_TRUE(result.all_failed());
  // A timeout leaves no mark in the book, so the engine can be asked again at once.
  EXPECT_EQ(book.suspended(EngineId::bing), std::nullopt);
}

// run itself, on the one engine whose address is the owner's: SearXNG.
TEST(SearchRun, RunTrimsTheQueryAndGivesBothViews) {
  auto s = standin(0ms);
  health::Health book;
  // With no engine listed, the address alone brings SearXNG into the plan.
  SearchConfig config{{}, s.url("/searx"), std::nullopt};
  auto result = rt::block_on(run(config, Query{"  cheap flights \n", {}, TimeRange::week}, book, false));
  EXPECT_EQ(result.query, "cheap flights");
  // The query is trimmed before it is sent as well as in the result. No language parameter
  // appears, because this query has none.
  EXPECT_EQ(s.requests().back().query, "q=cheap+flights&format=json&time_range=week");
  json::OrderedJson full = result;
  // The full view keeps its members in written order, with the query first, whereas the model view
  // below comes out sorted by name.
  EXPECT_EQ(full.dump().substr(0, 40), R"({"query":"cheap flights","results":[{"ti)");
  EXPECT_EQ(json::dump(full["answers"]), R"(["A","B","A"])");
  EXPECT_EQ(json::dump(full["engines"]), R"([{"engine":"searxng","ok":true,"count":2}])");
  // The model view leaves out the engine reports and gives only title, address and snippet for
  // each result. Failures would appear under "unavailable", which is absent here because the one
  // engine answered.
  EXPECT_EQ(json::dump(result.model_view()),
            R"({"answers":["A","B","A"],"query":"cheap flights","results":[{"snippet":")" + std::string(400, 'x') + "\u2026" +
                R"j(","title":"Rust","url":"https://www.rust-lang.org/"},{"snippet":"short","title":"Rust (wiki)","url":"https://en.wikipedia.org/wiki/Rust"}]})j");

  // A bad address fails only its engine; no engine at all is not a failure.
  auto bad = rt::block_on(run(SearchConfig{{}, "ftp://s.example/", std::nullopt}, Query{"x", {}, {}}, book, false));
  // The refused address becomes this engine's outcome rather than an error of run itself, so the
  // result is still complete and can be reported.
  EXPECT_EQ(reports(bad), R"([{"engine":"searxng","ok":false,"count":0,"error":"SearXNG URL must be http or https"}])");
  EXPECT_TRUE(bad.all_failed());
  EXPECT_EQ(bad.failure_summary(), "searxng: SearXNG URL must be http or https");
  EXPECT_EQ(json::dump(bad.model_view()),
            R"({"query":"x","results":[],"unavailable":["searxng: SearXNG URL must be http or https"]})");
  auto none = rt::block_on(run(SearchConfig{{}, "  ", std::nullopt}, Query{"x", {}, {}}, book, false));
  EXPECT_TRUE(none.engines.empty());
  // With no engines there is nothing that failed, so all_failed has to be false for an empty list
  // and not merely check that no engine succeeded.
  EXPECT_FALSE(none.all_failed());
  json::OrderedJson nothing = none;
  // Empty results and engines are still written, but empty answers are left out.
  EXPECT_EQ(nothing.dump(), R"({"query":"x","results":[],"engines":[]})");
}
