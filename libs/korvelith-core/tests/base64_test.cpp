#include <gtest/gtest.h>

#include "korvelith_core/base64.hpp"

namespace b64 = korvelith_core::base64;

TEST(Base64, EncodesAndDecodesTheStandardAlphabetWithPadding) {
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
