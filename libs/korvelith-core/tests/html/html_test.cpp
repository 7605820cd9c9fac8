#include "korvelith_core/html.hpp"

#include <gtest/gtest.h>


using namespace korvelith_core::html;

namespace {

const char* kPage = R"(<!doctype html>
<html><head><title>Results &amp; more</title></head><body>
<div id="links" class="results">
  <div class="result results_links"><a class="result__a" href="https://one.example/">One &lt;1&gt;</a>
    <a class="result__snippet">first snippet</a></div>
  <div class="result result--ad"><a class="result__a" href="https://ad.example/">Ad</a></div>
  <div class="result result--adx"><a class="result__a">No href</a></div>
  <div class="snippet" data-type="web"><span class="title" title="T">x</span></div>
  <div class="snippet" data-type="news"><p>news</p></div>
  <DIV CLASS="Result">upper-case class</DIV>
  <ul><li class="b_algo"><h2><a href="/ck/a?u=a1">Bing</a></h2><div class="b_caption"><p>cap</p></div></li></ul>
  <custom-el data-x='q'>custom</custom-el>
</div>
</body></html>)";

Selector sel(std::string_view text) {
  auto parsed = Selector::parse(text);
  EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : parsed.error().message);
  return parsed ? std::move(*parsed) : *Selector::parse("*");
}

std::vector<std::string> texts(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.text());
  return out;
}

}  // namespace

TEST(Html, SelectorTable) {
  auto doc = Document::parse(kPage);
  ASSERT_TRUE(doc);
  struct Case {
    const char* selector;
    std::size_t count;
    const char* first_text;
  };
  const Case cases[] = {
      {"div.result", 3, "One <1>\n    first snippet"},
      {"a.result__a[href]", 2, "One <1>"},
      {"a.result__a", 3, "One <1>"},
      {".result__snippet", 1, "first snippet"},
      {"div.snippet[data-type=\"web\"]", 1, "x"},
      {"div.snippet[data-type='news'] p", 1, "news"},
      {"[data-type]", 2, "x"},
      {"li.b_algo h2 a[href]", 1, "Bing"},
      {".b_caption p, p.b_lineclamp2, span.title", 2, "x"},  // document order across the list
      {"body div div a", 4, "One <1>"},
      {"custom-el[data-x=q]", 1, "custom"},
      {"#links > a", 0, nullptr},
      {"DIV.Result", 1, "upper-case class"},  // type names ignore case, classes do not
      {"title", 1, "Results & more"},
      {"section a", 0, nullptr},
  };
  for (const auto& c : cases) {
    if (std::string_view(c.selector).find('>') != std::string_view::npos) {
      EXPECT_FALSE(Selector::parse(c.selector)) << c.selector;
      continue;
    }
    auto found = doc->select(sel(c.selector));
    EXPECT_EQ(found.size(), c.count) << c.selector;
    if (c.first_text && !found.empty()) EXPECT_EQ(found.front().text(), c.first_text) << c.selector;
  }
}

TEST(Html, ScopedSelectionAttributesAndClasses) {
  auto doc = Document::parse(kPage);
  ASSERT_TRUE(doc);
  auto results = doc->select(sel("div.result"));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].classes(), (std::vector<std::string_view>{"result", "results_links"}));
  EXPECT_TRUE(results[1].has_class("result--ad"));
  EXPECT_FALSE(results[2].has_class("result--ad"));
  // Within one element only its descendants are candidates, but ancestors outside it
  // still satisfy a descendant combinator.
  EXPECT_EQ(texts(results[1].select(sel("a.result__a[href]"))), (std::vector<std::string>{"Ad"}));
  EXPECT_EQ(results[0].select(sel("#links a")).size(), 2u);
  EXPECT_FALSE(results[0].select_first(sel("div.result")));
  auto anchor = results[0].select_first(sel("a[href]"));
  ASSERT_TRUE(anchor);
  EXPECT_EQ(anchor.attr("href"), "https://one.example/");
  EXPECT_EQ(anchor.attr("HREF"), "https://one.example/");
  EXPECT_EQ(anchor.attr("title"), std::nullopt);
  EXPECT_EQ(anchor.tag(), "a");
  EXPECT_EQ(anchor.parent(), results[0]);
  EXPECT_EQ(doc->select_first(sel("custom-el")).tag(), "custom-el");
  EXPECT_EQ(doc->select_first(sel("span.title")).attr("title"), "T");
}

