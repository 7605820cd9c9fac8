// The commands that talk to the open agent: the conversation and the owner's approvals,
// the scheduled jobs and the heartbeat, the memory files, and the decision probe. Each is
// a thin adapter over one agent API operation: it takes its own reference to the agent,
// so a command that has started completes even when the assistant closes meanwhile. The
// operations read and write the agent's files (transcripts, the approval queue and log,
// memory notes, the job store, the Trash), so they run on the blocking pool; only the
// runs' starts, a cancel and the decision probe stay on the command's own task.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "korvelith_agent/api/approvals.hpp"
#include "korvelith_agent/api/jobs.hpp"
#include "korvelith_agent/api/memory.hpp"
#include "korvelith_agent/api/sessions.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_lib/assistant/commands.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"

namespace korvelith_lib::assistant::commands {

namespace {

namespace rt = korvelith_core::rt;
namespace api = korvelith_agent::api;
using Assistant = std::shared_ptr<AssistantState>;

// The pattern most handlers here follow: look up the agent, give its error text back if none is
// open, then run one API call on the pool with copies of all it needs. The Call itself is left
// unnamed, as no handler reads it.
rt::Task<Reply> assistant_send(ipc::Call&, Assistant state, std::string key, std::string content) {
  auto open = agent(*state);
  if (!open) co_return std::unexpected(std::move(open.error()));
  // The lambda owns its agent reference and its strings, so nothing in it points into this
  // coroutine's frame while it runs on another thread. It is mutable because content is moved out
  // of the capture; from a const capture the move would be a copy.
  auto sending = on_pool([agent = *open, key = std::move(key), content = std::move(content)]() mutable {
    return api::send(*agent, key, api::SendRequest{std::move(content)});
  });
  co_return co_await std::move(sending);
}

// Runs directly on the command's task, without a trip through the pool, so a cancel does not queue
// behind file work there.
rt::Task<Reply> assistant_cancel(ipc::Call&, Assistant state, std::string key) {
  auto open = agent(*state);
  if (!open) co_return std::unexpected(std::move(open.error()));
  // The first star unwraps the expected, the second the shared pointer. The API gets a plain
  // reference, which stays valid because open holds the agent until the handler returns.
  co_return answered(api::cancel(**open, key));
}

rt::Task<Reply> assistant_messages(ipc::Call&, Assistant state, std::string key, std::optional<std::uint64_t> after) {
  auto open = agent(*state);
  if (!open) co_return std::unexpected(std::move(open.error()));
  // A call without after reads from 0, exactly as one that passes 0 does.
  auto reading = on_pool([agent = *open, key = std::move(key), after = after.value_or(0)] {
    return api::messages(*agent, key, after);
  });
  co_return co_await std::move(reading);
}

rt::Task<Reply> assistant_sessions(ipc::Call&, Assistant state) {
  auto open = agent(*state);
  if (!open) co_return std::unexpected(std::move(open.error()));
  // The return type is spelled out so that on_pool is handed an api::Result, whatever type the
  // list call itself returns. The jobs list does the same.
  auto listing = on_pool([agent = *open]() -> api::Result { return api::sessions(*agent); });
  co_return co_await std::move(listing);
}

rt::Task<Reply> assistant_session_delete(ipc::Call&, Assistant state, std::string key) {
  auto open = agent(*state);
  if (!open) co_return std::unexpected(std::move(open.error()));
  auto deleting = on_pool([agent = *open, key = std::move(key)] { return api::delete_session(*agent, key); });
  co_return co_await std::move(deleting);
}

rt::Task<Reply> assistant_approvals(ipc::Call&, Assistant state, std::optional<api::ApprovalsQuery> query) {
  auto open = agent(*state);
  if (!open) co_return std::unexpected(std::move(open.error()));
  // A missing query becomes a default-constructed one, so the API sees a query in either case and
  // the defaults stay in ApprovalsQuery alone.
  auto listing = on_pool([agent = *open, query = query.value_or(api::ApprovalsQuery{})] {
    return api::approvals_list(*agent, query);
  });
  co_return co_await std::move(listing);
}

// Decisions from the window are the owner's, as those from the owner's devices are. The
// decision itself puts its claim and its record on the blocking pool.
rt::Task<Reply> decide(Assistant state, std::string id, korvelith_agent::approvals::Outcome outcome) {
  auto open = agent(*state);
  if (!open) co_return std::unexpected(std::move(open.error()));
  // The handler's own reference moves into the call, so open must not be used after this line. The
  // last argument names who decided: both approve and deny pass through here and are recorded
  // under the same name.
  auto deciding = api::decide(std::move(*open), std::move(id), outcome, "owner");
  co_return answered(co_await std::move(deciding));
}

// Approve and deny differ only in the outcome they pass to decide, which also does the check for
// an open agent. A change to how decisions are made belongs there, so that the two cannot drift
// apart.
rt::Task<Reply> assistant_approve(ipc::Call&, Assistant state, std::string id) {
  auto deciding = decide(std::move(state), std::move(id), korvelith_agent::approvals::Outcome::Approved);
  co_return co_await std::move(deciding);
}

rt::Task<Reply> assistant_deny(ipc::Call&, Assistant state, std::string id) {
  auto deciding = decide(std::move(state), std::move(id), korvelith_agent::approvals::Outcome::Denied);
  co_return co_await std::move(deciding);
}

// No page lists approvals yet; this is how the owner closes one whose outcome is unknown.
rt::Task<Reply> assistant_dismiss_approval(ipc::Call&, Assistant state, std::string id) {
  auto open = agent(*state);
  if (!open) co_return std::unexpected(std::move(open.error()));
  // Unlike approve and deny, this does not go through decide: it gives no outcome and names no
  // decider, and its call is a plain blocking one that needs the pool.
  auto dismissing = on_pool([agent = *open, id = std::move(id)] { return api::dismiss(*agent, id); });
  co_return co_await std::move(dismissing);
}

rt::Task<Reply> assistant_jobs_list(ipc::Call&, Assistant state) {
  auto open = agent(*state);
  if (!open) co_return std::unexpected(std::move(open.error()));
  auto listing = on_pool([agent = *open]() -> api::Result { return api::jobs_list(*agent); });
  co_return co_await std::move(listing);
}

rt::Task<Reply> assistant_jobs_create(ipc::Call&, Assistant state, api::JobCreate job) {
  auto open = agent(*state);
  if (!open) co_return std::unexpected(std::move(open.error()));
  // The job was already decoded into a JobCreate by the argument descriptor at registration; the
  // lambda only carries it to the pool and lends it to the API.
  auto creating = on_pool([agent = *open, job = std::move(job)] { return api::jobs_create(*agent, job); });
  co_return co_await std::move(creating);
}

rt::Task<Reply> assistant_jobs_patch(ipc::Call&, Assistant state, std::string id, api::JobPatch patch) {
  auto open = agent(*state);
  if (!open) co_return std::unexpected(std::move(open.error()));
  // The id selects the job and the patch holds the changes. The patch is captured by copy, the id
  // by move; both live in the lambda until the call returns.
  auto patching = on_pool([agent = *open, id = std::move(id), patch] { return api::jobs_patch(*agent, id, patch); });
  co_return co_await std::move(patching);
}

rt::Task<Reply> assistant_jobs_delete(ipc::Call&, Assistant state, std::string id) {
  auto open = agent(*state);
  if (!open) co_return std::unexpected(std::move(open.error()));
  auto deleting = on_pool([agent = *open, id = std::move(id)] { return api::jobs_delete(*agent, id); });
  co_return co_await std::move(deleting);
}

rt::Task<Reply> assistant_jobs_run(ipc::Call&, Assistant state, std::string id) {
  auto open = agent(*state);
  if (!open) co_return std::unexpected(std::move(open.error()));
  // Here the API gets the shared pointer and not a reference to the agent, as the heartbeat's call
  // below does, so it can keep the agent alive past this handler's return. The call is made on the
  // command's own task.
  co_return answered(api::jobs_run(*open, id));
}

rt::Task<Reply> assistant_heartbeat_run(ipc::Call&, Assistant state) {
  auto open = agent(*state);
  if (!open) co_return std::unexpected(std::move(open.error()));
  // This result carries a plain value with no error to unwrap, so a closed assistant is the one
  // case in which this handler itself replies with an error.
  co_return ipc::Json(api::heartbeat_run(*open).value);
}

rt::Task<Reply> assistant_memory_get(ipc::Call&, Assistant state, std::string file) {
  auto open = agent(*state);
  if (!open) co_return std::unexpected(std::move(open.error()));
  auto reading = on_pool([agent = *open, file = std::move(file)] { return api::memory_get(*agent, file); });
  co_return co_await std::move(reading);
}

rt::Task<Reply> assistant_memory_put(ipc::Call&, Assistant state, std::string file, std::string text) {
  auto open = agent(*state);
  if (!open) co_return std::unexpected(std::move(open.error()));
  // As in assistant_send, the lambda is mutable so that the text, which may be a whole file, moves
  // into the request without another copy.
  auto writing = on_pool([agent = *open, file = std::move(file), text = std::move(text)]() mutable {
    return api::memory_put(*agent, file, api::MemoryPut{std::move(text)});
  });
  co_return co_await std::move(writing);
}

// Not an agent API operation: its failures are plain texts, and so is its closed state.
rt::Task<Reply> assistant_decision_probe(ipc::Call&, Assistant state) {
  // Asks the state directly and not through the agent helper, so the result is a bare pointer to
  // test for null and the text is kNotRunning, where the other handlers give kNotOpen.
  auto open = state->agent();
  if (!open) co_return std::unexpected(std::string(kNotRunning));
  // The detection object belongs to the agent. open stays in this coroutine's frame across the
  // await below, which keeps the agent alive until the probe has answered, even if the assistant
  // closes in between.
  auto probing = open->detection().probe_decision();
  auto probe = co_await std::move(probing);
  if (!probe) co_return std::unexpected(std::move(probe.error()));
  co_return probe->to_json();
}

}  // namespace

// Binds each command name to its handler. The descriptors after the handler fill its parameters by
// position, starting after the Call, so a new parameter needs its descriptor in the same place.
// The AppState is not used here.
void install_conversation_commands(ipc::Dispatcher& d, AppState&) {
  auto state = ipc::state<AssistantState>("state");
  // Both arguments are strings, so swapping the two descriptors would still compile and would send
  // the key as the content. The same holds for file and text of assistant_memory_put.
  d.handle("assistant_send", assistant_send, state, ipc::arg<std::string>("key"), ipc::arg<std::string>("content"));
  d.handle("assistant_cancel", assistant_cancel, state, ipc::arg<std::string>("key"));
  // opt pairs with a std::optional parameter and lets the caller leave the argument out; arg pairs
  // with a plain one that the handler needs.
  d.handle("assistant_messages", assistant_messages, state, ipc::arg<std::string>("key"),
           ipc::opt<std::uint64_t>("after"));
  d.handle("assistant_sessions", assistant_sessions, state);
  d.handle("assistant_session_delete", assistant_session_delete, state, ipc::arg<std::string>("key"));
  d.handle("assistant_approvals", assistant_approvals, state, ipc::opt<api::ApprovalsQuery>("query"));
  d.handle("assistant_approve", assistant_approve, state, ipc::arg<std::string>("id"));
  d.handle("assistant_deny", assistant_deny, state, ipc::arg<std::string>("id"));
  d.handle("assistant_dismiss_approval", assistant_dismiss_approval, state, ipc::arg<std::string>("id"));
  d.handle("assistant_jobs_list", assistant_jobs_list, state);
  d.handle("assistant_jobs_create", assistant_jobs_create, state, ipc::arg<api::JobCreate>("job"));
  d.handle("assistant_jobs_patch", assistant_jobs_patch, state, ipc::arg<std::string>("id"),
           ipc::arg<api::JobPatch>("patch"));
  d.handle("assistant_jobs_delete", assistant_jobs_delete, state, ipc::arg<std::string>("id"));
  d.handle("assistant_jobs_run", assistant_jobs_run, state, ipc::arg<std::string>("id"));
  d.handle("assistant_heartbeat_run", assistant_heartbeat_run, state);
  d.handle("assistant_memory_get", assistant_memory_get, state, ipc::arg<std::string>("file"));
  d.handle("assistant_memory_put", assistant_memory_put, state, ipc::arg<std::string>("file"),
           ipc::arg<std::string>("text"));
  d.handle("assistant_decision_probe", assistant_decision_probe, state);
}

}  // namespace korvelith_lib::assistant::commands
