/*
 * Feeds canned HTML and JSON answers, each with an HTTP status, straight to the engine parsers and
 * compares what comes back, so no network is involved. The reader tests mostly follow one pattern:
 * a page mixing entries to keep with entries to drop, then answers that are blocked, empty or
 * unrecognised. A parser returns either its hits or an EngineError, and the tests pin the exact
 * error because callers tell a block from a plain failure by it. The comparison and printing
 * functions at the top serve all the tests, which otherwise share no state and can run in any
 * order.
 */
#include "korvelith_search/engines.hpp"

#include <gtest/gtest.h>

#include "korvelith_core/html.hpp"

using namespace korvelith_search;
using namespace korvelith_search::engines;
using engine::EngineError;
using engine::EngineId;

namespace korvelith_search {
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RawHit. An absent date prints as "-" and an empty one as nothing, which keeps the two apart in a
// failure message.
void PrintTo(const RawHit& hit, std::ostream* os) {
  *os << "{" << hit.title << " | " << hit.url << " | " << hit.snippet << " | " << hit.published.value_or("-") << "}";
}
// The vector comparisons in the tests reach this operator through the namespace of RawHit. Dates
// are compared as optionals, so an absent date is not equal to an empty string; the Bing test
// depends on that difference.
bool operator==(const RawHit& a, const RawHit& b) {
  return a.title == b.title && a.url == b.url && a.snippet == b.snippet && a.published == b.published;
}
namespace engine {
void PrintTo(const EngineError& e, std::ostream* os) { *os << e.text(); }
}  // namespace engine
}  // namespace korvelith_search

namespace {

// Leaving out the date means that the hit has none, which is not the same as passing "".
RawHit hit(std::string title, std::string url, std::string snippet = "", std::optional<std::string> date = {}) {
  return RawHit{std::move(title), std::move(url), std::move(snippet), std::move(date)};
}

std::string page(std::string_view body) { return "<html><body>" + std::string(body) + "</body></html>"; }

}  // namespace

TEST(Readers, EverySelectorParses) {
  // EXPECT rather than ASSERT lets the loop go on after a bad selector, and the streamed text
  // names each one that fails.
  for (auto text : selector_texts()) EXPECT_TRUE(korvelith_core::html::Selector::parse(text)) << text;
}

TEST(Readers, DuckDuckGo) {
  // Only two of these eight entries survive. The ad is dropped, but "result--adx" is kept, so the
  // ad class must match as a whole class name and not as a prefix. A redirect link counts only
  // with the /l/ path and a uddg target. Relative and ftp links go, and so does the entry with an
  // empty title.
  const std::string results = page(R"(
    <div class="result"><a class="result__a" href="//duckduckgo.com/l/?uddg=https%3A%2F%2Fa.example%2Fx%3Fq%3D1&rut=z">A &amp; B</a>
      <a class="result__snippet">first <b>snippet</b></a></div>
    <div class="result result--ad"><a class="result__a" href="https://ad.example/">Ad</a></div>
    <div class="result result--adx"><a class="result__a" href="https://b.example/">  B  </a></div>
    <div class="result"><a class="result__a" href="//duckduckgo.com/l/?rut=z">No target</a></div>
    <div class="result"><a class="result__a" href="https://duckduckgo.com/y.js?uddg=https%3A%2F%2Fc.example">Other path</a></div>
    <div class="result"><a class="result__a" href="/relative">Relative</a></div>
    <div class="result"><a class="result__a" href="ftp://f.example/">Ftp</a></div>
    <div class="result"><a class="result__a" href="https://e.example/"></a></div>)");
  auto hits = duckduckgo::parse(200, results);
  ASSERT_TRUE(hits) << hits.error().text();
  EXPECT_EQ(*hits, (std::vector<RawHit>{hit("A & B", "https://a.example/x?q=1", "first snippet"), hit("B", "https://b.example/")}));

  // The bot-check marker wins even though the page still holds the two good results from above.
  EXPECT_EQ(duckduckgo::parse(200, results + "<script src=/anomaly.js>").error(), EngineError::blocked("bot check"));
  EXPECT_EQ(duckduckgo::parse(403, "<p>no</p>").error(), EngineError::http_status(403));
  // An explicit no-results element is a successful answer with zero hits. Without it, a page
  // lacking results is an error, as the next check shows, so a changed page layout does not pass
  // for an empty search.
  EXPECT_EQ(duckduckgo::parse(200, page("<div class=no-results>None</div>")).value().size(), 0u);
  EXPECT_EQ(duckduckgo::parse(200, page("<p>what</p>")).error().text(), "unexpected response: no result list on the page");
}

