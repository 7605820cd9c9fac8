// Reading code points out of bytes that may or may not be UTF-8.

#include "korvelith_core/utf8.hpp"

#include <gtest/gtest.h>

namespace {

namespace utf8 = korvelith_core::utf8;

TEST(Utf8, DecodeAtGivesTheCodePointOrOneReplacementPerIllFormedSubpart) {
  struct Case {
    std::string_view bytes;
    char32_t cp;
    std::size_t len;
  };
  const Case cases[] = {
      {"a", U'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe3\x80\x80", 0x3000, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xff", 0xFFFD, 1},           // never a lead byte
      {"\xc0\xaf", 0xFFFD, 1},       // overlong
      {"\xed\xa0\x80", 0xFFFD, 1},   // a surrogate
      {"\xe3\x80", 0xFFFD, 2},       // cut short: one replacement for both bytes
      {"\xf0\x9f\x98" "a", 0xFFFD, 3},
  };
  for (const auto& c : cases) {
    auto [cp, len] = utf8::decode_at(c.bytes, 0);
    EXPECT_EQ(cp, c.cp) << testing::PrintToString(c.bytes);
    EXPECT_EQ(len, c.len) << testing::PrintToString(c.bytes);
  }
  EXPECT_EQ(utf8::decode_at("x\xc3\xa9", 1), (std::pair<char32_t, std::size_t>{0xE9, 2}));
}

// The one white-space trim every component uses: the White_Space property, code point by
// code point, and bytes that are not UTF-8 are never white space.
TEST(Utf8, TrimSpaceDropsUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\xc2\xa0 a\xe2\x80\xaf" "b \xe2\x80\xaf\n", "a\xe2\x80\xaf" "b"},  // no-break spaces
      {"\xc2\x85x\xe2\x80\xa8\xe2\x80\xa9", "x"},                    // NEL, line and paragraph separators
      {"\xe3\x80\x80\xe1\x9a\x80x\xe2\x80\x8a", "x"},               // ideographic, ogham, hair space
      {"\xe2\x80\x8bx\xef\xbb\xbf", "\xe2\x80\x8bx\xef\xbb\xbf"},  // zero-width space and BOM are not white space
      {"\xc3\xa9", "\xc3\xa9"},
      {" \xff ", "\xff"},                 // a byte that is never UTF-8 stops the trim
      {" x\x80 ", "x\x80"},               // so does a lone continuation byte
      {"x \xe3\x80", "x \xe3\x80"},     // and a character cut short at the end
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::trim_space(c.text), c.trimmed) << testing::PrintToString(c.text);
}

}  // namespace
