/*
 * Carries one run from its inbound message to its outcome. run_loop waits for a model permit,
 * makes sure the user's message is stored, then alternates model turns with tool calls until a
 * turn asks for no tools or the cap is reached, when one last turn is made without tools. RunState
 * holds what the steps share, and execute_call decides whether a call runs, is refused or waits
 * for the owner's approval. The counters tie turns together: outside content already read and
 * writes already queued restrict later calls. When the prompt grows too large, the history is
 * compacted and the messages are rebuilt from the transcript.
 */
#include <fmt/format.h>

#include <algorithm>

#include "korvelith_agent/agent/tool_context.hpp"
#include "korvelith_agent/run/budget.hpp"
#include "korvelith_agent/run/compaction.hpp"
#include "korvelith_agent/run/prompt.hpp"
#include "korvelith_agent/run/loop.hpp"
#include "korvelith_agent/tools/notify_tools.hpp"

namespace korvelith_agent::run {

using events::AgentEvent;
using events::EventKind;
using korvelith_core::rt::Task;
using oai::LlmError;
using transcript::NewRow;

// Holds a pointer to the agent's memory, so the result must not outlive the agent. The time is
// read here, which gives each rebuilt prompt a fresh one.
PromptSources prompt_sources(const agent::Agent& agent) {
  return {&agent.memory(), agent.organizer(), agent.skills_dir(), agent.roots(), agent.host().now(),
          agent.config().may_request_writes};
}

namespace {

constexpr uint32_t kCompactionAttempts = 2;

// What one run carries from its start to its end.
struct RunState {
  std::shared_ptr<agent::Agent> agent;
  std::shared_ptr<session::Session> session;
  std::string key;
  Origin origin;
  std::string run_id;
  korvelith_core::CancelToken cancel;
  host::LlmEndpoint endpoint;
  std::shared_ptr<const embed::Embedder> embedder;  // none: no embedding model
  bool attended = true;
  std::vector<oai::ToolSchema> schemas;
  bool use_tools = false;
  uint64_t cap = 1;
  CallCounters counters;
  // Usage reported for the latest turn that gave any. It is cleared after a compaction, because it
  // then describes a prompt that no longer exists.
  std::optional<oai::Usage> last_usage;
  // The latest non-empty assistant text, including text that came along with tool calls, so a
  // cancelled run can still return what was said so far.
  std::string answer;
  std::vector<std::string> notices;

  void emit(EventKind::Value kind) const { agent->emit(AgentEvent{key, run_id, EventKind{std::move(kind)}}); }
  void emit_row(const transcript::TranscriptRow& row) const { emit(EventKind::Message{row}); }

  // Rebuilt for every request; outside content reaching the system prompt counts as
  // exposure just as a tool result in the history does.
  std::vector<oai::ChatMessage> messages() {
    auto built = build_messages(prompt_sources(*agent), session->transcript(), origin, use_tools, run_id);
    // Sticky: once set, a later rebuild that finds no outside content cannot clear it.
    counters.exposed = counters.exposed || built.exposed;
    return std::move(built.messages);
  }

  // A run that stops without an answer says so in its session, so that at the next start
  // it is not taken for one a crash cut short. A failed write only costs that mark.
  void end_unanswered(std::string_view note) const {
    auto ended = session->transcript().end_run(run_id, note);
    if (ended && *ended) emit_row(**ended);
  }

