#pragma once

// The agent's one token estimate: a quarter token per character. Every size decision of
// a run (does the prompt fit, how much of a tool result may enter, how much history to
// summarise) rests on it, never on a tokenizer.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "korvelith_agent/oai.hpp"

namespace korvelith_agent::budget {

// Appended to a text cut to its budget.
inline constexpr std::string_view kTruncationNote =
    "\n\n(Note: result exceeded the run's context budget and was truncated.)";

// ceil(characters / 4), characters being Unicode code points.
uint32_t estimate_tokens(std::string_view text);

// A whole request: 4 per message plus its content and tool calls, plus every offered
// tool in its request form.
uint32_t estimate_prompt(std::span<const oai::ChatMessage> messages, std::span<const oai::ToolSchema> tools);

struct Truncated {
  std::string text;
  bool cut = false;
};

// The text when it fits, else its first budget*4 characters followed by the note.
Truncated truncate_to_budget(std::string_view text, uint32_t budget);

}  // namespace korvelith_agent::budget
