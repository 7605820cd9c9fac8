#pragma once

// The approval queue and the owner's decisions. A decision on an approval runs the held
// call itself (on approval), records the outcome, announces it, notes it in the session
// and starts the run that continues the conversation.

#include <korvelith_core/decode.hpp>
#include <korvelith_core/runtime.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "korvelith_agent/agent.hpp"
#include "korvelith_agent/api/frame.hpp"

namespace korvelith_agent::api {

// The filter of the approval list, from a query string or a JSON object.
struct ApprovalsQuery {
  std::optional<std::string> state;    // "pending" (when absent) or "resolved", exactly
  std::optional<std::string> session;  // a session key; only with "pending"
};

// `pending` (oldest first, of one session when given) with `outcome_unknown`, the
// approvals of the same filter whose decision was cut short; or `resolved` (the last 100).
Result approvals_list(const agent::Agent& agent, const ApprovalsQuery& query);

// Applies the owner's decision (approved or denied) by `by`, and answers `id`,
// `outcome`, `result` and `result_is_error` as recorded (nulls after a denial). The
// approval is claimed before its call runs, so of two decisions that meet exactly one
// runs it; the other answers "approval_not_pending". An approval whose earlier decision
// was cut short answers "approval_outcome_unknown" and runs nothing.
korvelith_core::rt::Task<Result> decide(std::shared_ptr<agent::Agent> agent, std::string id,
                                        approvals::Outcome outcome, std::string by);

// The owner closes an approval whose outcome is unknown, running nothing; answers `id`
// and `outcome` ("unknown") as recorded.
Result dismiss(agent::Agent& agent, std::string_view id);

}  // namespace korvelith_agent::api

template <>
struct korvelith_core::decode::Record<korvelith_agent::api::ApprovalsQuery> {
  static constexpr std::string_view expecting = "struct ApprovalsQuery";
  static constexpr auto fields =
      std::tuple{korvelith_core::decode::field("state", &korvelith_agent::api::ApprovalsQuery::state),
                 korvelith_core::decode::field("session", &korvelith_agent::api::ApprovalsQuery::session)};
};
