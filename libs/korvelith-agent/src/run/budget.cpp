/*
 * Estimates tokens at one per four code points, rounded up, and cuts text to such a budget at a
 * character boundary. The cutter and the prompt estimate use the same count, so text whose
 * estimate fits a budget comes back whole.
 */
#include "korvelith_agent/run/budget.hpp"

#include <korvelith_core/json.hpp>


namespace korvelith_agent::budget {

namespace {

// Counts code points without requiring valid UTF-8: every byte that is not a
// continuation byte starts a character.
uint64_t chars(std::string_view text) {
  uint64_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Rounds up: 4 characters cost 1 token, 5 cost 2, and empty text costs 0.
uint32_t quarter(uint64_t n) { return static_cast<uint32_t>((n + 3) / 4); }

}  // namespace

uint32_t estimate_tokens(std::string_view text) { return quarter(chars(text)); }

uint32_t estimate_prompt(std::span<const oai::ChatMessage> messages, std::span<const oai::ToolSchema> tools) {
  uint32_t total = 0;
  for (const auto& m : messages) {
    total += 4;
    total += estimate_tokens(m.content);
    if (m.tool_calls) {
      for (const auto& call : *m.tool_calls) {
        total += estimate_tokens(call.name);
        total += estimate_tokens(korvelith_core::json::dump(call.arguments));
      }
    }
  }
  for (const auto& t : tools) total += estimate_tokens(korvelith_core::json::dump(t.to_wire()));
  return total;
}

Truncated truncate_to_budget(std::string_view text, uint32_t budget) {
  if (estimate_tokens(text) <= budget) return {std::string(text), false};
  uint64_t keep = static_cast<uint64_t>(budget) * 4;
  size_t end = 0;
  uint64_t seen = 0;
  while (end < text.size()) {
    if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80) {
      if (seen == keep) break;
      ++seen;
    }
    ++end;
  }
  std::string out(text.substr(0, end));
  // The note is not counted against the budget, so a cut text can estimate above it, and a budget
  // of 0 leaves just the note.
  out += kTruncationNote;
  return {std::move(out), true};
}

}  // namespace korvelith_agent::budget
