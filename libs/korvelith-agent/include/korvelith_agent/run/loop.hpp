#pragma once

// One run of the assistant, from a message to a stored answer: request assembly, the
// iterations of model turns and tool calls, the approval gate and compaction. The value
// types of where a run comes from and how it ended are in run.hpp.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <korvelith_core/cancel.hpp>
#include <korvelith_core/runtime.hpp>

#include <functional>

#include "korvelith_agent/agent.hpp"
#include "korvelith_agent/clock.hpp"
#include "korvelith_agent/config.hpp"
#include "korvelith_agent/host.hpp"
#include "korvelith_agent/memory.hpp"
#include "korvelith_agent/oai.hpp"
#include "korvelith_agent/organizer.hpp"
#include "korvelith_agent/run.hpp"
#include "korvelith_agent/state/session.hpp"
#include "korvelith_agent/state/transcript.hpp"
#include "korvelith_agent/tools.hpp"

namespace korvelith_agent::run {

// What the system prompt of a request is built from.
struct PromptSources {
  const memory::MemoryStore* memory = nullptr;
  const organizer::Organizer* organizer = nullptr;  // none: no entries
  std::filesystem::path skills_dir;
  std::vector<tools::workspace::Root> roots;
  clock::LocalTime now;
  bool may_request_writes = false;
};

// The messages of one request, and whether outside content has reached them: organizer
// cards (filed from mail) or memory beyond its seeds (saved from whatever the assistant
// read) in the system prompt, or outside content in the history. Both are judged on the
// one read the messages are built from.
struct Messages {
  std::vector<oai::ChatMessage> messages;
  bool exposed = false;
};

// The system prompt, the earlier summary if any, then the transcript's tail. `run_id` is
// the run the request belongs to: its own message is not outside content.
Messages build_messages(const PromptSources& sources, const transcript::Transcript& transcript, const Origin& origin,
                        bool tools_offered, std::string_view run_id = {});

oai::ChatRequest build_request(const config::AssistantConfig& config, const host::LlmEndpoint& endpoint,
                               std::vector<oai::ChatMessage> messages, std::vector<oai::ToolSpec> tools);
// For background work: no tools, thinking turned down.
oai::ChatRequest build_request_plain(const config::AssistantConfig& config, const host::LlmEndpoint& endpoint,
                                     std::vector<oai::ChatMessage> messages);

// Outside content is already in the tail: a tool result, a note, an earlier summary, or
// a row that an unattended run left (its reports carry what it read of mail and the
// web). Rows of `run_id` itself are judged by their kind only.
bool history_exposed(const transcript::Transcript& transcript, std::string_view run_id = {});

// Tokens each of `calls` results may take in an iteration (before the 256-token floor).
uint32_t result_budget(std::optional<uint32_t> context_size, const std::optional<oai::Usage>& last_usage,
                       uint32_t calls);
inline constexpr uint32_t kResultFloorTokens = 256;

// The prompt size past which a request is compacted first.
double compaction_threshold(std::optional<uint32_t> context_size);

// One streamed model turn, collected.
struct Turn {
  std::string text;
  std::string thinking;
  std::vector<oai::ToolCall> tool_calls;
  std::optional<oai::Usage> usage;  // the last reported
  std::optional<oai::FinishReason> finish;
};

inline constexpr size_t kTurnChannelEvents = 64;

// Streams one turn, showing every event to `on_event` before folding it in.
korvelith_core::rt::Task<std::expected<Turn, oai::LlmError>> stream_turn(
    oai::LlmClient& client, const host::LlmEndpoint& endpoint, oai::ChatRequest request,
    korvelith_core::CancelToken cancel, std::function<void(const oai::StreamEvent&)> on_event);

// One run from its message to its stored answer. Never fails: failures end the run with
// the stop "error" and are announced. The caller holds the session's run slot.
korvelith_core::rt::Task<RunOutcome> run_loop(std::shared_ptr<agent::Agent> agent,
                                              std::shared_ptr<session::Session> session,
                                              Inbound inbound, Origin origin, std::string run_id,
                                              korvelith_core::CancelToken cancel);

// Counters one run keeps across its tool calls.
struct CallCounters {
  uint32_t pending_writes = 0;
  uint32_t proposals = 0;
  bool exposed = false;
};

inline constexpr uint32_t kHeartbeatProposals = 3;

// One tool call behind the approval gate. Never fails: every refusal is an error result.
korvelith_core::rt::Task<tools::ToolResult> execute_call(agent::Agent& agent, const std::string& session,
                                                         const tools::ToolContext& ctx, const oai::ToolCall& call,
                                                         const std::string& run_id, CallCounters& counters);

// The sources of a request's system prompt, read from the agent now.
PromptSources prompt_sources(const agent::Agent& agent);

}  // namespace korvelith_agent::run
