#pragma once

// The one way to build the context a tool call runs in: the agent's current state (its
// folders, stores, accounts, the host's mirrors and search settings), less what the caller
// names as left out.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvelith_agent/clock.hpp"
#include "korvelith_agent/memory/embed.hpp"
#include "korvelith_agent/run.hpp"
#include "korvelith_agent/tools.hpp"

namespace korvelith_agent::agent {

class Agent;

// How the computer's own calendar reaches the context.
enum class LocalCalendar {
  AsHostAllows,  // read when the host says it may be, else withheld
  Read,          // read whenever the host has one
  Withheld,      // withheld whenever the host has one
};

struct ToolContextSpec {
  run::Origin origin = run::Origin::app();
  bool attended = true;
  // The run had read outside content before this turn's calls were written.
  bool exposed = false;
  uint32_t result_budget = 0;
  // None: the host's clock now.
  std::optional<clock::LocalTime> now;
  // None: memory search is keyword-only and media search is not offered.
  std::shared_ptr<const embed::Embedder> embedder;
  // None: the agent's granted folders.
  std::optional<std::vector<tools::workspace::Root>> roots;
  // None: every shared Google account may be used.
  std::optional<std::vector<std::string>> allowed_accounts;
  LocalCalendar local_calendar = LocalCalendar::AsHostAllows;

  // What the context leaves out of the agent's state.
  bool without_organizer = false;
  bool without_jobs = false;
  bool without_search = false;
  bool without_events = false;  // the context may not announce
};

tools::ToolContext tool_context(const Agent& agent, ToolContextSpec spec);

}  // namespace korvelith_agent::agent
