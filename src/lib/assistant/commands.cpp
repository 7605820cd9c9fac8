#include "korvelith_lib/assistant/commands.hpp"

namespace korvelith_lib::assistant::commands {

std::expected<std::shared_ptr<korvelith_agent::agent::Agent>, std::string> agent(const AssistantState& state) {
  auto open = state.agent();
  if (!open) return std::unexpected(std::string(kNotOpen));
  return open;
}

}  // namespace korvelith_lib::assistant::commands
