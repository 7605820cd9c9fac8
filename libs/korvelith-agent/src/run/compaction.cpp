/*
 * Renders transcript rows as plain text for the model to summarise, and works out how many
 * estimated tokens that text may take. history_budget sets the limit; history_text turns rows into
 * lines through row_text, then drops the oldest lines until the rest fits. Long tool results and
 * call arguments are already cut per row, so one huge result cannot crowd out its neighbours.
 */
#include "korvelith_agent/run/compaction.hpp"

#include <fmt/format.h>
#include <korvelith_core/json.hpp>

#include <algorithm>
#include <vector>

#include "korvelith_agent/run/budget.hpp"

namespace korvelith_agent::compaction {

using budget::estimate_tokens;
using budget::truncate_to_budget;
using transcript::RowKind;

const std::string_view FLUSH_PROMPT =
    "The conversation below is about to be summarised and its detail lost. Save anything durable you have not "
    "already saved \u2014 facts about the owner, preferences, decisions, what you reported \u2014 with the "
    "`remember` tool (open tasks and deadlines are not memory: they live in the commitments inbox, so do not save "
    "them), one call per item (`kind: \"core\"` or `\"user\"` for facts, `\"daily\"` for what happened). Then reply "
    "with the single word OK.";

const std::string_view SUMMARY_PROMPT =
    "Summarise the conversation below for your own future reference. Cover: what the owner asked for, what you did "
    "and found, decisions made, anything still open. Plain prose, under 400 words, no preamble. This summary "
    "replaces the conversation in your context.";

namespace {
bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }
}  // namespace

// Gives nullopt just for an assistant row with neither visible text nor tool calls; callers skip
// such rows.
std::optional<std::string> row_text(const transcript::TranscriptRow& row) {
  if (row.kind == RowKind::Note || row.kind == RowKind::Directive) {
    std::string out = "[note] " + row.content;
    if (row.tool_result) out += "\n" + truncate_to_budget(*row.tool_result, kResultTokens).text;
    return out;
  }
  switch (row.role) {
    case oai::Role::System: return "System: " + row.content;
    case oai::Role::User: return "Owner: " + row.content;
    case oai::Role::Tool:
      return fmt::format("Tool result{}:\n{}", row.is_error.value_or(false) ? " (error)" : "",
                         truncate_to_budget(row.content, kResultTokens).text);
    case oai::Role::Assistant: break;
  }
  std::vector<std::string> parts;
  if (!blank(row.content)) parts.push_back("Assistant: " + row.content);
  if (row.tool_calls) {
    for (const auto& call : *row.tool_calls) {
      auto args = truncate_to_budget(korvelith_core::json::dump(call.arguments), kCallArgumentsTokens).text;
      parts.push_back(fmt::format("Assistant called {}({})", call.name, args));
    }
  }
  if (parts.empty()) return std::nullopt;
  std::string out = parts[0];
  for (size_t i = 1; i < parts.size(); ++i) out += "\n" + parts[i];
  return out;
}

std::string history_text(const std::optional<std::string>& earlier_summary,
                         std::span<const transcript::TranscriptRow> rows, uint32_t budget) {
  std::vector<std::string> lines;
  for (const auto& r : rows)
    if (auto t = row_text(r)) lines.push_back(std::move(*t));
  std::string head = earlier_summary ? "Earlier summary:\n\n" + *earlier_summary : std::string();
  // An earlier summary may take at most half the budget, so a long one still leaves space for the
  // messages after it.
  if (estimate_tokens(head) > budget / 2) head = truncate_to_budget(head, budget / 2).text;
  uint32_t total = estimate_tokens(head);
  for (const auto& l : lines) total += estimate_tokens(l);
  size_t first = 0;
  uint32_t dropped = 0;
  if (total > budget) {
    // Drops from the oldest end and keeps the last line whatever its size. With a budget of 100, a
    // head of 20 and lines of 50, 40 and 30, the total of 140 falls to 90 after one drop.
    while (lines.size() - first >= 2 && total > budget) {
      total -= estimate_tokens(lines[first]);
      ++first;
      ++dropped;
    }
    // The one line left is cut to what the head leaves over; the check against h keeps the
    // unsigned subtraction from wrapping.
    if (total > budget && lines.size() - first == 1) {
      uint32_t h = estimate_tokens(head);
      lines[first] = truncate_to_budget(lines[first], budget > h ? budget - h : 0).text;
    }
  }
  std::vector<std::string> parts;
  if (!head.empty()) parts.push_back(std::move(head));
  if (dropped) parts.push_back(fmt::format("({} older messages omitted: they no longer fit.)", dropped));
  for (size_t i = first; i < lines.size(); ++i) parts.push_back(std::move(lines[i]));
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "\n\n";
    out += parts[i];
  }
  return out;
}

// Returns 0 when there is no room for history. Both subtractions stop at 0, since an unsigned wrap
// would turn a small context into a huge budget.
uint32_t history_budget(std::optional<uint32_t> context_size) {
  uint32_t base = kHistoryBaseWithoutContext;
  if (context_size) {
    auto share = static_cast<uint32_t>(0.7 * static_cast<double>(*context_size));
    base = share > HISTORY_RESERVE_TOKENS ? share - HISTORY_RESERVE_TOKENS : 0;
  }
  // The same history goes out with either prompt, so the longer one is set aside.
  uint32_t prompts = std::max(estimate_tokens(FLUSH_PROMPT), estimate_tokens(SUMMARY_PROMPT));
  return base > prompts ? base - prompts : 0;
}

}  // namespace korvelith_agent::compaction
