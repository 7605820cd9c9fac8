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

}  // namespace