TEST(Readers, Brave) {
  // In the first entry "/local" and "ht" are passed over until an absolute link is found; "ht" is
  // also shorter than any scheme that could be tested for. The title attribute is preferred to the
  // visible text "Short", with its runs of spaces collapsed. An entry with only a relative link is
  // dropped, as is one whose data-type is not "web".
  const std::string results = page(R"(<div id="results">
    <div class="snippet" data-type="web"><a href="/local">x</a><a href="ht">y</a><a href="https://a.example/">
      <span class="title" title=" Full   title ">Short</span></a>
      <div class="snippet-description"><span class="t-secondary">May 1, 2024 - </span>The text.</div></div>
    <div class="snippet" data-type="web"><a href="https://b.example/"><span class="title">B title</span></a>
      <div class="generic-snippet"><div class="content"><span class="t-secondary">- -</span> after dashes</div></div></div>
    <div class="snippet" data-type="web"><a href="https://c.example/"><span class="title">C</span></a>
      <div class="snippet-description">Lead <span class="t-secondary">3 days ago</span></div></div>
    <div class="snippet" data-type="web"><a href="/only/relative"><span class="title">R</span></a></div>
    <div class="snippet" data-type="news"><a href="https://n.example/"><span class="title">News</span></a></div>
    </div>)");
  auto hits = brave::parse(200, results);
  ASSERT_TRUE(hits) << hits.error().text();
  // A t-secondary span at the start of the description becomes the date, without its trailing
  // dash. When only dashes are in it, as in the second entry, there is no date and the span still
  // leaves the snippet. In the third entry the span follows other text, so it stays in the
  // snippet.
  EXPECT_EQ(*hits, (std::vector<RawHit>{hit("Full title", "https://a.example/", "The text.", "May 1, 2024"),
                                        hit("B title", "https://b.example/", "after dashes"),
                                        hit("C", "https://c.example/", "Lead 3 days ago")}));
  // The mixed-main container alone is enough to recognise a result page, so this is an empty
  // success. The two checks below have no container and differ only in the captcha wording.
  EXPECT_TRUE(brave::parse(200, page("<div id=\"mixed-main\"></div>")).value().empty());
  EXPECT_EQ(brave::parse(200, page("Solve the CAPTCHA")).error(), EngineError::blocked("captcha"));
  EXPECT_EQ(brave::parse(200, page("nothing")).error(), EngineError::unexpected("no result list on the page"));
}

