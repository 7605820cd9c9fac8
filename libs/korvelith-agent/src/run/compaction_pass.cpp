/*
 * Replaces older conversation with a summary in up to two model turns over the same rendered
 * history: a flush turn that may save facts through the `remember` tool, then a summary turn whose
 * text is appended as a compaction row. It returns true once that row is stored, false when there
 * is too little to compact, and an error otherwise. The append comes last, so a failed turn leaves
 * the conversation unsummarised, though memories saved by the flush remain.
 */
#include <fmt/format.h>

#include "korvelith_agent/run/budget.hpp"
#include "korvelith_agent/run/compaction.hpp"
#include "korvelith_agent/run/loop.hpp"

namespace korvelith_agent::compaction {

using korvelith_core::rt::Task;

namespace {
std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}
}  // namespace

Task<std::expected<bool, std::string>> flush_then_compact(agent::Agent& agent, const std::string& session,
                                                          transcript::Transcript& transcript,
                                                          const std::string& run_id,
                                                          const host::LlmEndpoint& endpoint,
                                                          korvelith_core::CancelToken cancel) {
  auto [summary, rows] = transcript.tail_for_prompt();
  if (rows.empty()) co_return false;

  // Rows from the current run onward are left out, so its own request stays in the prompt in full.
  // With rows of runs A, A, B and B running, count is 2. If the current run already owns the first
  // of several rows, all of them are summarised; if it owns the sole row, there is nothing to
  // compact.
  size_t count = rows.size();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].run_id != run_id) continue;
    if (i > 0) {
      count = i;
    } else if (rows.size() == 1) {
      co_return false;
    }
    break;
  }
  std::span<const transcript::TranscriptRow> chosen(rows.data(), count);

  uint32_t measure = 0;
  for (const auto& r : chosen)
    if (auto t = row_text(r)) measure += budget::estimate_tokens(*t);
  if (measure < MIN_COMPACT_TOKENS) co_return false;
  // Stored with the summary to mark the last row it covers.
  const uint64_t through = chosen.back().seq;

  // With no room for any history, the summary could only say nothing and would still
  // replace the conversation in every later prompt.
  const uint32_t room = history_budget(endpoint.context_size);
  if (room == 0) co_return std::unexpected(std::string(kNoRoom));
  const std::string history = history_text(summary, chosen, room);
  auto silent = [](const oai::StreamEvent&) {};

  // The flush turn runs unattended on the whole history: only a tool that changes the
  // assistant's own memory and sends nothing out may be offered there.
  auto remember = agent.tools().get("remember");
  if (remember && (remember->tool_class() != tools::ToolClass::OwnState || remember->sends_out())) remember.reset();
  if (endpoint.supports_tools && remember) {
    tools::ToolContext ctx;
    ctx.memory = &agent.memory();
    ctx.skills_dir = agent.skills_dir();
    ctx.now = agent.host().now();
    ctx.origin = run::Origin::app();
    ctx.attended = false;
    ctx.result_budget = 0;
    std::vector<oai::ChatMessage> messages{
        oai::ChatMessage::system(std::string(FLUSH_PROMPT)),
        oai::ChatMessage::user(history + "\n\n---\n\nSave what matters now, then reply OK.")};
    auto request = run::build_request(agent.config(), endpoint, std::move(messages), {remember->schema()});
    auto turn = co_await run::stream_turn(agent.llm(), endpoint, std::move(request), cancel, silent);
    // A failed flush stops the pass before the summary, so detail is not replaced without its
    // chance to be saved. A single failed `remember` call is merely left out of the saved count.
    if (!turn) co_return std::unexpected(fmt::format("flush turn: {}", turn.error().display()));
    uint32_t saved = 0;
    for (const auto& call : turn->tool_calls) {
      if (call.name != "remember") continue;
      auto result = co_await tools::ToolRegistry::dispatch(remember, ctx, call);
      if (!result.is_error) ++saved;
    }
    if (saved > 0)
      agent.emit({session, run_id,
                  {events::EventKind::Notice{"Memory",
                                             fmt::format("Saved {} item(s) before compacting the conversation.",
                                                         saved)}}});
  }

  std::vector<oai::ChatMessage> messages{oai::ChatMessage::system(std::string(SUMMARY_PROMPT)),
                                         oai::ChatMessage::user(history + "\n\n---\n\nWrite the summary now.")};
  auto request = run::build_request(agent.config(), endpoint, std::move(messages), {});
  auto turn = co_await run::stream_turn(agent.llm(), endpoint, std::move(request), cancel, silent);
  if (!turn) co_return std::unexpected(fmt::format("summary turn: {}", turn.error().display()));
  // This is a view into turn->text, so turn must stay alive until the text is copied into the new
  // row.
  auto text = trim(turn->text);
  // A reply of nothing but whitespace is an error, because storing it would replace the
  // conversation with nothing.
  if (text.empty()) co_return std::unexpected(std::string("summary turn produced no text"));

  auto stored = transcript.append(transcript::NewRow::compaction(std::string(text), through, run_id));
  if (!stored) co_return std::unexpected(stored.error().message);
  agent.emit({session, run_id, {events::EventKind::Message{*stored}}});
  co_return true;
}

}  // namespace korvelith_agent::compaction
