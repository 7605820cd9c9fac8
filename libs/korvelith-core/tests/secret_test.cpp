/*
 * Checks that secrets move and clear, and that zeroing reaches a string's spare capacity.
 */
#include "korvelith_core/secret.hpp"

#include <gtest/gtest.h>

using korvelith_core::SecretString;

TEST(SecretString, MovesAndClears) {
  SecretString a("hunter2-long-enough-to-live-on-the-heap");
  SecretString b(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from is defined empty
  EXPECT_EQ(b.view(), "hunter2-long-enough-to-live-on-the-heap");
  SecretString c;
  c = b;
  EXPECT_TRUE(c == b);
  c.clear();
  EXPECT_TRUE(c.empty());
  EXPECT_FALSE(c == b);
}

TEST(SecureZero, ZeroesWholeCapacity) {
  std::string s(64, 'x');
  const char* data = s.data();
  // Shrinking keeps the buffer, so most of the old bytes remain behind the new end and data stays
  // valid.
  s.resize(3);
  korvelith_core::secure_zero(s);
  EXPECT_TRUE(s.empty());
  for (int i = 0; i < 64; ++i) EXPECT_EQ(data[i], '\0') << i;
}
