/*
 * Checks how stored rows become the text handed to a summarizing request, and how that text is
 * held within a token budget. Rows are rendered one by one, then joined behind an earlier summary,
 * with the oldest rows giving way first. The last test fixes how large that budget is for a given
 * context window.
 */
#include "korvelith_agent/run/compaction.hpp"

#include <gtest/gtest.h>

#include "korvelith_agent/run/budget.hpp"

using namespace korvelith_agent;
using transcript::RowKind;
using transcript::TranscriptRow;

namespace {
TranscriptRow row(oai::Role role, std::string content, RowKind kind = RowKind::Message) {
  TranscriptRow r;
  r.role = role;
  r.content = std::move(content);
  r.kind = kind;
  return r;
}
}  // namespace

TEST(CompactionText, RendersRows) {
  auto asst = row(oai::Role::Assistant, "  ");
  asst.tool_calls = std::vector<oai::ToolCall>{{"c", "read_file", {{"path", "a"}}}};
  EXPECT_EQ(compaction::row_text(asst), R"(Assistant called read_file({"path":"a"}))");
  asst.content = "Looking";
  EXPECT_EQ(compaction::row_text(asst), "Assistant: Looking\nAssistant called read_file({\"path\":\"a\"})");
  // Blank text and no calls leave nothing to render, which is told apart from an empty string.
  EXPECT_EQ(compaction::row_text(row(oai::Role::Assistant, " ")), std::nullopt);

  auto tool = row(oai::Role::Tool, std::string(5000, 'x'));
  tool.is_error = true;
  EXPECT_EQ(compaction::row_text(tool),
            "Tool result (error):\n" + std::string(4000, 'x') + std::string(budget::kTruncationNote));
  tool.is_error = false;
  tool.content = "ok";
  EXPECT_EQ(compaction::row_text(tool), "Tool result:\nok");
  EXPECT_EQ(compaction::row_text(row(oai::Role::User, "hi")), "Owner: hi");
  EXPECT_EQ(compaction::row_text(row(oai::Role::System, "s", RowKind::Compaction)), "System: s");
  auto note = row(oai::Role::User, "approved", RowKind::Note);
  note.tool_result = "done";
  EXPECT_EQ(compaction::row_text(note), "[note] approved\ndone");
}

TEST(CompactionText, FitsHistoryToBudget) {
  std::string summary(4 * 80 - 17, 's');  // with its heading: 80 tokens
  // The summary may take half of the budget: 80 tokens are cut to 50, plus 18 for the note.
  auto head_cut = compaction::history_text(summary, {}, 100);
  EXPECT_EQ(budget::estimate_tokens(head_cut), 50u + 18u);

  std::vector<TranscriptRow> three;
  for (char c : {'a', 'b', 'c'}) three.push_back(row(oai::Role::User, std::string(160 - 7, c)));  // 40 tokens each
  // Two rows would need 80 tokens, so just the newest fits into 70.
  EXPECT_EQ(compaction::history_text(std::nullopt, three, 70),
            "(2 older messages omitted: they no longer fit.)\n\nOwner: " + std::string(153, 'c'));

  // A single row of 500 tokens is cut to the budget rather than omitted, so some history is left.
  std::vector<TranscriptRow> one{row(oai::Role::User, std::string(2000 - 7, 'z'))};
  auto cut = compaction::history_text(std::nullopt, one, 100);
  EXPECT_EQ(cut.find("omitted"), std::string::npos);
  EXPECT_EQ(budget::estimate_tokens(cut), 118u);
  EXPECT_EQ(compaction::history_text(std::nullopt, {}, 100), "");
}

TEST(CompactionText, SizesTheHistoryBudget) {
  EXPECT_EQ(budget::estimate_tokens(compaction::FLUSH_PROMPT), 109u);
  EXPECT_EQ(budget::estimate_tokens(compaction::SUMMARY_PROMPT), 64u);
  // The values fit seven tenths of the window, rounded down, less 1633: 5734 - 1633 = 4101 here,
  // and 1633 - 1633 = 0 for 2334. No known window counts as 8192.
  EXPECT_EQ(compaction::history_budget(8192), 4101u);
  EXPECT_EQ(compaction::history_budget(std::nullopt), 4101u);
  EXPECT_EQ(compaction::history_budget(32768), 21304u);
  EXPECT_EQ(compaction::history_budget(4096), 1234u);
  EXPECT_EQ(compaction::history_budget(2334), 0u);
  EXPECT_EQ(compaction::history_budget(2335), 1u);
}
