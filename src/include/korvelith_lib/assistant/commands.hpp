#pragma once

// What every assistant command that works on the agent shares: taking the open agent,
// and turning an agent API result into the command's result.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "korvelith_agent/agent.hpp"
#include "korvelith_agent/api/frame.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_agent/workspace_scope/snapshot.hpp"
#include "korvelith_lib/assistant/assistant.hpp"
#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_lib/ipc/args.hpp"

namespace korvelith_lib::ipc {
class Dispatcher;

// The workspace list as the pages push it, read by the agent's own snapshot reader.
template <>
struct Decode<std::vector<korvelith_agent::workspace_scope::WorkspaceSnapshot>> {
  static std::expected<std::vector<korvelith_agent::workspace_scope::WorkspaceSnapshot>, std::string> from(
      const Json& value);
};
}  // namespace korvelith_lib::ipc

namespace korvelith_lib::assistant::commands {

inline constexpr std::string_view kNotOpen = "the assistant is not open on this computer";
// What the decision probe answers while closed.
inline constexpr std::string_view kNotRunning = "the assistant isn't running";

// The open agent, or kNotOpen.
std::expected<std::shared_ptr<korvelith_agent::agent::Agent>, std::string> agent(const AssistantState& state);

// A failure with a code and a message becomes "{code}: {message}" (its status, for HTTP
// callers, is dropped); a success passes through.
template <typename T, typename E>
std::expected<T, std::string> created(std::expected<T, E> result) {
  if (!result) return std::unexpected(fmt::format("{}: {}", result.error().code, result.error().message));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

// A command's result: the operation's value, or "{code}: {message}". An operation's own
// status is for the daemon's routes; the pages get the value alone.
using Reply = std::expected<ipc::Json, std::string>;
Reply answered(korvelith_agent::api::Result result);
Reply answered(korvelith_agent::api::AnswerResult result);

// An operation that may wait on the disk or the keyring (the stores, the secret store),
// run on the blocking pool; a job the pool could not run is the runtime's "join: …".
template <typename F>
korvelith_core::rt::Task<Reply> on_pool(F work) {
  using R = std::invoke_result_t<F>;
  auto job = korvelith_core::rt::off_runtime<R>(std::function<R()>(std::move(work)));
  auto done = co_await std::move(job);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return answered(std::move(*done));
}

// assistant_state, assistant_open, assistant_close, assistant_configure,
// assistant_set_keep_running, assistant_set_workspaces and assistant_status.
void install_lifecycle_commands(ipc::Dispatcher& dispatcher, AppState& app);
// The conversation, approval, job, heartbeat and memory commands, and
// assistant_decision_probe.
void install_conversation_commands(ipc::Dispatcher& dispatcher, AppState& app);
// assistant_inbox_list, assistant_inbox_create, assistant_inbox_action and
// assistant_tracking_key.
void install_organizer_commands(ipc::Dispatcher& dispatcher, AppState& app);
// assistant_google_list, assistant_google_share, assistant_google_unshare,
// assistant_google_forget, assistant_mail_clear and assistant_google_tool.
void install_google_commands(ipc::Dispatcher& dispatcher, AppState& app);

}  // namespace korvelith_lib::assistant::commands