TEST(Readers, Bing) {
  // "a1" + URL-safe base64 of https://a.example/p?x=1 ("aHR0cHM6Ly9hLmV4YW1wbGUvcD94PTE"), a
  // padded one, one of ftp://f.example/ and one of the bytes FF FE.
  const std::string results = page(R"(<ol id="b_results">
    <li class="b_algo"><h2><a href="https://www.bing.com/ck/a?!&&p=1&u=a1aHR0cHM6Ly9hLmV4YW1wbGUvcD94PTE&ntb=1">A</a></h2>
      <div class="b_caption"><p><span class="news_dt">2 days ago</span>&nbsp;&middot;&nbsp;Snippet A</p></div></li>
    <li class="b_algo"><h2><a href="https://www.bing.com/ck/a?u=a1aHR0cHM6Ly9hLmV4YW1wbGUvcD94PTE=">Padded</a></h2>
      <p class="b_lineclamp2"><span class="news_dt"></span> - text</p></li>
    <li class="b_algo"><h2><a href="https://www.bing.com/ck/a?u=a1ZnRwOi8vZi5leGFtcGxlLw">Ftp</a></h2></li>
    <li class="b_algo"><h2><a href="https://www.bing.com/ck/a?u=a1__4">Bad bytes</a></h2></li>
    <li class="b_algo"><h2><a href="https://www.bing.com/ck/a?u=b1aHR0cHM6Ly9hLmV4YW1wbGUvcD94PTE">Prefix</a></h2></li>
    <li class="b_algo"><h2><a href="https://d.example/direct">D</a></h2><div class="b_caption"><p>plain</p></div></li>
    <li class="b_algo"><h2><a href="mailto:x@y">Mail</a></h2></li>
    </ol>)");
  auto hits = bing::parse(200, results);
  ASSERT_TRUE(hits) << hits.error().text();
  // Three of seven entries remain. A redirect link is used only if its u value starts with "a1"
  // and decodes to an http or https address, with or without base64 padding; direct links must be
  // http or https too. The separator after the date is removed from the snippet. An empty news_dt
  // span gives a date that is present but empty, while "D" has no span and so no date.
  EXPECT_EQ(*hits, (std::vector<RawHit>{hit("A", "https://a.example/p?x=1", "Snippet A", "2 days ago"),
                                        hit("Padded", "https://a.example/p?x=1", "text", ""),
                                        hit("D", "https://d.example/direct", "plain")}));
  // An empty result list is a valid answer, unlike a page that asks for a challenge.
  EXPECT_TRUE(bing::parse(200, page("<ol id=\"b_results\"></ol>")).value().empty());
  EXPECT_EQ(bing::parse(200, page("One last step: Challenge")).error(), EngineError::blocked("captcha"));
  EXPECT_EQ(bing::parse(500, "x").error().text(), "HTTP 500");
}

TEST(Readers, Wikipedia) {
  // Spaces become underscores and parentheses stay as they are.
  EXPECT_EQ(wikipedia::article_url("en", "Rust (programming language)"),
            "https://en.wikipedia.org/wiki/Rust_(programming_language)");
  // The characters /, ?, # and % must be escaped, or the title would be split into path segments,
  // a query or a fragment, or be read as an escape sequence.
  EXPECT_EQ(wikipedia::article_url("de", "AC/DC?#50%"), "https://de.wikipedia.org/wiki/AC%2FDC%3F%2350%25");
  const std::pair<std::optional<std::string>, std::string> langs[] = {
      {std::nullopt, "en"}, {"en-US", "en"}, {"de", "de"}, {"", "en"}, {"deu-DE", "deu"},
      {"german", "en"},     {"e1", "en"},    {"EN", "en"}, {"pt_BR", "pt"}};
  // The part before "-" or "_" is used if it is two or three lower-case letters: "deu-DE" gives
  // "deu" and "pt_BR" gives "pt". "german" is too long, "e1" has a digit and "EN" is upper case,
  // so they fall back to "en", as do an empty and an absent language.
  for (const auto& [language, code] : langs) EXPECT_EQ(wikipedia::lang(Query{"q", language, {}}), code) << language.value_or("(none)");

  auto hits = wikipedia::parse(
      200, R"({"query":{"search":[{"title":"Rust","snippet":"<span class=\"searchmatch\">Rust</span> &amp; more"},{"title":"Iron"}]}})",
      "en");
  ASSERT_TRUE(hits);
  EXPECT_EQ(*hits, (std::vector<RawHit>{hit("Rust", "https://en.wikipedia.org/wiki/Rust", "Rust & more"),
                                        hit("Iron", "https://en.wikipedia.org/wiki/Iron")}));
  // The API error arrives with status 200 and beside a valid, empty search list, so the error
  // member has to be looked at before the hits.
  EXPECT_EQ(wikipedia::parse(200, R"({"error":{"code":"x"},"query":{"search":[]}})", "en").error().text(),
            R"(unexpected response: API error: {"code":"x"})");
  // A null error counts as none, and a missing query object as zero hits. An entry without a
  // title, however, fails the whole answer, under the same "not JSON" prefix as real HTML.
  EXPECT_TRUE(wikipedia::parse(200, R"({"error":null})", "en").value().empty());
  EXPECT_TRUE(wikipedia::parse(200, R"({"query":{"search":[{"snippet":"x"}]}})", "en").error().text().starts_with(
      "unexpected response: not JSON: "));
  EXPECT_TRUE(wikipedia::parse(200, "<html>", "en").error().text().starts_with("unexpected response: not JSON: "));
}

