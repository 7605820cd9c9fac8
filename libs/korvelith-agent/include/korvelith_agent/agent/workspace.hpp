#pragma once

// The agent's side of workspace scopes (a workspace's sources as a scope, the context of
// one read-only tool call inside it, which tools it can offer, its listing entry) and the
// read-only tools that the owner's surfaces run outside any run. The agent owns one.

#include <korvelith_core/json.hpp>
#include <korvelith_core/runtime.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvelith_agent/memory/embed.hpp"
#include "korvelith_agent/oai.hpp"
#include "korvelith_agent/tools.hpp"
#include "korvelith_agent/workspace_scope/scope.hpp"

namespace korvelith_agent::agent {

class Agent;

class WorkspaceTools {
 public:
  explicit WorkspaceTools(Agent& agent) : agent_(agent) {}
  WorkspaceTools(const WorkspaceTools&) = delete;
  WorkspaceTools& operator=(const WorkspaceTools&) = delete;

  // ---- read-only tools for the owner's surfaces ----

  // One read-only tool for the desktop's own chats: the context of a run (the account
  // filter when given, the computer's calendar only when asked for), an answer without
  // running the tool when nothing can serve it, else the registry's result cut to the
  // budget (at most 12000 tokens).
  korvelith_core::rt::Task<tools::ToolResult> run_read_tool(std::string name, korvelith_core::json::Json arguments, uint32_t budget,
                                                            std::optional<std::vector<std::string>> accounts,
                                                            bool local_calendar) const;
  // One read-only tool inside a workspace's scope, cut to the budget (at most 12000
  // tokens); "has nothing to read" without running it when the scope has no source for it.
  korvelith_core::rt::Task<tools::ToolResult> run_workspace_tool(std::string name,
                                                                 workspace_scope::WorkspaceScope scope,
                                                                 korvelith_core::json::Json arguments, uint32_t budget) const;

  // ---- workspace scopes ----

  // The workspace's sources, its folders resolved through the host (ungranted ones
  // dropped); the first snapshot of that id wins.
  std::expected<workspace_scope::WorkspaceScope, workspace_scope::ScopeError> workspace_scope(
      std::string_view id) const;
  // The context of one call of `tool` inside the scope: an attended app call with the
  // scope's folders and accounts only, no jobs, organizer, search or events.
  tools::ToolContext workspace_context(std::string_view tool, const workspace_scope::WorkspaceScope& scope,
                                       uint32_t result_budget,
                                       std::shared_ptr<const embed::Embedder> embedder) const;
  // Whether the tool has anything to work on in that context.
  bool workspace_tool_usable(std::string_view tool, const tools::ToolContext& ctx) const;
  // The read-only workspace tools that can be offered inside the scope, in their fixed
  // order.
  std::vector<oai::ToolSpec> workspace_tool_specs(const workspace_scope::WorkspaceScope& scope) const;
  // The listing entry of one workspace: id, folders, mail and calendar sources with
  // whether each can be used.
  korvelith_core::json::Json workspace_entry(const workspace_scope::WorkspaceSnapshot& snapshot) const;

 private:
  Agent& agent_;
};

}  // namespace korvelith_agent::agent
