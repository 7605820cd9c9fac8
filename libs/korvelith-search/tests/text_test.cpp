#include "korvelith_search/text.hpp"

#include <gtest/gtest.h>

using namespace korvelith_search::text;

TEST(SearchText, Squash) {
  EXPECT_EQ(squash("  a\n\tb  "), "a b");
  EXPECT_EQ(squash(""), "");
  EXPECT_EQ(squash(" \xC2\xA0\xE3\x80\x80 "), "");                        // no-break and ideographic spaces
  EXPECT_EQ(squash("x\xE2\x80\xA8y\xC2\x85z"), "x y z");                  // line separator, next line
  EXPECT_EQ(squash("a\xE2\x80\x8B" "b"), "a\xE2\x80\x8B" "b");              // zero-width space is no White_Space
}

TEST(SearchText, StripHtml) {
  EXPECT_EQ(strip_html("x &amp; <b>y</b>"), "x & y");
  EXPECT_EQ(strip_html("plain"), "plain");
  EXPECT_EQ(strip_html("  two\n words "), "two words");
  EXPECT_EQ(strip_html("<span class=\"searchmatch\">Rust</span> (programming&nbsp;language)"),
            "Rust (programming language)");
  EXPECT_EQ(strip_html("a <unclosed b"), "a");
  EXPECT_EQ(strip_html("5 &lt; 6 &copy"), "5 < 6 \xC2\xA9");
  // A fragment is read in a body context: a lone cell or title text stays text.
  EXPECT_EQ(strip_html("<td>cell</td><title>t</title>"), "cellt");
}

TEST(SearchText, Cut) {
  const std::string word = "abcdefghi ";  // 10 characters
  std::string t400;
  for (int i = 0; i < 40; ++i) t400 += word;
  t400.back() = 'x';
  ASSERT_EQ(t400.size(), 400u);
  EXPECT_EQ(cut(t400, 400), t400);

  // 401 characters whose last space in the first 400 is at byte 389 (> 300): cut there.
  std::string t401 = t400 + "y";
  EXPECT_EQ(cut(t401, 400), t400.substr(0, 389) + "\u2026");

  // No space: the first 400 characters less trailing punctuation.
  std::string t500(397, 'z');
  t500 += ".;,";
  t500 += std::string(100, 'q');
  EXPECT_EQ(cut(t500, 400), std::string(397, 'z') + "\u2026");

  // An early space (not after three quarters) is ignored.
  EXPECT_EQ(cut("ab cdefghijkl", 8), "ab cdefg\u2026");
  EXPECT_EQ(cut("abcdefg hijkl", 8), "abcdefg\u2026");
  EXPECT_EQ(cut("..., ;;;; more", 5), "\u2026");
  // Characters, not bytes.
  EXPECT_EQ(cut("\xC3\xA9\xC3\xA9\xC3\xA9", 3), "\xC3\xA9\xC3\xA9\xC3\xA9");
  EXPECT_EQ(cut("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9\u2026");
}