TEST(Readers, SearxngAndDispatch) {
  auto result = searxng::parse(200, R"({"results":[
      {"url":"https://a.example/","title":"<b>A</b>","content":"c &amp; d","publishedDate":"2024-05-01"},
      {"url":"/relative","title":"R"},{"url":"ftp://f.example/","title":"F"},
      {"url":"http://b.example/","title":"","publishedDate":""}],
    "answers":["<i>42</i>",{"answer":"forty-two"},7,"",{"answer":3}]})");
  ASSERT_TRUE(result);
  // Unlike in the DuckDuckGo reader, an empty title does not drop the hit. An empty publishedDate
  // turns into no date at all.
  EXPECT_EQ(result->hits, (std::vector<RawHit>{hit("A", "https://a.example/", "c & d", "2024-05-01"), hit("", "http://b.example/")}));
  // An answer may be a string or an object with a string in "answer". The number, the empty string
  // and the object holding 3 are skipped without failing the rest.
  EXPECT_EQ(result->answers, (std::vector<std::string>{"42", "forty-two"}));
  // Here a 403 is turned into advice about the instance's settings, where DuckDuckGo reports the
  // bare status.
  EXPECT_EQ(searxng::parse(403, "").error().text(),
            "SearXNG refused format=json \u2014 add `json` to `search.formats` in its settings.yml");
  EXPECT_EQ(searxng::parse(200, "<html>").error().text(),
            "unexpected response: not a SearXNG JSON response \u2014 is this the instance's URL?");
  // A url of the wrong type fails the whole answer instead of only dropping that hit.
  EXPECT_EQ(searxng::parse(200, R"({"results":[{"url":5}]})").error().kind, EngineError::Kind::Unexpected);

  const Query query{"q", "de-DE", {}};
  // Status 429 is judged before the body: "anomaly.js" is what makes DuckDuckGo report a bot
  // check, yet the result is a rate limit for each engine.
  for (EngineId id : engine::kEngines)
    EXPECT_EQ(engine::parse(id, 429, "anomaly.js", query).error(), EngineError::rate_limited()) << engine::name(id);
  auto wiki = engine::parse(EngineId::wikipedia, 200, R"({"query":{"search":[{"title":"Haus"}]}})", query);
  ASSERT_TRUE(wiki);
  // The dispatcher has to hand the query's language on to the reader: "de-DE" is shortened to "de"
  // and picks the host.
  EXPECT_EQ(wiki->hits.at(0).url, "https://de.wikipedia.org/wiki/Haus");
  EXPECT_EQ(EngineError::suspended().text(), "suspended after being blocked or rate limited");
}

TEST(Readers, AnswerCutAtTwoMebibytesStillParses) {
  // What the 2 MiB cap leaves of a longer page: cut mid-element, read all the same.
  std::string body = "<html><body><div id=\"links\">";
  while (body.size() < (3u << 20))
    body += "<div class=\"result\"><a class=\"result__a\" href=\"https://a.example/\">A</a></div>";
  // Each row is 78 bytes after a 28-byte start, so about 26,886 whole rows fit before the cut,
  // which falls inside the next opening tag. The bound of 20,000 below leaves room for that.
  body.resize(2'097'152);
  auto hits = duckduckgo::parse(200, body);
  ASSERT_TRUE(hits);
  EXPECT_GT(hits->size(), 20'000u);
}
