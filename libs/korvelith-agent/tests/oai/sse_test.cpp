/*
 * Feeds bytes to the event-stream reader and the UTF-8 helpers. PayloadParser takes fragments cut
 * at arbitrary places, queues one payload for each finished data line, and hands them out through
 * pop(); end() releases a last line that had no newline.
 */
#include "korvelith_agent/oai/sse.hpp"

#include <gtest/gtest.h>

#include "korvelith_agent/util.hpp"

using namespace korvelith_agent;

TEST(Sse, DataPayloadOfOneLine) {
  // Blanks around line and payload are trimmed, but the field name must be exactly "data" followed
  // directly by the colon. A payload that is empty after trimming counts as none.
  struct Case {
    const char* line;
    std::optional<std::string_view> payload;
  } cases[] = {
      {"data: {\"a\":1}", "{\"a\":1}"}, {"data:{\"a\":1}", "{\"a\":1}"}, {"   data: x  ", "x"},
      {"data: x\r", "x"},               {"DATA: x", std::nullopt},      {"event: message", std::nullopt},
      {": keep-alive", std::nullopt},   {"data:", std::nullopt},        {"data:   ", std::nullopt},
      {"", std::nullopt},               {"id: 4", std::nullopt},        {"data : x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sse::data_payload(c.line), c.payload) << c.line;
}

TEST(Sse, ParserJoinsFragmentsAndKeepsTheLastLine) {
  sse::PayloadParser p;
  // "é" is split between the two fragments.
  ASSERT_TRUE(p.feed("data: caf\xC3").has_value());
  EXPECT_FALSE(p.has_payload());
  ASSERT_TRUE(p.feed("\xA9\n\ndata: [DONE]\r\ndata: tail").has_value());
  EXPECT_EQ(p.pop(), "caf\xC3\xA9");
  EXPECT_EQ(p.pop(), "[DONE]");
  // "tail" is held back, since more of its line could still arrive.
  EXPECT_FALSE(p.pop());
  p.end();
  EXPECT_EQ(p.pop(), "tail");
}

TEST(Sse, InvalidBytesBecomeReplacementCharacters) {
  sse::PayloadParser p;
  // The literal is split because "b" would otherwise be read as part of the hex escape.
  ASSERT_TRUE(p.feed("data: a\xFF" "b\n").has_value());
  EXPECT_EQ(p.pop(), "a\xEF\xBF\xBD" "b");
}

TEST(Sse, ALineWithoutEndIsCapped) {
  sse::PayloadParser p(64);
  // 40 bytes fit under the cap of 64; the next 40 continue the same line and bring it to 80.
  ASSERT_TRUE(p.feed(std::string(40, 'x')).has_value());
  auto r = p.feed(std::string(40, 'x'));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("64 bytes"), std::string::npos);
  // Many short lines in one large fragment are fine.
  std::string many;
  // Each line is 17 bytes, 340 in total, so the cap must apply to a line and not to the fragment.
  for (int i = 0; i < 20; ++i) many += "data: 0123456789\n";
  sse::PayloadParser q(64);
  ASSERT_TRUE(q.feed(many).has_value());
  int n = 0;
  while (q.pop()) ++n;
  EXPECT_EQ(n, 20);
}

TEST(Utf8, Prefix) {
  const std::string cut = std::string("ab") + "\xE2\x82";  // first two bytes of "€"
  // With true, a character cut off at the end is left out; with false it is an error. A stray byte
  // in the middle fails both ways.
  EXPECT_EQ(util::utf8_prefix(cut, true).value(), "ab");
  EXPECT_FALSE(util::utf8_prefix(cut, false).has_value());
  const std::string stray = "a\x80" "b";
  EXPECT_FALSE(util::utf8_prefix(stray, true).has_value());
  EXPECT_FALSE(util::utf8_prefix(stray, false).has_value());
  EXPECT_EQ(util::utf8_prefix("h\xC3\xA9", false).value(), "h\xC3\xA9");
  EXPECT_EQ(util::utf8_lossy("a\xE2\x82" "b"), "a\xEF\xBF\xBD" "b");
  // Counts characters, not bytes: two characters here are three bytes.
  EXPECT_EQ(util::utf8_take("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(util::utf8_chars("h\xC3\xA9llo"), 5u);
}
