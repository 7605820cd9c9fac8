#pragma once

// One run of the assistant, from a message to a stored answer: request assembly, the
// iterations of model turns and tool calls, the approval gate and compaction. The value
// types of where a run comes from and how it ended are in run.hpp.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "korvelith_agent/clock.hpp"
#include "korvelith_agent/config.hpp"
#include "korvelith_agent/host.hpp"
#include "korvelith_agent/memory.hpp"
#include "korvelith_agent/oai.hpp"
#include "korvelith_agent/organizer.hpp"
#include "korvelith_agent/run.hpp"
#include "korvelith_agent/tools.hpp"
#include "korvelith_agent/transcript.hpp"

namespace korvelith_agent::run {

// What the system prompt of a request is built from.
struct PromptSources {
  const memory::MemoryStore* memory = nullptr;
  const organizer::Organizer* organizer = nullptr;
  std::filesystem::path skills_dir;
  std::vector<tools::workspace::Root> roots;
  clock::LocalTime now;
  bool may_request_writes = false;
};

// The system prompt, the earlier summary if any, then the transcript's tail.
std::vector<oai::ChatMessage> build_messages(const PromptSources& sources, const transcript::Transcript& transcript,
                                             const Origin& origin, bool tools_offered);

oai::ChatRequest build_request(const config::AssistantConfig& config, const host::LlmEndpoint& endpoint,
                               std::vector<oai::ChatMessage> messages, std::vector<oai::ToolSpec> tools);
// For background work: no tools, thinking turned down.
oai::ChatRequest build_request_plain(const config::AssistantConfig& config, const host::LlmEndpoint& endpoint,
                                     std::vector<oai::ChatMessage> messages);

// Outside content (a tool result, a note, an earlier summary) is already in the tail.
bool history_exposed(const transcript::Transcript& transcript);

// Tokens each of `calls` results may take in an iteration (before the 256-token floor).
uint32_t result_budget(std::optional<uint32_t> context_size, const std::optional<oai::Usage>& last_usage,
                       uint32_t calls);
inline constexpr uint32_t kResultFloorTokens = 256;

// The prompt size past which a request is compacted first.
double compaction_threshold(std::optional<uint32_t> context_size);

}  // namespace korvelith_agent::run
