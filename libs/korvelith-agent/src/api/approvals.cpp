#include "korvelith_agent/api/approvals.hpp"

#include <fmt/format.h>

#include "korvelith_agent/agent/tool_context.hpp"
#include "korvelith_agent/run/budget.hpp"

namespace korvelith_agent::api {

using korvelith_core::rt::Task;
using korvelith_core::decode::quote;

namespace {

constexpr size_t kResolvedLimit = 100;
constexpr uint32_t kCallBudget = 2048;      // tokens the held call's result may take
constexpr uint32_t kNoteBudget = 12'000;    // tokens of that result the note keeps

ApiError not_pending(std::string_view id) {
  return ApiError(codes::approval_not_pending,
                  fmt::format("no pending approval {} (already decided, or expired)", quote(id)));
}

// What the held call may use: the agent's stores, the host's mirrors and its web search
// settings (a held web_search is the reason an exposed run asks at all), as an attended
// call the owner has just allowed; no embedder and not the computer's own calendar.
tools::ToolContext decision_context(const agent::Agent& agent, const std::string& id, clock::LocalTime now) {
  return agent::tool_context(agent, {.origin = run::Origin::approval_resume(id),
                                     .attended = true,
                                     .result_budget = kCallBudget,
                                     .now = now,
                                     .local_calendar = agent::LocalCalendar::Withheld});
}

// Holds the agent for as long as the resume run takes.
Task<void> resume(std::shared_ptr<agent::Agent> agent, std::string key, std::string message, std::string id,
                  bool deliver) {
  co_await agent->runs().resume_after_approval(std::move(key), std::move(message), std::move(id), deliver);
}

Json list_of(const auto& records) {
  Json out = Json::array();
  for (const auto& r : records) out.push_back(Json(r.to_json()));
  return out;
}

}  // namespace

Result approvals_list(const agent::Agent& agent, const ApprovalsQuery& query) {
  const std::string state = query.state.value_or("pending");
  if (state == "pending") {
    const auto& store = agent.approvals();
    auto unknown = store.interrupted();
    if (!query.session) return Json{{"pending", list_of(store.pending())}, {"outcome_unknown", list_of(unknown)}};
    auto key = session_key(*query.session);
    if (!key) return std::unexpected(key.error());
    std::erase_if(unknown, [&](const approvals::PendingApproval& a) { return a.session != key->str(); });
    return Json{{"pending", list_of(store.pending_for_session(key->str()))}, {"outcome_unknown", list_of(unknown)}};
  }
  if (state == "resolved") return Json{{"resolved", list_of(agent.approvals().resolved(kResolvedLimit))}};
  return std::unexpected(
      ApiError(codes::bad_state, fmt::format("state must be pending or resolved, not {}", quote(state))));
}

// The claim (a rename and a folder sync) and the record (the log, the transcript's note)
// run on the blocking pool; only the approved call itself, which may wait on a server,
// is awaited on the runtime.
Task<Result> decide(std::shared_ptr<agent::Agent> agent, std::string id, approvals::Outcome outcome,
                    std::string by) {
  // Optional only because a pool job's result must have an empty state.
  using Claimed = std::expected<std::optional<std::pair<approvals::Decision, clock::LocalTime>>, ApiError>;
  auto claim = [agent, id]() -> Claimed {
    // The claim, not a plain read: it is on disk before the call can run, so a second
    // decision arriving meanwhile finds nothing pending and the call runs once.
    auto decision = agent->approvals().begin_decision(id);
    if (!decision) {
      using Kind = approvals::DecisionError::Kind;
      if (decision.error().kind == Kind::Failed)
        return std::unexpected(ApiError(codes::approval_failed, decision.error().message));
      if (decision.error().kind == Kind::OutcomeUnknown)
        return std::unexpected(ApiError(codes::approval_outcome_unknown, decision.error().message));
      return std::unexpected(not_pending(id));
    }
    return std::optional<std::pair<approvals::Decision, clock::LocalTime>>(
        std::in_place, std::move(*decision), agent->host().now());
  };
  auto claiming = korvelith_core::rt::blocking(std::move(claim));
  auto claimed = co_await std::move(claiming);
  if (!claimed) co_return std::unexpected(std::move(claimed.error()));
  auto& claim_made = **claimed;
  const approvals::PendingApproval approval = claim_made.first.approval();
  const auto now = claim_made.second;
  const bool approved = outcome == approvals::Outcome::Approved;

  std::optional<approvals::CallResult> ran;
  if (approved) {
    const auto ctx = decision_context(*agent, id, now);
    const oai::ToolCall call{"approved-" + id, approval.tool, approval.args};
    // One lookup, and the tool it found is the one that runs.
    auto tool = agent->tools().get(approval.tool);
    auto result = co_await tools::ToolRegistry::dispatch(tool, ctx, call);
    ran = approvals::CallResult{std::move(result.text), result.is_error};
  }

  auto record = [agent, id = std::move(id), outcome, by = std::move(by), approval, now, approved, ran = std::move(ran),
                 decision = std::move(claim_made.first)]() mutable -> Result {
    const auto& store = agent->approvals();
    auto resolved = store.resolve(std::move(decision), outcome, by, now, ran);
    if (!resolved) return std::unexpected(ApiError(codes::approval_failed, resolved.error().message));

    agent->emit({approval.session, approval.run_id, {events::EventKind::ApprovalResolved{id, outcome}}});

    // The note is the record the owner and the next run read; failing to write it leaves
    // the decision standing.
    transcript::NewRow note =
        approved ? transcript::NewRow::approval_note(
                       fmt::format("Approval #{} ({}) was approved by {} and ran{}.", id, approval.summary, by,
                                   ran->is_error ? ", but it failed" : ""),
                       approval.tool, budget::truncate_to_budget(ran->text, kNoteBudget).text, ran->is_error,
                       approval.run_id)
                 : transcript::NewRow::note(
                       fmt::format("Approval #{} ({}) was denied by {}. Do not retry it.", id, approval.summary, by),
                       approval.run_id);
    if (auto key = session::SessionKey::parse(approval.session)) {
      if (auto session = agent->sessions().get_or_create(*key)) {
        if (auto row = (*session)->transcript().append(std::move(note)))
          agent->emit({approval.session, approval.run_id, {events::EventKind::Message{std::move(*row)}}});
      }
    }

    std::string tail;
    {
      std::string waiting;
      for (const auto& other : store.pending_for_session(approval.session)) {
        if (!waiting.empty()) waiting += ", ";
        waiting += fmt::format("#{} ({})", other.id, other.summary);
      }
      if (!waiting.empty())
        tail = fmt::format(" Still waiting for the owner: {}. Those have not run; don't ask for them again.", waiting);
    }
    std::string message = fmt::format(
        "The owner has decided on approval #{}: {}. Continue from there \u2014 briefly say what happened.{}", id,
        approved ? "approved, and it ran (see the note above)" : "denied", tail);
    const bool deliver = std::holds_alternative<run::Origin::Telegram>(approval.origin.value);
    korvelith_core::rt::spawn("approval resume", resume(agent, approval.session, std::move(message), id, deliver));

    const auto& r = *resolved;
    return Json{{"id", id},
                {"outcome", approvals::to_string(r.outcome)},
                {"result", r.result ? Json(*r.result) : Json(nullptr)},
                {"result_is_error", r.result_is_error ? Json(*r.result_is_error) : Json(nullptr)}};
  };
  auto recording = korvelith_core::rt::blocking(std::move(record));
  co_return co_await std::move(recording);
}

Result dismiss(agent::Agent& agent, std::string_view id) {
  auto dismissed = agent.background().dismiss_approval(id);
  if (!dismissed) {
    using Kind = approvals::DecisionError::Kind;
    if (dismissed.error().kind == Kind::Failed)
      return std::unexpected(ApiError(codes::approval_failed, dismissed.error().message));
    return std::unexpected(ApiError(codes::approval_not_pending, dismissed.error().message));
  }
  return Json{{"id", dismissed->approval.id}, {"outcome", approvals::to_string(dismissed->outcome)}};
}

}  // namespace korvelith_agent::api