TEST(Html, BadSelectorsAreErrors) {
  for (const char* text : {"", "a,", "div..x", "a[href", "a[=x]", "a[x=\"y]", "a > b", "a:first-child", "a ~ b", "."})
    EXPECT_FALSE(Selector::parse(text)) << text;
}

TEST(Html, FragmentsParseInABodyContext) {
  auto frag = Document::parse_fragment("x &amp; <b>y</b><p>z");
  ASSERT_TRUE(frag);
  EXPECT_EQ(frag->root().tag(), "html");
  EXPECT_EQ(frag->root().text(), "x & yz");
  EXPECT_EQ(frag->root().child_count(), 3u);
  EXPECT_EQ(frag->root().child(0).data(), "x & ");
  EXPECT_EQ(frag->root().child(1).next_sibling().tag(), "p");
}

namespace {

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

}  // namespace

// Nesting that a real page never has must neither exhaust the stack (tree building,
// walking, teardown) nor make tree building quadratic: it is capped at a browser's depth.
TEST(Html, DeepNestingIsFlattened) {
  for (std::string_view open : {"<b>", "<div>", "<span>", "<i class=x>"}) {
    const std::string page = repeat(open, 300'000) + "deep" + repeat("</x>", 10);
    auto doc = Document::parse(page);
    ASSERT_TRUE(doc) << open;
    EXPECT_EQ(doc->root().text(), "deep");
    std::size_t depth = 0;
    for (Node n = doc->select_first(*Selector::parse("body")); n.child_count() > 0; n = n.child(0)) ++depth;
    EXPECT_LE(depth, kMaxDepth + 8) << open;
    EXPECT_GT(depth, kMaxDepth / 2) << open;
  }
}

TEST(Html, ShallowPagesAreParsedAsWritten) {
  // Elements whose end tags are optional do not count as nesting.
  std::string list = "<ul>" + repeat("<li>item", 2000) + "</ul><table>" + repeat("<tr><td>c", 2000) + "</table>";
  list += repeat("<p>para", 2000);
  auto doc = Document::parse(list);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->select(*Selector::parse("li")).size(), 2000u);
  EXPECT_EQ(doc->select(*Selector::parse("td")).size(), 2000u);
  EXPECT_EQ(doc->select(*Selector::parse("p")).size(), 2000u);
  // Self-closing tags inside svg close their element.
  auto svg = Document::parse("<svg>" + repeat("<path d='x'/>", 1000) + "</svg><a href=x>after</a>");
  ASSERT_TRUE(svg);
  EXPECT_EQ(svg->select(*Selector::parse("path")).size(), 1000u);
  EXPECT_EQ(svg->select_first(*Selector::parse("a")).parent().tag(), "body");
}

TEST(Html, TooManyAttributesAreDropped) {
  std::string tag = "<a href=\"x\"";
  for (int i = 0; i < 200'000; ++i) tag += " a" + std::to_string(i);
  tag += " title=\"late\">link</a>";
  auto doc = Document::parse(tag);
  ASSERT_TRUE(doc);
  auto a = doc->select_first(*Selector::parse("a"));
  EXPECT_EQ(a.attr("href"), "x");
  EXPECT_EQ(a.attrs().size(), kMaxAttributes);
  EXPECT_EQ(a.text(), "link");
}

TEST(Html, ReopenedFormattingElementsAreBounded) {
  // Formatting elements left open inside a closed block are re-opened by the tree builder
  // inside every later block that holds text; distinct ones are never merged, so 1.6 MB
  // of this would build millions of elements. It fails as an error value instead.
  std::string page;
  for (int i = 0; i < 60'000; ++i) page += "<div><b id=" + std::to_string(i) + "></div>";
  page += repeat("<div>x</div>", 20'000);
  auto doc = Document::parse(page);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message, "the page is too complex to read");
  // The same count of blocks without the lingering elements is an ordinary page.
  EXPECT_TRUE(Document::parse(repeat("<div><b>b</b></div>", 60'000) + repeat("<div>x</div>", 20'000)));
}
