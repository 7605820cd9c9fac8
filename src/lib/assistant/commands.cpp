/*
 * Steps the command handlers share: agent gives a counted reference to the open agent or the
 * kNotOpen text, and the two answered overloads turn an API result into a reply, passing on the
 * error that created reports.
 */
#include "korvelith_lib/assistant/commands.hpp"

namespace korvelith_lib::assistant::commands {

std::expected<std::shared_ptr<korvelith_agent::agent::Agent>, std::string> agent(const AssistantState& state) {
  auto open = state.agent();
  if (!open) return std::unexpected(std::string(kNotOpen));
  return open;
}

Reply answered(korvelith_agent::api::Result result) {
  auto value = created(std::move(result));
  if (!value) return std::unexpected(std::move(value.error()));
  return ipc::Json(*value);
}

Reply answered(korvelith_agent::api::AnswerResult result) {
  auto answer = created(std::move(result));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return ipc::Json(answer->value);
}

}  // namespace korvelith_lib::assistant::commands
