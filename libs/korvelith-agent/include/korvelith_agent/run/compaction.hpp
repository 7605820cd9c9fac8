#pragma once

// Compaction keeps a session's prompt inside the model's window: the older part of the
// tail is replaced, in later prompts, by a summary the model writes itself. This header
// holds the pass and the rendering of rows into the text that is summarised.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <korvelith_core/cancel.hpp>
#include <korvelith_core/runtime.hpp>

#include <expected>

#include "korvelith_agent/agent.hpp"
#include "korvelith_agent/host.hpp"
#include "korvelith_agent/state/transcript.hpp"

namespace korvelith_agent::compaction {

inline constexpr uint32_t MIN_COMPACT_TOKENS = 2048;
inline constexpr uint32_t HISTORY_RESERVE_TOKENS = 1524;
inline constexpr uint32_t kHistoryBaseWithoutContext = 4210;
inline constexpr uint32_t kCallArgumentsTokens = 200;
inline constexpr uint32_t kResultTokens = 1000;

// Why a pass refuses a window too small to hold any history.
inline constexpr std::string_view kNoRoom = "the context window is too small to summarise the conversation";

extern const std::string_view FLUSH_PROMPT;
extern const std::string_view SUMMARY_PROMPT;

// The row as the summariser sees it; none for rows that say nothing (an assistant row
// with blank content and no calls).
std::optional<std::string> row_text(const transcript::TranscriptRow& row);

// The earlier summary and the rows, oldest lines dropped (and noted) to fit `budget`.
std::string history_text(const std::optional<std::string>& earlier_summary,
                         std::span<const transcript::TranscriptRow> rows, uint32_t budget);

// Tokens the history text may take for an endpoint's context size.
uint32_t history_budget(std::optional<uint32_t> context_size);

// One pass: a flush turn that may save memory, then a summary turn whose text becomes a
// compaction row. True when compacted, false when there was nothing worth compacting,
// else the failure text; a failed pass changes no row.
korvelith_core::rt::Task<std::expected<bool, std::string>> flush_then_compact(
    agent::Agent& agent, const std::string& session, transcript::Transcript& transcript, const std::string& run_id,
    const host::LlmEndpoint& endpoint, korvelith_core::CancelToken cancel);

}  // namespace korvelith_agent::compaction
