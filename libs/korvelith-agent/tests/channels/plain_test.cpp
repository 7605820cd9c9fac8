/*
 * Runs a table of Markdown inputs through markdown_to_plain and compares each result exactly, so
 * that line breaks, bullet bytes and the absence of a trailing newline are all pinned.
 */
#include "korvelith_agent/channels/plain.hpp"

#include <gtest/gtest.h>

using korvelith_agent::plain::markdown_to_plain;

TEST(MarkdownToPlain, Cases) {
  struct Case {
    const char* md;
    // A numbered list counts on from its first marker, so 3, 9, 1 comes out as 3, 4, 5.
    const char* plain;
  } cases[] = {
      {"", ""},
      {"<div>\nhidden\n</div>\n", ""},
      {"# Title\n\nFirst para.\n\nSecond *para*.", "Title\nFirst para.\nSecond para."},
      {"one\ntwo", "one two"},
      {"one  \ntwo\\\nthree", "one\ntwo\nthree"},
      {"- a\n  - inner\n- b", "\xE2\x80\xA2 a\n  \xE2\x80\xA2 inner\n\xE2\x80\xA2 b"},
      {"3. x\n9. y\n1. z", "3. x\n4. y\n5. z"},
      {"- [x] done\n- [ ] todo", "\xE2\x80\xA2 \xE2\x98\x91 done\n\xE2\x80\xA2 \xE2\x98\x90 todo"},
      {"| a | b |\n|---|---|\n| 1 | 2 |", "a | b\n1 | 2"},
      {"[text](http://x.y) ![alt](i.png) `code` ~~gone~~ **bold**", "text alt code gone bold"},
      {"para one\n\n---\n\npara two", "para one\npara two"},
      {"```\n  indented\n\n  after blank\n```", "  indented\n  after blank"},
      {"> quoted\n\nAT&amp;T &#x41;", "quoted\nAT&T A"},
      {"text <b>bold</b> end", "text bold end"},
  };
  // The rows have no names, so a failure prints the Markdown source.
  for (const auto& c : cases) EXPECT_EQ(markdown_to_plain(c.md), c.plain) << c.md;
}
