/*
 * Pins the token arithmetic that the other budgets rest on: four characters to a token, rounded
 * up, with a fixed 4 tokens for each message. Cutting a text uses the same measure, and the note
 * appended to a cut text comes on top of the budget.
 */
#include "korvelith_agent/run/budget.hpp"

#include <gtest/gtest.h>

using namespace korvelith_agent;
using budget::estimate_prompt;
using budget::estimate_tokens;
using budget::truncate_to_budget;

TEST(Budget, EstimatesCharactersNotBytes) {
  EXPECT_EQ(estimate_tokens(""), 0u);
  EXPECT_EQ(estimate_tokens("abcd"), 1u);
  EXPECT_EQ(estimate_tokens("abcde"), 2u);
  // Five characters in 10 bytes: counting bytes would give 3 tokens instead of 2.
  EXPECT_EQ(estimate_tokens("\u00e9\u00e9\u00e9\u00e9\u00e9"), 2u);
  EXPECT_EQ(estimate_tokens("\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600"), 2u);
}

TEST(Budget, EstimatesAWholeRequest) {
  std::vector<oai::ChatMessage> one{oai::ChatMessage::system("")};
  EXPECT_EQ(estimate_prompt(one, {}), 4u);
  oai::ToolSchema schema{"read_file", "Reads", korvelith_core::json::Json::object()};
  auto wire = korvelith_core::json::dump(schema.to_wire());
  std::vector<oai::ToolSchema> tools{schema};
  EXPECT_EQ(estimate_prompt(one, tools), 4u + (wire.size() + 3) / 4);

  oai::ToolCall call{"c1", "read_file", korvelith_core::json::Json{{"path", "a"}}};
  std::vector<oai::ChatMessage> asst{oai::ChatMessage::assistant("", {call})};
  // The name and `{"path":"a"}` have 9 + 12 = 21 characters, 6 tokens beside the message's 4.
  EXPECT_EQ(estimate_prompt(asst, {}), 10u);
}

TEST(Budget, TruncatesOnCharacterBoundaries) {
  auto same = truncate_to_budget("0123456789", 3);
  EXPECT_EQ(same.text, "0123456789");
  EXPECT_FALSE(same.cut);
  auto cut = truncate_to_budget("0123456789", 2);
  EXPECT_EQ(cut.text, std::string("01234567") + std::string(budget::kTruncationNote));
  EXPECT_TRUE(cut.cut);
  EXPECT_EQ(estimate_tokens(cut.text), 2u + 18u);
  auto zero = truncate_to_budget("x", 0);
  EXPECT_EQ(zero.text, budget::kTruncationNote);
  // One token keeps four whole characters, here 8 bytes.
  auto wide = truncate_to_budget("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 1);
  EXPECT_EQ(wide.text, std::string("\u00e9\u00e9\u00e9\u00e9") + std::string(budget::kTruncationNote));
}
