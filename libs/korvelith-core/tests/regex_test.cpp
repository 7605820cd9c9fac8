/*
 * Checks matching and replacement on UTF-8 text, and that failures come back as values. Offsets
 * are byte positions, and group positions are counted without the whole match.
 */
#include <gtest/gtest.h>

#include "korvelith_core/regex.hpp"

namespace regex = korvelith_core::regex;

TEST(Regex, UnicodeSemanticsAndLeftmostFirst) {
  struct Case {
    const char* pattern;
    const char* subject;
    const char* replaced;
  };
  // In "cafés" the s is a word character, so no boundary follows é and only the second word
  // matches. The empty pattern on "é" gives two matches and not three, because the step after an
  // empty match passes both bytes of the character.
  const Case cases[] = {
      {"\\s+", "a\u00A0\u2003b\tc", "a_b_c"},
      {"(?i)\u00e9t\u00e9", "\u00c9T\u00c9 ete", "_ ete"},
      {"\\bcaf\u00e9\\b", "caf\u00e9s caf\u00e9", "caf\u00e9s _"},
      {"a|ab", "ab", "_b"},                     // the first alternative wins, as in Perl
      {"(?s)<.*?>", "<a\n>x<b>", "_x_"},        // lazy, and "." over a line feed
      {"(?m)^x$", "x\ny\nx", "_\ny\n_"},
      {"x*", "ab", "_a_b_"},                    // empty matches advance by one character
      {"", "\u00e9", "_\u00e9_"},
  };
  for (const auto& c : cases) {
    auto re = regex::Regex::compile(c.pattern);
    ASSERT_TRUE(re) << c.pattern;
    EXPECT_EQ(re->replace_all(c.subject, "_"), c.replaced) << c.pattern;
  }
  EXPECT_FALSE(regex::Regex::compile("(unclosed"));
}

TEST(Regex, SearchGroupsAndComputedReplacements) {
  auto re = regex::Regex::compile("&(#x([0-9a-f]+)|[a-z]+);").value();
  // The outer value() rules out a failure; the optional inside says whether there was a match.
  auto m = re.search("x &#x41; y", 0).value();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->begin, 2u);
  EXPECT_EQ(m->end, 8u);
  ASSERT_EQ(m->groups.size(), 2u);
  // In "x &#x41; y" the & is byte 2 and the digits are bytes 5 and 6, with the end exclusive.
  EXPECT_EQ(m->groups[1], (std::pair<std::size_t, std::size_t>{5, 7}));
  EXPECT_EQ(re.search("x &#x41; y", 3).value(), std::nullopt);
  auto upper = re.replace_all("&amp; &#x41;", [](std::string_view s, const regex::Match& m) {
    // Drops the & and the ; so a match of 5 bytes, "&amp;", leaves 3.
    return "[" + std::string(s.substr(m.begin + 1, m.end - m.begin - 2)) + "]";
  });
  EXPECT_EQ(upper, "[amp] [#x41]");
}

TEST(Regex, RunawayMatchingAndBadTextFail) {
  // Nested repeats can split 40 letters in exponentially many ways, so the limit must stop the
  // search.
  auto re = regex::Regex::compile("(a+)+$", 100000).value();
  EXPECT_EQ(re.search(std::string(40, 'a') + "b").error(), regex::Failure::MatchLimit);
  EXPECT_EQ(re.replace_all("a\xff", "").error(), regex::Failure::BadSubject);
}
