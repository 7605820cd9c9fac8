/*
 * Turns the stored conversation and the settings into a model request, and works out how much room
 * is left in the context. build_messages puts the system prompt first, then a summary of compacted
 * turns if there is one, then the recent rows. While doing so it sets a flag for possible outside
 * content, and history_exposed applies the same rule to the history alone. build_request fits the
 * settings to what the endpoint supports, and build_request_plain starts from it but removes tools
 * and turns thinking down.
 */
#include <algorithm>

#include "korvelith_agent/run/loop.hpp"
#include "korvelith_agent/run/prompt.hpp"
#include "korvelith_agent/run/skills.hpp"

namespace korvelith_agent::run {

using host::ThinkingDialect;

namespace {

bool rows_exposed(const std::optional<std::string>& summary, const std::vector<transcript::TranscriptRow>& rows,
                  std::string_view run_id) {
  // The rows behind a summary can't be checked one by one any more, so a summary alone counts as
  // exposed.
  if (summary) return true;
  return std::any_of(rows.begin(), rows.end(), [&](const transcript::TranscriptRow& r) {
    // A run's end note is this system's own fixed text, not outside content.
    if (transcript::is_run_end_note(r)) return false;
    if (r.role == oai::Role::Tool || r.kind == transcript::RowKind::Note) return true;
    // Unattended rows count just when they come from another run. With an empty run_id no row is
    // treated as own, so unattended rows of the current run count too.
    const bool own = !run_id.empty() && r.run_id == run_id;
    return !own && r.origin && !r.origin->attended();
  });
}

}  // namespace

Messages build_messages(const PromptSources& sources, const transcript::Transcript& transcript, const Origin& origin,
                        bool tools_offered, std::string_view run_id) {
  prompt::PromptInputs in;
  in.origin = origin;
  if (sources.memory) in.memory = prompt::MemorySnapshot::read(*sources.memory, sources.now);
  in.skills = skills::load_skills(sources.skills_dir);
  for (const auto& r : sources.roots) in.roots.push_back(r.path);
  in.now = sources.now;
  if (sources.organizer) in.items = sources.organizer->list();
  in.memory_rules = tools_offered;
  // The write setting matters for unattended runs alone; attended ones skip the read-only notice
  // whatever it says.
  in.can_write = origin.attended() ? true : sources.may_request_writes;

  Messages out;
  out.exposed = in.memory.beyond_seeds() ||
                std::any_of(in.items.begin(), in.items.end(), [](const organizer::Item& it) {
                  // Matches the items that commitments_block and proposals_block can print: open
                  // ones, waiting proposals and dismissed proposals. If those filters change, this
                  // test has to change with them, or the flag stops describing the prompt.
                  return !it.done || (it.proposed && it.status == "Dismissed");
                });
  out.messages.push_back(oai::ChatMessage::system(prompt::build_system_prompt(in)));
  auto [summary, rows] = transcript.tail_for_prompt();
  out.exposed = out.exposed || rows_exposed(summary, rows, run_id);
  if (summary)
    out.messages.push_back(oai::ChatMessage::system(
        "Summary of the earlier part of this conversation (older turns were compacted):\n\n" + *summary));
  for (const auto& row : rows) out.messages.push_back(row.to_chat_message());
  return out;
}

oai::ChatRequest build_request(const config::AssistantConfig& config, const host::LlmEndpoint& endpoint,
                               std::vector<oai::ChatMessage> messages, std::vector<oai::ToolSpec> tools) {
  oai::ChatRequest req;
  req.model = endpoint.model;
  req.messages = std::move(messages);
  if (endpoint.supports_tools) req.tools = std::move(tools);
  switch (endpoint.thinking) {
    case ThinkingDialect::None: break;
    case ThinkingDialect::EnableThinking: req.enable_thinking = config.enable_thinking; break;
    case ThinkingDialect::ReasoningEffort: req.reasoning_effort = config.reasoning_effort; break;
    case ThinkingDialect::ReasoningStrength:
      // An effort of None leaves the field unset, the same as having no setting.
      if (config.reasoning_effort && *config.reasoning_effort != oai::ReasoningEffort::None)
        req.reasoning_strength = std::string(oai::to_string(*config.reasoning_effort));
      break;
  }
  return req;
}

oai::ChatRequest build_request_plain(const config::AssistantConfig& config, const host::LlmEndpoint& endpoint,
                                     std::vector<oai::ChatMessage> messages) {
  auto req = build_request(config, endpoint, std::move(messages), {});
  req.tools.clear();
  // Runs after build_request so that it overrides what the configuration chose, using the lowest
  // value this code has for each dialect.
  switch (endpoint.thinking) {
    case ThinkingDialect::None: break;
    case ThinkingDialect::EnableThinking: req.enable_thinking = false; break;
    case ThinkingDialect::ReasoningEffort: req.reasoning_effort = oai::ReasoningEffort::None; break;
    case ThinkingDialect::ReasoningStrength: req.reasoning_strength = "low"; break;
  }
  return req;
}

bool history_exposed(const transcript::Transcript& transcript, std::string_view run_id) {
  auto [summary, rows] = transcript.tail_for_prompt();
  return rows_exposed(summary, rows, run_id);
}

// Splits the remaining context evenly among the pending calls. A context of 32000 gives a limit of
// 22400; after 10000 used tokens 12400 remain, 7804 after the reserve, so two calls get 3902 each.
// Without a context size or usage, 5734 less the reserve leaves 1138 for one call.
uint32_t result_budget(std::optional<uint32_t> context_size, const std::optional<oai::Usage>& last_usage,
                       uint32_t calls) {
  constexpr uint32_t kReserve = 4596, kCeiling = 12000, kFallback = 5734;
  uint32_t limit = context_size ? static_cast<uint32_t>(static_cast<double>(*context_size) * 0.7) : kFallback;
  uint32_t room = limit;
  if (last_usage) {
    // Summed in 64 bits so that two large counts can't wrap. The comparison below comes before the
    // subtraction for the same reason.
    uint64_t used = static_cast<uint64_t>(last_usage->input_tokens) + last_usage->output_tokens;
    room = used >= limit ? 0 : static_cast<uint32_t>(limit - used);
  }
  room = room > kReserve ? room - kReserve : 0;
  room = std::min(room, kCeiling);
  // Zero calls are treated as one, which avoids dividing by zero.
  return room / std::max<uint32_t>(calls, 1);
}

double compaction_threshold(std::optional<uint32_t> context_size) {
  // Uses the same 0.7 share as result_budget; keep the two in step, fallback included.
  return context_size ? static_cast<double>(*context_size) * 0.7 : 5734.4;
}

}  // namespace korvelith_agent::run
