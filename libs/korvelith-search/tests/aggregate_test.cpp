/*
 * Pins down how hits from several engines are merged: which addresses count as the same page,
 * which address is shown, how ranks and weights order the list, and how a hit is written as JSON.
 * The cases feed hand-made pages to `merge` and compare whole results, so the order of engines and
 * of hits is part of what they check.
 */
#include "korvelith_search/aggregate.hpp"

#include <gtest/gtest.h>

using namespace korvelith_search;
using namespace korvelith_search::aggregate;
using engine::EngineId;
using Engines = std::vector<EngineId>;

namespace korvelith_search {
// GoogleTest finds this by argument-dependent lookup, which is why it stands in the library's
// namespace and not with the helpers below. Failures then show a hit as JSON.
void PrintTo(const Hit& hit, std::ostream* os) {
  korvelith_core::json::OrderedJson j = hit;
  *os << j.dump();
}
}  // namespace korvelith_search

namespace {

// Takes the address first, unlike `RawHit`, because many cases set nothing else.
RawHit raw(std::string url, std::string title = "t", std::string snippet = "", std::optional<std::string> published = {}) {
  return RawHit{std::move(title), std::move(url), std::move(snippet), std::move(published)};
}

std::vector<std::string> urls(const std::vector<Hit>& hits) {
  std::vector<std::string> out;
  for (const auto& hit : hits) out.push_back(hit.url);
  return out;
}

}  // namespace

TEST(Aggregate, KeysAndDisplayUrls) {
  const std::pair<const char*, std::optional<std::string>> keys[] = {
      {"http://www.H.example/a/", "h.example/a?"},
      {"https://h.example/a#x", "h.example/a?"},
      {"https://h.example/a?utm_source=feed", "h.example/a?"},
      {"https://h.example/p?b=2&a=1", "h.example/p?a=1&b=2"},
      {"https://h.example/p?a=2&a=1&a", "h.example/p?a=&a=1&a=2"},
      {"https://h.example:8443/p", "h.example:8443/p?"},
      {"https://h.example:443/p", "h.example/p?"},
      {"https://h.example/a/b//", "h.example/a/b?"},
      {"https://www.www.h/", "www.h?"},
      {"https://h/s?q=a%20b&q=a+c&UTM_x=1&Ref=2&ref=3", "h/s?Ref=2&UTM_x=1&q=a b&q=a c"},
      {"ftp://h/f", std::nullopt},
      {"mailto:x@h", std::nullopt},
      {"/relative", std::nullopt},
      {"https://", std::nullopt},
  };
  for (const auto& [url, key] : keys) EXPECT_EQ(normalise(url), key) << url;

  EXPECT_TRUE(is_tracking("utm_"));
  EXPECT_TRUE(is_tracking("msclkid"));
  EXPECT_FALSE(is_tracking("UTM_source"));
  EXPECT_FALSE(is_tracking("refs"));

  auto shown = merge({{EngineId::bing,
                       {raw("https://h/s?q=a%20b&gclid=1#top"), raw("https://h/t?fbclid=1"), raw("https://h/u?x=%7E&y")}}},
                     10);
  // The shown address loses its fragment and tracking parameters, and its query is written anew:
  // "%20" turns into "+", and a bare `y` gains an equals sign.
  EXPECT_EQ(urls(shown), (std::vector<std::string>{"https://h/s?q=a+b", "https://h/t", "https://h/u?x=%7E&y="}));
}

