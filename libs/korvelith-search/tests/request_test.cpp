/*
 * Checks what is sent to each engine and what becomes of the answer. Most tests send real requests
 * through ask to a SearchStandin, which serves fixed routes and logs what it receives; they then
 * read the method, query, body and headers from the end of that log. Built-in endpoints are only
 * turned into requests and never contacted, and SearXNG addresses are tested as plain strings.
 */
#include "korvelith_search/request.hpp"

#include <gtest/gtest.h>

#include "korvelith_core/runtime.hpp"
#include "search_standin/search_standin.hpp"

using namespace korvelith_search;
using namespace korvelith_search::engine;
namespace url = korvelith_core::url;

namespace {

// The query text holds a space, "&" and "+", so wrong form encoding shows up in each comparison:
// they must arrive as "+", "%26" and "%2B".
Query q(std::optional<std::string> language, std::optional<TimeRange> range = {}) {
  return Query{"rust & c++", std::move(language), range};
}

// The parse result is dereferenced without a check, so path has to make a valid URL together with
// the server's address.
url::Url at(const search_standin::SearchStandin& standin, std::string_view path) { return *url::parse(standin.url(path)); }

// Runs the asynchronous query to its end on the calling thread, so its request is already in the
// log when the test goes on.
std::expected<Page, EngineError> ask(EngineId id, const url::Url& endpoint, const Query& query) {
  return korvelith_core::rt::block_on(engine::query(id, endpoint, query));
}

const char* kDdgPage = R"(<div class="result"><a class="result__a" href="https://a.example/">A</a></div>)";

}  // namespace

