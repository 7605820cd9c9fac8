#pragma once

// What the assistant may see beyond its own files: the shared Google accounts, the mail
// index built from them, and the owner's workspaces with the read-only tools a device can
// run over one of them.

#include <korvelith_core/decode.hpp>
#include <korvelith_core/runtime.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "korvelith_agent/agent.hpp"
#include "korvelith_agent/api/frame.hpp"
#include "korvelith_agent/workspace_scope/scope.hpp"

namespace korvelith_agent::api {

// The body of one workspace tool call.
struct WorkspaceToolCall {
  Json arguments = Json::object();
  std::optional<uint32_t> budget_tokens;
};

// `accounts` in roster order and `configured` (a Google client id is set).
Json google_list(const agent::Agent& agent);
// `account`, the new roster entry, with 201; the roster's refusal as "bad_google_share".
AnswerResult google_share(agent::Agent& agent, std::string_view email, std::string_view refresh_token,
                          std::vector<std::string> scopes);
// `removed` with the address as written; "google_not_shared" when no account has it.
Result google_unshare(agent::Agent& agent, std::string_view email);
// `forgotten` with the address as written, shared or not.
Result google_forget(agent::Agent& agent, std::string_view email);
// `mail_index`, the index's status after it was emptied.
Result mail_clear(agent::Agent& agent);
// The token budget a surface's tool call gets, at most and by default.
inline constexpr uint32_t kToolBudget = 12'000;

// One read-only Google tool for the desktop's own chats: `content` and `is_error`. Only
// the five mail and calendar readers may run ("bad_tool" otherwise, before the registry
// is asked), each registered and read-only; `budget` is capped at 12000 tokens.
korvelith_core::rt::Task<Result> google_tool(std::shared_ptr<agent::Agent> agent, std::string name, Json arguments,
                                             std::optional<uint64_t> budget,
                                             std::optional<std::vector<std::string>> accounts, bool local_calendar);
// One read-only tool inside a workspace: `content` and `is_error`. The workspace is
// looked up first ("not_ready", "workspace_unknown"), then the name must be one of the
// five folder or five Google readers, registered and read-only ("bad_tool"). Nothing is
// run, recorded or announced beyond the tool itself.
korvelith_core::rt::Task<Result> workspace_tool(std::shared_ptr<agent::Agent> agent, std::string id,
                                                std::string name, WorkspaceToolCall call);
// `ready` and `workspaces`: each with its granted folders, mail and calendar sources and
// whether each can be used. Not ready (and no workspaces) before the app shared them.
Json workspaces(const agent::Agent& agent);
// The workspace's scope; "not_ready" before the app shared its workspaces, checked before
// "workspace_unknown".
std::expected<workspace_scope::WorkspaceScope, ApiError> workspace_scope_of(const agent::Agent& agent,
                                                                            std::string_view id);
// `system` (the opening of a system prompt for the workspace) and `tools` (the read-only
// tools that have something to read there, in their fixed order).
Result workspace_tools(const agent::Agent& agent, std::string_view id);

}  // namespace korvelith_agent::api

template <>
struct korvelith_core::decode::Record<korvelith_agent::api::WorkspaceToolCall> {
  using R = korvelith_agent::api::WorkspaceToolCall;
  static constexpr std::string_view expecting = "struct WorkspaceToolCall";
  static constexpr auto fields = std::tuple{field("arguments", &R::arguments), field("budget_tokens", &R::budget_tokens)};
};