TEST(Aggregate, MergeCases) {
  // One page from three engines: the http display URL is replaced by the second engine's
  // https URL exactly as given; a longer snippet wins, an empty title is filled.
  auto one = merge({{EngineId::duckduckgo, {raw("http://www.h/a/", "", "short")}},
                    {EngineId::brave, {raw("https://h/a#x", "Title", "longer snippet")}},
                    {EngineId::searxng, {raw("https://h/a?utm_source=feed", "Other", "equally long!!", "2 days ago")}}},
                   10);
  ASSERT_EQ(one.size(), 1u);
  // The second and third snippets are both 14 characters long, and the tie keeps the earlier one.
  // The date comes from the only engine that gave one.
  EXPECT_EQ(one[0], (Hit{"Title", "https://h/a#x", "longer snippet",
                         Engines{EngineId::duckduckgo, EngineId::brave, EngineId::searxng}, "2 days ago"}));

  // Ports and query values keep pages apart.
  auto apart = merge({{EngineId::bing, {raw("https://h/p?a=1"), raw("https://h/p?a=2"), raw("https://h:8443/p"),
                                        raw("https://h:443/p"), raw("https://h/p")}}},
                     10);
  // Five hits make four pages, because port 443 is the https default and the last two addresses
  // share a key.
  EXPECT_EQ(urls(apart), (std::vector<std::string>{"https://h/p?a=1", "https://h/p?a=2", "https://h:8443/p", "https://h/p"}));

  // A dropped hit keeps its rank; a repeated page counts once at its best rank.
  auto ranks = merge({{EngineId::brave, {raw("ftp://h/f"), raw("https://b/"), raw("https://c/"), raw("https://b/#again")}},
                      {EngineId::bing, {raw("https://c/")}}},
                     10);
  ASSERT_EQ(ranks.size(), 2u);
  EXPECT_EQ(ranks[0].url, "https://c/");  // 1/3 + 1/1
  // Bing, which ranked the page first, is listed ahead of Brave, which ranked it third, although
  // Brave's page was passed in first.
  EXPECT_EQ(ranks[0].engines, (Engines{EngineId::bing, EngineId::brave}));
  EXPECT_EQ(ranks[1].url, "https://b/");  // 1/2
  EXPECT_EQ(ranks[1].engines, (Engines{EngineId::brave}));

  // Weights: SearXNG 1.2 > Bing 1.0 > Wikipedia 0.8; equal scores keep creation order.
  auto weights = merge({{EngineId::wikipedia, {raw("https://w/")}},
                        {EngineId::bing, {raw("https://b1/"), raw("https://b2/")}},
                        {EngineId::duckduckgo, {raw("https://d1/"), raw("https://d2/")}},
                        {EngineId::searxng, {raw("https://s/")}}},
                       10);
  EXPECT_EQ(urls(weights), (std::vector<std::string>{"https://s/", "https://b1/", "https://d1/", "https://w/",
                                                     "https://b2/", "https://d2/"}));
  EXPECT_EQ(urls(merge({{EngineId::bing, {raw("https://b1/"), raw("https://b2/")}}}, 1)),
            (std::vector<std::string>{"https://b1/"}));
  EXPECT_TRUE(merge({}, 10).empty());
  EXPECT_TRUE(merge({{EngineId::bing, {}}}, 10).empty());
}

TEST(Aggregate, HitJsonKeepsTheKeyOrder) {
  korvelith_core::json::OrderedJson j = Hit{"T", "https://h/", "s", {EngineId::brave, EngineId::searxng}, std::nullopt};
  EXPECT_EQ(j.dump(), R"({"title":"T","url":"https://h/","snippet":"s","engines":["brave","searxng"]})");
  // Without engines the array is still written, whereas `published` appears only when it is set.
  j = Hit{"T", "u", "", {}, "May 1"};
  EXPECT_EQ(j.dump(), R"({"title":"T","url":"u","snippet":"","engines":[],"published":"May 1"})");
  EXPECT_EQ(korvelith_core::json::Json("searxng").get<EngineId>(), EngineId::searxng);
  EXPECT_EQ(engine::parse_name("google").error(),
            "unknown variant `google`, expected one of `duckduckgo`, `brave`, `bing`, `wikipedia`, `searxng`");
  // The JSON conversion throws on an unknown name, while `parse_name` returns its error as a
  // value.
  EXPECT_THROW(korvelith_core::json::Json("google").get<EngineId>(), korvelith_core::json::Json::exception);
}