TEST(EngineRequests, LanguagesAndFilters) {
  // Bing and Brave are both sent to /search. Its body carries the result container of each, so
  // both readers see a valid empty list and ask succeeds.
  search_standin::SearchStandin standin({
      {"/html/", 200, "text/html", kDdgPage},
      {"/search", 200, "text/html", "<div id=\"b_results\"></div><div id=\"results\"></div>"},
      {"/w/api.php", 200, "application/json", R"({"query":{"search":[]}})"},
      {"/searx/search", 200, "application/json", R"({"results":[]})"},
  });
  struct Case {
    std::optional<std::string> language;
    std::string ddg_body, bing_query, accept_language;
  };
  // DuckDuckGo gets a kl value only when the language names a region, and in reverse order:
  // "en-US" becomes "us-en", while "de" sends none. Bing receives the language as written, even
  // when empty. For Accept-Language, though, an empty language falls back to the same default as
  // an absent one, with a weight of 0.9 instead of 0.5.
  const Case cases[] = {
      {"en-US", "q=rust+%26+c%2B%2B&b=&kl=us-en", "q=rust+%26+c%2B%2B&setlang=en-US", "en-US,en;q=0.5"},
      {std::nullopt, "q=rust+%26+c%2B%2B&b=", "q=rust+%26+c%2B%2B&setlang=en", "en-US,en;q=0.9"},
      {"de", "q=rust+%26+c%2B%2B&b=", "q=rust+%26+c%2B%2B&setlang=de", "de,en;q=0.5"},
      {"", "q=rust+%26+c%2B%2B&b=", "q=rust+%26+c%2B%2B&setlang=", "en-US,en;q=0.9"},
      {"pt_BR", "q=rust+%26+c%2B%2B&b=&kl=br-pt", "q=rust+%26+c%2B%2B&setlang=pt_BR", "pt_BR,en;q=0.5"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(ask(EngineId::duckduckgo, at(standin, "/html/"), q(c.language)));
    ASSERT_TRUE(ask(EngineId::bing, at(standin, "/search"), q(c.language)));
    ASSERT_TRUE(ask(EngineId::brave, at(standin, "/search"), q(c.language)));
    auto log = standin.requests();
    // The log grows over all cases, so the three newest entries belong to this one. The check also
    // keeps the subtractions below from wrapping under zero.
    ASSERT_GE(log.size(), 3u);
    const auto& ddg = log[log.size() - 3];
    const auto& bing = log[log.size() - 2];
    const auto& brave = log[log.size() - 1];
    EXPECT_EQ(ddg.method, "POST");
    EXPECT_EQ(ddg.body, c.ddg_body);
    EXPECT_EQ(ddg.header("Content-Type"), "application/x-www-form-urlencoded");
    // DuckDuckGo learns the language from kl in the body alone, so no language header may be sent.
    EXPECT_EQ(ddg.header("Accept-Language"), std::nullopt);
    EXPECT_EQ(ddg.header("User-Agent"), "Mozilla/5.0");
    EXPECT_EQ(bing.query, c.bing_query);
    EXPECT_EQ(bing.header("Accept-Language"), c.accept_language);
    EXPECT_EQ(brave.query, "q=rust+%26+c%2B%2B&source=web");
    EXPECT_EQ(brave.header("Accept"), "text/html");
  }

  // Filters: a year sends no Bing filters.
  ASSERT_TRUE(ask(EngineId::duckduckgo, at(standin, "/html/"), q("en-GB", TimeRange::year)));
  ASSERT_TRUE(ask(EngineId::bing, at(standin, "/search"), q(std::nullopt, TimeRange::year)));
  ASSERT_TRUE(ask(EngineId::bing, at(standin, "/search"), q(std::nullopt, TimeRange::week)));
  ASSERT_TRUE(ask(EngineId::brave, at(standin, "/search"), q(std::nullopt, TimeRange::year)));
  auto searx = searxng_endpoint(standin.url("/searx"));
  ASSERT_TRUE(searx);
  ASSERT_TRUE(ask(EngineId::searxng, *searx, q("", TimeRange::year)));
  ASSERT_TRUE(ask(EngineId::wikipedia, at(standin, "/w/api.php"), q("de")));
  auto log = standin.requests();
  // The six requests above sit at n - 6 to n - 1 in the order they were made. Adding or moving one
  // means shifting these indexes.
  const auto n = log.size();
  EXPECT_EQ(log[n - 6].body, "q=rust+%26+c%2B%2B&b=&df=y&kl=gb-en");
  EXPECT_EQ(log[n - 5].query, "q=rust+%26+c%2B%2B&setlang=en");
  // Decoded, the filter value is ex1:"ez2", which stands for a week.
  EXPECT_EQ(log[n - 4].query, "q=rust+%26+c%2B%2B&setlang=en&filters=ex1%3A%22ez2%22");
  EXPECT_EQ(log[n - 3].query, "q=rust+%26+c%2B%2B&source=web&tf=py");
  EXPECT_EQ(log[n - 2].path, "/searx/search");
  // An empty language is still sent as "language=" because the query does hold one.
  EXPECT_EQ(log[n - 2].query, "q=rust+%26+c%2B%2B&format=json&time_range=year&language=");
  EXPECT_EQ(log[n - 2].header("User-Agent"), std::string(kBotAgent));
  EXPECT_NE(log[n - 2].header("Accept"), "text/html");  // only the client library's default
  // Only the English Wikipedia's host switches language: the stand-in's stays.
  EXPECT_EQ(log[n - 1].query,
            "action=query&list=search&srsearch=rust+%26+c%2B%2B&srprop=snippet%7Ctimestamp&srlimit=5&format=json&utf8=1");
}

TEST(EngineRequests, BuiltInEndpointsAreOnlyBuilt) {
  auto de = request(EngineId::wikipedia, builtin_endpoint(EngineId::wikipedia), q("de"));
  EXPECT_TRUE(de.url.starts_with("https://de.wikipedia.org/w/api.php?action=query&")) << de.url;
  // The host follows the same language rule as the Wikipedia reader, so unusable codes go to the
  // English host and "deu-DE" to deu.
  for (const char* lang : {"german", "e1", "EN"})
    EXPECT_TRUE(request(EngineId::wikipedia, builtin_endpoint(EngineId::wikipedia), q(lang)).url.starts_with(
        "https://en.wikipedia.org/w/api.php?"))
        << lang;
  EXPECT_TRUE(request(EngineId::wikipedia, builtin_endpoint(EngineId::wikipedia), q("deu-DE")).url.starts_with(
      "https://deu.wikipedia.org/"));
  auto ddg = request(EngineId::duckduckgo, builtin_endpoint(EngineId::duckduckgo), q(std::nullopt));
  EXPECT_EQ(ddg.method, "POST");
  EXPECT_EQ(ddg.url, "https://html.duckduckgo.com/html/");
  EXPECT_EQ(CLIENT.max_redirects, 3);
  EXPECT_TRUE(CLIENT.follow_redirects);
  EXPECT_EQ(CLIENT.connect_timeout, std::chrono::seconds(4));
}

TEST(EngineRequests, SearxngAddresses) {
  // The trailing slash is needed because resolving a relative path replaces whatever follows the
  // last slash: "search" against /searx would lose the directory, while against /searx/ it gives
  // /searx/search.
  EXPECT_EQ(searxng_endpoint("https://s.example/searx")->href(), "https://s.example/searx/");
  EXPECT_EQ(searxng_endpoint("  https://s.example/sub/ ")->href(), "https://s.example/sub/");
  // A user name alone or a password alone is enough for a refusal, and the message does not repeat
  // the address.
  EXPECT_EQ(searxng_endpoint("https://u@s.example/").error().text(), "SearXNG URL must not carry credentials");
  EXPECT_EQ(searxng_endpoint("https://:p@s.example/").error().text(), "SearXNG URL must not carry credentials");
  EXPECT_EQ(searxng_endpoint("ftp://s.example/").error().text(), "SearXNG URL must be http or https");
  // An absent address and a blank one end in the same error, since spaces are trimmed before
  // parsing.
  EXPECT_EQ(searxng_endpoint(std::nullopt).error().text(), "invalid SearXNG URL \"\": relative URL without a base");
  EXPECT_EQ(searxng_endpoint("  ").error().text(), "invalid SearXNG URL \"\": relative URL without a base");
}

TEST(EngineRequests, AnswersAreCutDecodedAndRefusalsRead) {
  std::string result = R"(<div class="result"><a class="result__a" href="https://a.example/">A</a></div>)";
  // The last value of /big/ repeats the body: 3 MiB / 78 bytes + 1 gives 40,330 copies, well past
  // the answer limit.
  search_standin::SearchStandin standin({
      {"/big/", 200, "text/html", result, (3u << 20) / result.size() + 1},
      {"/bad/", 200, "text/html", "<div class=\"result\"><a class=\"result__a\" href=\"https://a.example/\">A\xFF\xFE</a></div>"},
      {"/limited/", 429, "text/html", "<script src=anomaly.js></script>"},
      {"/forbidden/", 403, "text/html", "no"},
      {"/w/api.php", 200, "application/json", R"({"error":{"code":"x"},"query":{"search":[]}})"},
  });
  auto big = ask(EngineId::duckduckgo, at(standin, "/big/"), q(std::nullopt));
  ASSERT_TRUE(big) << big.error().text();
  // Only rows that fit whole before the cut are counted. With a 2 MiB limit that is 2097152 / 78 =
  // 26886, and the 44 bytes left over do not make a hit.
  EXPECT_EQ(big->hits.size(), kMaxAnswerBytes / result.size());
  auto bad = ask(EngineId::duckduckgo, at(standin, "/bad/"), q(std::nullopt));
  ASSERT_TRUE(bad);
  // Each invalid byte is replaced by its own U+FFFD, whose UTF-8 form is EF BF BD, so FF FE gives
  // two of them and the answer is still read.
  EXPECT_EQ(bad->hits.at(0).title, "A\xEF\xBF\xBD\xEF\xBF\xBD");
  // The status decides here as well, although the body carries the bot-check script.
  EXPECT_EQ(ask(EngineId::duckduckgo, at(standin, "/limited/"), q(std::nullopt)).error(), EngineError::rate_limited());
  EXPECT_EQ(ask(EngineId::brave, at(standin, "/forbidden/"), q(std::nullopt)).error().text(), "HTTP 403");
  EXPECT_EQ(ask(EngineId::wikipedia, at(standin, "/w/api.php"), q(std::nullopt)).error().text(),
            R"(unexpected response: API error: {"code":"x"})");

  // A refused connection names no address and no query.
  auto refused = ask(EngineId::bing, *url::parse("http://127.0.0.1:9/search"), Query{"secret words", {}, {}});
  // This relies on nothing listening on port 9 of the loopback address.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, EngineError::Kind::Request);
  EXPECT_EQ(refused.error().text().find("secret"), std::string::npos) << refused.error().text();
  EXPECT_EQ(refused.error().text().find("/search"), std::string::npos) << refused.error().text();
}
