#include "korvelith_build_paths.h"
#include "korvelith_agent/tools/web.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace korvelith_agent::tools::web;

namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(KORVELITH_SOURCE_DIR) + "/libs/korvelith-agent/tests/data/web/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

}  // namespace

TEST(RenderBody, ContentTypes) {
  struct Case {
    const char* type;
    ContentKind kind;
    const char* content;  // null: the body unchanged
  };
  const Case cases[] = {
      {"TEXT/PLAIN", ContentKind::text, nullptr},
      {"text/json", ContentKind::text, nullptr},
      {"application/ld+json", ContentKind::json, nullptr},
      {"application/json; charset=utf-8", ContentKind::json, nullptr},
      {"", ContentKind::text, nullptr},
      {"   ", ContentKind::text, nullptr},
      {"; charset=utf-8", ContentKind::text, nullptr},
      {"text/", ContentKind::text, nullptr},
      {"text", ContentKind::unsupported, "[unsupported content type: text]"},
      {"image/svg+xml", ContentKind::unsupported, "[unsupported content type: image/svg+xml]"},
      {"Application/PDF; x=1", ContentKind::unsupported, "[unsupported content type: application/pdf]"},
  };
  const std::string body = "<b>not parsed</b> {\"a\":1}";
  for (const auto& c : cases) {
    auto r = render_body(c.type, body, "https://h.example/");
    EXPECT_EQ(r.kind, c.kind) << c.type;
    EXPECT_EQ(r.content, c.content ? std::string(c.content) : body) << c.type;
    EXPECT_FALSE(r.extracted) << c.type;
  }
  for (const char* html : {"text/html; charset=utf-8", "application/xhtml+xml"}) {
    auto r = render_body(html, "<p>Hello <b>there</b></p>", std::nullopt);
    EXPECT_EQ(r, (Rendered{"Hello there\n", ContentKind::markdown, false})) << html;
  }
  EXPECT_EQ(name(ContentKind::unsupported), "unsupported");
}

TEST(RenderBody, MarkdownCleanUp) {
  const std::pair<const char*, const char*> cases[] = {
      {"1\\. First", "1. First"},
      {"a \\| b", "a | b"},
      {"\\*not bold\\* and snake\\_case", "\\*not bold\\* and snake\\_case"},
      {"x `a\\.b` y\\.", "x `a\\.b` y."},
      {"\\`not code\\. here`", "\\`not code. here`"},
      {"trailing \\", "trailing \\"},
      {"caf\\\xC3\xA9 \\\\.", "caf\\\xC3\xA9 \\\\."},
      {"### [Usage](#usage)", "### Usage"},
      {"## [A](#a) and [B](#b)", "## A](#a) and [B"},
      {"####### [Deep](#deep)", "####### [Deep](#deep)"},
      {"## [Other](https://x.example/)", "## [Other](https://x.example/)"},
      {"## [Install](#install) ", "## [Install](#install)"},
      {"```\n\\. kept\n## [In](#in)\n```\n\\. gone", "```\n\\. kept\n## [In](#in)\n```\n. gone"},
      {"  ```js\r\na\\.b\r\n  ```\r\n", "```js\na\\.b\n  ```"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(clean_markdown(in), want) << in;
}

TEST(RenderBody, FixturesGiveTheirCheckedOutputs) {
  struct Case {
    const char* page;
    const char* base;
    const char* expected;
    bool extracted;
  };
  const Case cases[] = {
      {"news.html", "https://news.example/2024/05/bridge.html", "news.md", true},
      {"docs.html", "https://widgets.example/docs/widgetctl", "docs.md", true},
      {"short.html", "https://shop.example/", "short.txt", false},
  };
  for (const auto& c : cases) {
    auto r = render_body("text/html", fixture(c.page), c.base);
    EXPECT_EQ(r.content, fixture(c.expected)) << c.page;
    EXPECT_EQ(r.kind, ContentKind::markdown) << c.page;
    EXPECT_EQ(r.extracted, c.extracted) << c.page;
  }
  // The article opens with its title once, then the byline line.
  auto news = render_body("text/html", fixture("news.html"), "https://news.example/2024/05/bridge.html").content;
  EXPECT_TRUE(news.starts_with("# Harbour Bridge Reopens After Repairs\n\n_Mara Lindqvist, Tom Okafor \u00B7 2024-05-01T08:30:00Z_\n\n"));
  EXPECT_EQ(news.find("# Harbour"), news.rfind("# Harbour"));
  // A base that is not absolute is not used: links stay as written.
  auto relative = render_body("text/html", fixture("news.html"), "/2024/05/bridge.html").content;
  EXPECT_NE(relative.find("](/reports/bridge-2024.pdf)"), std::string::npos);
}

TEST(RenderBody, OversizedAndDeepPagesGiveTheWholePageText) {
  // Over the element cap: no article, however long its text.
  std::string big = "<html><body><article>" + repeat("<p>A long enough paragraph of article text, with commas, here.</p>", 10) +
                    repeat("<span>x</span>", 50'000) + "</article></body></html>";
  auto r = render_body("text/html", big, "https://h.example/");
  EXPECT_FALSE(r.extracted);
  EXPECT_EQ(r.kind, ContentKind::markdown);
  EXPECT_TRUE(r.content.starts_with("A long enough paragraph")) << r.content.substr(0, 80);
  for (std::size_t start = 0; start < r.content.size();) {
    const std::size_t end = std::min(r.content.find('\n', start), r.content.size());
    std::size_t columns = 0;
    for (std::size_t i = start; i < end; ++i) columns += (static_cast<unsigned char>(r.content[i]) & 0xC0) != 0x80;
    ASSERT_LE(columns, 100u);
    start = end + 1;
  }

  auto deep = render_body("text/html", repeat("<div>", 300'000) + "bottom", "https://h.example/");
  EXPECT_FALSE(deep.extracted);
  EXPECT_EQ(deep.content, "bottom\n");
}

TEST(RenderBody, PageTextKeepsPreformattedAndDropsScripts) {
  auto text = page_text(
      "<head><style>p{}</style></head><body><script>x()</script><h1>Title</h1><p>one two</p>"
      "<ul><li>a</li><li>b<ul><li>c</li></ul></li></ul><pre>  keep   this\n    indent</pre><blockquote>q</blockquote></body>",
      20);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "Title\n\none two\n\n* a\n* b\n  * c\n\n  keep   this\n    indent\n\n> q\n");
  auto wrapped = page_text("<p>" + repeat("word ", 30) + "</p>", 22);
  EXPECT_EQ(*wrapped, "word word word word\nword word word word\nword word word word\nword word word word\n"
                      "word word word word\nword word word word\nword word word word\nword word\n");
}