  // Emits the closing event and builds the outcome without touching the transcript. finish first
  // writes the end mark for cancelled and capped runs; fail comes straight here because it has
  // already written its own mark and emitted the error.
  RunOutcome finished(RunStop stop, std::string text, std::optional<oai::Usage> usage, bool suppressed,
                      std::vector<std::string> notes) const {
    emit(EventKind::RunFinished{stop, usage, suppressed});
    return RunOutcome{run_id, std::move(text), std::move(notes), std::move(stop), usage, suppressed};
  }
  RunOutcome finish(RunStop stop, std::string text, std::optional<oai::Usage> usage, bool suppressed,
                    std::vector<std::string> notes) const {
    if (std::holds_alternative<RunStop::Cancelled>(stop.value)) end_unanswered(transcript::kStoppedNote);
    else if (std::holds_alternative<RunStop::MaxIterations>(stop.value)) end_unanswered(transcript::kNoAnswerNote);
    return finished(std::move(stop), std::move(text), usage, suppressed, std::move(notes));
  }
  RunOutcome cancelled() const { return finish(RunStop{RunStop::Cancelled{}}, answer, last_usage, false, notices); }
  RunOutcome fail(const std::string& message) const {
    end_unanswered(transcript::kFailedNote);
    emit(EventKind::Error{message});
    // Notices queued before the failure still reach the owner.
    return finished(RunStop{RunStop::Error{message}}, {}, std::nullopt, false, notices);
  }
};

// A heartbeat is suppressed unless it queued a notice, whatever its answer says. A job is
// suppressed when its answer counts as no reply, even if it queued notices. Runs of other origins
// are not suppressed.
bool suppressed_for(const RunState& s) {
  if (std::holds_alternative<Origin::Heartbeat>(s.origin.value)) return s.notices.empty();
  if (std::holds_alternative<Origin::Job>(s.origin.value)) return prompt::is_no_reply(s.answer);
  return false;
}

// A run's calls get all of the agent's state; the computer's calendar as the host allows.
tools::ToolContext tool_context(const RunState& s, uint32_t result_budget) {
  return agent::tool_context(*s.agent, {.origin = s.origin,
                                        .attended = s.attended,
                                        .exposed = s.counters.exposed,
                                        .result_budget = result_budget,
                                        .embedder = s.embedder});
}

// A job whose prompt was written after outside content had been read.
bool job_exposed(const agent::Agent& agent, const Origin& origin) {
  const auto* job = std::get_if<Origin::Job>(&origin.value);
  if (!job || !agent.jobs()) return false;
  auto stored = agent.jobs()->get(job->id);
  return stored && stored->exposed;
}

// Takes the larger of the estimate and the last reported input, since the character count can run
// low: an estimate of 3000 with 5000 reported measures 5000.
uint32_t measure(const std::vector<oai::ChatMessage>& messages, const std::vector<oai::ToolSchema>& tools,
                 const std::optional<oai::Usage>& last) {
  uint32_t m = budget::estimate_prompt(messages, tools);
  if (last) m = std::max(m, last->input_tokens);
  return m;
}

}  // namespace

// Settles one tool call. Tools that neither act nor send anything out run at once, and so do
// sending tools while the run has read no outside content; the rest pass the refusals below and
// are queued rather than run. Refusals come back as error results, so the model can read the
// reason and carry on. The order matters: an approval must not be created for a call that a later
// check would have refused.
Task<tools::ToolResult> execute_call(agent::Agent& agent, const std::string& session, const tools::ToolContext& ctx,
                                     const oai::ToolCall& call, const std::string& run_id, CallCounters& counters) {
  using tools::ToolClass;
  using tools::ToolResult;
  // Refused here rather than left to the registry: the gate below must never be
  // reached without the tool whose class it judges.
  auto tool = agent.tools().get(call.name);
  if (!tool) co_return ToolResult::error(fmt::format("Unknown tool: {}", call.name));

  if (call.name == "propose_commitment" && std::holds_alternative<Origin::Heartbeat>(ctx.origin.value)) {
    if (counters.proposals >= kHeartbeatProposals)
      co_return ToolResult::error(fmt::format(
          "not proposed: this check already proposed {} cards. Propose only what the owner must act on; the rest is "
          "not worth a card",
          kHeartbeatProposals));
    auto result = co_await tools::ToolRegistry::dispatch(tool, ctx, call);
    // A proposal that failed does not use up one of the heartbeat's places.
    if (!result.is_error) ++counters.proposals;
    co_return result;
  }

  const bool acts = tool->tool_class() == ToolClass::Acts;
  // Uses the run's live counters rather than the copy in ctx, which was made before this turn's
  // calls began.
  const bool gated_out = !acts && tool->sends_out() && counters.exposed;
  // The tool judged here is the one that runs: the registry may have changed since.
  if (!acts && !gated_out) co_return co_await tools::ToolRegistry::dispatch(tool, ctx, call);

  // Nothing is dispatched on this path, so availability and argument shape have to be checked here
  // before the call is queued.
  if (!tool->available(ctx)) co_return ToolResult::error(fmt::format("{} is not available in this run", call.name));
  const auto& cfg = agent.config();
  if (!ctx.attended && !cfg.may_request_writes) {
    if (acts)
      co_return ToolResult::error(fmt::format(
          "{} changes something, and this is an unattended run that may not: describe what you would do and the "
          "owner can ask for it in conversation",
          call.name));
    co_return ToolResult::error(fmt::format(
        "{} not run: this unattended run has read outside content, and a request that leaves this machine after "
        "that needs the owner's approval. Say what you wanted to look up instead",
        call.name));
  }
  // The limit binds unattended runs alone. With a maximum of 3, the fourth new write is refused,
  // while an attended run may go on queuing.
  if (!ctx.attended && counters.pending_writes >= cfg.max_pending_writes)
    co_return ToolResult::error(fmt::format("{} not queued: this run already has {} write(s) waiting for approval",
                                            call.name, counters.pending_writes));
  // A string here is argument text that did not parse; it is echoed back so the model can see what
  // it sent.
  if (call.arguments.is_string())
    co_return ToolResult::error(
        fmt::format("{}: arguments were not valid JSON: {}", call.name, call.arguments.get<std::string>()));
  // Only null stands for no arguments; anything else that is no object is a call the
  // model never made, so it is refused as a direct call would be, not queued as {}.
  if (!call.arguments.is_null() && !call.arguments.is_object())
    co_return ToolResult::error(fmt::format("{}: arguments must be a JSON object, got {}", call.name,
                                            korvelith_core::json::dump(call.arguments)));
  // A call the run's context cannot settle (which account it acts from) is refused here:
  // it never becomes an approval that would settle it later.
  auto held = tool->held_arguments(ctx, call.arguments.is_object() ? call.arguments : korvelith_core::json::Json::object());
  if (!held) co_return std::move(held.error());
  auto args = std::move(*held);
  // Named first: g++ 12 mishandles temporaries made in the arguments of a co_await.
  std::filesystem::path first_root;
  if (!ctx.roots.empty()) first_root = ctx.roots.front().path;
  auto queuing = agent.runs().queue_approval(session, run_id, call.name, std::move(args), ctx.origin, std::move(first_root));
  auto queued = co_await std::move(queuing);
  if (!queued)
    co_return ToolResult::error(fmt::format("could not queue {} for approval: {}", call.name, queued.error()));
  const auto& a = queued->approval;
  // This is tested before already_pending because the advice differs: here the call may have run,
  // there it certainly has not.
  if (queued->outcome_unknown)
    co_return ToolResult::ok(fmt::format(
        "This exact call (#{}, {}) was being decided when that decision was interrupted, so it may have run. It was "
        "not queued again. Don't ask for it again: tell the owner, who can check whether it ran.",
        a.id, a.summary));
  if (queued->already_pending)
    co_return ToolResult::ok(fmt::format(
        "This exact call is already waiting for the owner's approval as #{} ({}). It has not run and was not queued "
        "again. Don't ask for it again; you will get the outcome in a later turn.",
        a.id, a.summary));
  // Counts only calls newly queued by this run; a repeat of a waiting call returned above and
  // takes no place under the limit.
  ++counters.pending_writes;
  co_return ToolResult::ok(fmt::format(
      "Queued for the owner's approval as #{} ({}). It has not run. Tell the owner what you asked to do and why; you "
      "will get the outcome in a later turn. Do not retry.",
      a.id, a.summary));
}

Task<RunOutcome> run_loop(std::shared_ptr<agent::Agent> agent, std::shared_ptr<session::Session> session,
                          Inbound inbound, Origin origin, std::string run_id, korvelith_core::CancelToken cancel) {
  RunState s{agent, session, session->key().str(), origin, run_id, cancel};
  auto& transcript = session->transcript();
  const std::string& key = s.key;

  s.emit(EventKind::RunStarted{origin});
  // The permit sits in a local of this coroutine, so it is held through compactions and tool calls
  // until the run returns. An empty one is treated as a cancellation.
  auto permit = co_await agent->acquire_model(cancel);
  if (!permit) co_return s.finish(RunStop{RunStop::Cancelled{}}, {}, std::nullopt, false, {});

  auto endpoint = co_await agent->host().llm_endpoint();
  if (!endpoint) co_return s.fail(fmt::format("model unavailable: {}", endpoint.error()));
  s.endpoint = std::move(*endpoint);
  s.embedder = co_await agent->embedder();

  // The message is already in the transcript, so it is announced but not appended again. Asking
  // for rows after stored_seq - 1 makes that row the first candidate.
  if (inbound.stored_seq) {
    for (const auto& row : transcript.rows_after(*inbound.stored_seq - 1))
      if (row.seq == *inbound.stored_seq) s.emit_row(row);
  } else {
    if (auto r = transcript.recover(); !r) co_return s.fail(fmt::format("transcript: {}", r.error().message));
    auto user = transcript.append(NewRow::user(inbound.text, run_id, origin));
    if (!user) co_return s.fail(fmt::format("transcript: {}", user.error().message));
    s.emit_row(*user);
  }

  // Must be set before tool_context is called, because the context copies it.
  s.attended = origin.attended();
  // This context serves only to choose schemas and no call runs with it, hence the result budget
  // of 0.
  s.schemas = agent->tools().schemas_for(tool_context(s, 0), s.attended || agent->config().may_request_writes);
  s.use_tools = s.endpoint.supports_tools && !s.schemas.empty();
  // A configured 0 becomes 1, so a run gets at least one turn with tools before the closing one.
  s.cap = std::max<uint64_t>(1, agent->config().max_iterations);
  s.counters.exposed = history_exposed(transcript, run_id) || job_exposed(*agent, origin);
  // Stands unless a turn ends without tool calls inside the cap; the closing turn does not change
  // it.
  RunStop stop{RunStop::MaxIterations{}};

  // The bound is inclusive: a cap of 3 gives turns 0 to 2 with tools and turn 3 as the closing one
  // without.
  for (uint64_t r = 0; r <= s.cap; ++r) {
    if (cancel.is_cancelled()) co_return s.cancelled();
    const bool last = r == s.cap;
    if (last) {
      auto row = NewRow::note(
          fmt::format("Stopped after {} tool iterations. No more tools this run: answer now with what you have.", s.cap),
          run_id);
      row.kind = transcript::RowKind::Directive;
      // Stored before the messages are built, so the closing turn's prompt can include it. If the
      // write fails the turn still goes ahead, since its tools are withheld anyway.
      if (auto stored = transcript.append(std::move(row))) s.emit_row(*stored);
    }
    const std::vector<oai::ToolSchema> tools = (s.use_tools && !last) ? s.schemas : std::vector<oai::ToolSchema>{};
    auto messages = s.messages();

    const double threshold = compaction_threshold(s.endpoint.context_size);
    // Compacts ahead of the request, at most kCompactionAttempts times. An error or a pass with
    // nothing to compact ends the loop, and the request is then sent as it stands.
    for (uint32_t done = 0; done < kCompactionAttempts;) {
      if (threshold >= measure(messages, tools, s.last_usage)) break;
      auto c = co_await compaction::flush_then_compact(*agent, key, transcript, run_id, s.endpoint, cancel);
      if (!c) {
        s.emit(EventKind::Error{fmt::format("compaction skipped: {}", c.error())});
        break;
      }
      if (!*c) break;
      // Without this reset the old figure would keep winning in measure: with a threshold of 6000
      // and 8000 reported, a prompt compacted to 2000 would still measure 8000 and be compacted
      // again.
      s.last_usage.reset();
      messages = s.messages();
      ++done;
    }

    bool retried = false;
    std::optional<Turn> turn;
    while (!turn) {
      auto request = build_request(agent->config(), s.endpoint, messages, tools);
      auto streamed = co_await stream_turn(agent->llm(), s.endpoint, std::move(request), cancel,
                                           [&s](const oai::StreamEvent& ev) {
                                             if (auto* d = std::get_if<oai::StreamEvent::Delta>(&ev.value))
                                               s.emit(EventKind::Delta{d->text});
                                             else if (auto* t = std::get_if<oai::StreamEvent::Thinking>(&ev.value))
                                               s.emit(EventKind::Thinking{t->text});
                                           });
      if (streamed) {
        turn = std::move(*streamed);
        break;
      }
      const LlmError& err = streamed.error();
      if (err.kind == LlmError::Kind::Cancelled) co_return s.cancelled();
      // An overflowing prompt gets one retry per iteration; a second overflow, or an error of
      // another kind, ends the run.
      if (err.kind != LlmError::Kind::ContextExceeded || retried) co_return s.fail(err.display());
      retried = true;
      const std::string& m = err.message;
      // The model has rejected the prompt, so the first pass runs whatever the estimate says. A
      // second follows only if the new estimate is still over the threshold.
      for (uint32_t done = 0;;) {
        auto c = co_await compaction::flush_then_compact(*agent, key, transcript, run_id, s.endpoint, cancel);
        if (!c) co_return s.fail(fmt::format("{} (compaction failed: {})", m, c.error()));
        if (!*c) {
          // Nothing was compacted, so a retry would send the same prompt again; the run fails with
          // the model's own message instead.
          if (done == 0) co_return s.fail(m);
          break;
        }
        s.last_usage.reset();
        messages = s.messages();
        ++done;
        if (done == 1 && threshold < budget::estimate_prompt(messages, tools)) continue;
        break;
      }
      s.emit(EventKind::Error{"the prompt exceeded the context window; compacted the conversation and retrying"});
    }

    if (turn->usage) s.last_usage = turn->usage;
    // Reads turn by reference, so the row carries the thinking and usage of the turn being
    // handled.
    auto assistant_row = [&](std::vector<oai::ToolCall> calls) {
      auto row = NewRow::assistant(turn->text, std::move(calls), run_id);
      if (!turn->thinking.empty()) row.thinking = turn->thinking;
      if (turn->usage) {
        row.input_tokens = turn->usage->input_tokens;
        row.output_tokens = turn->usage->output_tokens;
      }
      return transcript.append(std::move(row));
    };

    if (last) {
      if (!turn->text.empty()) {
        // Calls made in the closing turn are left out of the row, because nothing will run them or
        // store their results.
        auto stored = assistant_row({});
        if (!stored) co_return s.fail(fmt::format("transcript: {}", stored.error().message));
        s.emit_row(*stored);
      }
      // Text counts as the answer only if no calls came with it. Otherwise an unattended run
      // returns nothing, while an attended one keeps its earlier text or falls back to the stop
      // message.
      if (turn->tool_calls.empty() && !turn->text.empty()) {
        s.answer = turn->text;
      } else if (!s.attended) {
        s.answer.clear();
      } else if (s.answer.empty()) {
        s.answer = fmt::format("Stopped after {} tool iterations.", s.cap);
      }
      break;
    }

    if (turn->text.empty() && turn->tool_calls.empty()) co_return s.fail("empty response from model");
    // The row with the calls is stored before any of them runs, so their results follow it in the
    // transcript.
    auto stored = assistant_row(turn->tool_calls);
    if (!stored) co_return s.fail(fmt::format("transcript: {}", stored.error().message));
    s.emit_row(*stored);
    if (!turn->text.empty()) s.answer = turn->text;
    if (turn->tool_calls.empty()) {
      stop = RunStop{RunStop::Completed{}};
      break;
    }

    const auto n = static_cast<uint32_t>(turn->tool_calls.size());
    // The result budget is worked out for n calls, but no call gets less than kResultFloorTokens,
    // even in a nearly full context.
    const uint32_t share = std::max(result_budget(s.endpoint.context_size, s.last_usage, n), kResultFloorTokens);
    auto ctx = tool_context(s, share);
    for (const auto& call : turn->tool_calls) {
      if (cancel.is_cancelled()) {
        (void)transcript.append(NewRow::tool(call.id, "Error: run cancelled before this tool ran", true, run_id));
        co_return s.cancelled();
      }
      s.emit(EventKind::ToolCallStarted{call});
      auto result = co_await execute_call(*agent, key, ctx, call, run_id, s.counters);
      // Has to come before notice_from, which must see the refusal; otherwise a repeated notice
      // would be queued for the owner again.
      result = tools::notify_tools::refuse_repeat(call, std::move(result), s.notices, agent->notified(),
                                                  agent->host().now());
      if (auto notice = tools::notify_tools::notice_from(call, result)) s.notices.push_back(std::move(*notice));
      // The event and the transcript row carry the same cut text, so what is shown is also what
      // the model reads next turn.
      auto cut = budget::truncate_to_budget(result.text, share);
      s.emit(EventKind::ToolResult{call.id, call.name, cut.text, result.is_error});
      auto row = transcript.append(NewRow::tool(call.id, std::move(cut.text), result.is_error, run_id));
      if (!row) co_return s.fail(fmt::format("transcript: {}", row.error().message));
      s.emit_row(*row);
    }
    // Any turn with tool calls counts as exposure, whichever tools they were. It is set after the
    // loop because calls made together were chosen before the model saw any of their results.
    s.counters.exposed = true;
  }

  // Reached from a completed answer or the closing turn; cancellations and failures have returned
  // earlier.
  co_return s.finish(stop, s.answer, s.last_usage, suppressed_for(s), s.notices);
}

}  // namespace korvelith_agent::run
