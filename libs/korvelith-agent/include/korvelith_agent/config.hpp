#pragma once

#include <cstdint>
#include <optional>

#include "korvelith_agent/oai.hpp"

namespace korvelith_agent::config {

// The assistant's settings, filled by the host from the owner's preferences.
struct AssistantConfig {
  uint32_t max_iterations = 8;      // iterations with tools per run
  bool may_request_writes = false;  // heartbeat and job runs may queue approvals
  uint32_t max_pending_writes = 3;  // approvals one unattended run may queue
  std::optional<bool> enable_thinking;
  std::optional<oai::ReasoningEffort> reasoning_effort;
};

}  // namespace korvelith_agent::config
