/*
 * Checks the base64 writers and readers for the standard and URL-safe alphabets with fixed pairs,
 * round trips and texts that must be refused. The readers are strict about alphabet, padding,
 * white space and unused bits.
 */
#include <gtest/gtest.h>

#include "korvelith_core/base64.hpp"

namespace b64 = korvelith_core::base64;

TEST(Base64, EncodesAndDecodesTheStandardAlphabetWithPadding) {
  // In the last pair the bytes fb ff 00 split into the six-bit values 62, 63, 60 and 0, which
  // reach both special characters. The explicit length keeps the zero byte.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"abcd", "YWJjZA=="},
      {std::string("\xfb\xff\x00", 3), "+/8A"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(b64::encode(bytes), text);
    EXPECT_EQ(b64::decode(text), bytes) << text;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(b64::decode(b64::encode(all)), all);
}

TEST(Base64, RefusesWhatIsNotPaddedStandardBase64) {
  for (std::string_view bad : {"YQ", "YQ=", "Y===", "YQ==YWJj", "YW-j", "YW_j", "YW j", "=YWJ", "YR==", "YWJ=", "YWK="})
    EXPECT_FALSE(b64::decode(bad).has_value()) << bad;
}

TEST(Base64, UrlSafeAlphabetPaddedAndUnpadded) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {std::string("\xfb\xff\x00", 3), "-_8A"},
      {"\xff", "_w=="},
  };
  for (const auto& [bytes, padded] : cases) {
    // Without padding find gives npos, and substr then keeps the whole text.
    std::string bare = padded.substr(0, padded.find('='));
    EXPECT_EQ(b64::encode_url_padded(bytes), padded);
    EXPECT_EQ(b64::encode_url(bytes), bare);
    EXPECT_EQ(b64::decode_url(padded), bytes) << padded;
    EXPECT_EQ(b64::decode_url_unpadded(bare), bytes) << bare;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(b64::decode_url(b64::encode_url_padded(all)), all);
  EXPECT_EQ(b64::decode_url_unpadded(b64::encode_url(all)), all);
}

TEST(Base64, UrlSafeReadersRefuseEveryOtherText) {
  // Padded reader: missing, partial or misplaced padding, the standard alphabet, white
  // space, and set bits past the last byte ("YR==" would be "a" with a stray bit).
  for (std::string_view bad : {"YQ", "YQ=", "YWI", "Y===", "YQ=A", "YQ==YWJj", "+/8A", "YW J", "YWJj\n", "YR==",
                               "YWJ=", "YWK=", "=YWJ"})
    EXPECT_FALSE(b64::decode_url(bad).has_value()) << bad;
  // "Y" and "YWJjZ" leave one character over, whose six bits cannot fill a byte.
  for (std::string_view bad : {"YQ==", "YWI=", "Y", "YWJjZ", "+/8A", "YW J", "YR", "YWK", "YWJj\r\n"})
    EXPECT_FALSE(b64::decode_url_unpadded(bad).has_value()) << bad;
}
