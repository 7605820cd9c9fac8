/*
 * Turns requests under /assistant into calls on the agent lent to the daemon, and their results
 * into JSON responses. A handler copies its path parameters and parses its query or body first,
 * then asks for the agent, so malformed input gets its own error even while the assistant is off.
 * The work then runs on the blocking pool or on the request's task, and its result goes through
 * the shared success and error helpers. The device handlers need the device registry as well,
 * which is installed separately from the agent. The table at the end binds verbs and paths to the
 * handlers, including the event stream defined elsewhere.
 */
#include "korvelithd/assistant/routes.hpp"

#include <korvelith_agent/agent.hpp>
#include <korvelith_agent/api/accounts.hpp>
#include <korvelith_agent/api/approvals.hpp>
#include <korvelith_agent/api/jobs.hpp>
#include <korvelith_agent/api/memory.hpp>
#include <korvelith_agent/api/sessions.hpp>
#include <korvelith_agent/channels/devices.hpp>
#include <korvelith_agent/organizer.hpp>

#include "korvelithd/routes.hpp"
#include "korvelithd/state.hpp"

namespace korvelithd::assistant::routes {

namespace {

namespace api = korvelith_agent::api;
namespace devices = korvelith_agent::channels::devices;
using korvelith_agent::agent::Agent;
using Status = http::Status;
using Verb = router::Verb;
using Json = api::Json;

// Keeps a status within the three-digit range before the cast: 404 stays 404, while 0 or 1000
// becomes the fallback.
http::Status valid_or(std::uint16_t status, std::uint16_t fallback) {
  return static_cast<http::Status>(status >= 100 && status <= 999 ? status : fallback);
}

// The three overloads let on_pool take work of different result types: a bare value, which cannot
// fail and answers 200, a value or an error, and a value that brings its own status.
http::Response answer(const Json& value) { return success(value); }
http::Response answer(const api::Result& result) { return result ? success(*result) : error(result.error()); }
// The status travels with the value here, so an operation can answer something other than 200
// without its handler knowing.
http::Response answer(const api::AnswerResult& result) {
  return result ? success(result->value, result->status) : error(result.error());
}

// The operations read and write the agent's files (transcripts, the approval queue and log,
// memory notes, the job and account stores, the Trash), so they run on the blocking pool
// and a slow disk never holds one of the runtime's threads. The two runs only start a task
// and stay on the request's; a decision puts its own claim and record on the pool and
// awaits only the approved call here.
template <class F>
Task on_pool(F work) {
  // The work is moved into the job and may run after the caller has suspended, so it must own what
  // it uses; the handlers capture the agent's shared pointer and copies of their parameters.
  auto job = korvelith_core::rt::blocking(std::move(work));
  auto result = co_await std::move(job);
  // The overload is picked at compile time from what the work returns, so a new operation needs a
  // result type that one of them accepts.
  co_return answer(result);
}

// The agent lent to this daemon, or none: read once per request and held for it.
std::shared_ptr<Agent> agent_of(const http::Request& request) { return request.state->assistant(); }

// Copies the parameter out of the request, so it can be moved into work that runs on another
// thread.
std::string param(const http::Request& request, std::string_view name) { return std::string(request.param(name)); }

// A decision on an approval: the path's id only, whatever body came with it.
Task decision(http::Request& request, korvelith_agent::approvals::Outcome outcome) {
  // The request is read before the first suspension only; after that the coroutine lives on its
  // own id and agent.
  std::string id = param(request, "id");
  auto agent = agent_of(request);
  if (!agent) co_return disabled();
  auto deciding = api::decide(std::move(agent), std::move(id), outcome, "owner");
  auto decided = co_await std::move(deciding);
  co_return answer(decided);
}

// The device routes' second check: the registry is installed by the push set-up.
http::Response devices_unavailable() {
  // A 503, unlike the 404 of a missing agent: the assistant is there, but its registry is not
  // installed yet.
  return korvelithd::routes::api_error(Status::service_unavailable, "device registry not ready", "devices_unavailable");
}

}  // namespace

// The one answer for a daemon without an agent, shared with the event stream; the code
// assistant_disabled tells it from a 404 for an unknown item, such as device_not_found.
http::Response disabled() { return korvelithd::routes::api_error(Status::not_found, kDisabledMessage, "assistant_disabled"); }

// An error whose status is no three-digit number is answered as 500, never as a success.
http::Response error(const api::ApiError& e) { return korvelithd::routes::api_error(valid_or(e.status, 500), e.message, e.code); }

// A status outside 100 to 999 falls back to 200 here, since the operation itself succeeded.
http::Response success(const Json& value, std::uint16_t status) { return http::json(valid_or(status, 200), value); }

// The pattern of the plain handlers: the lambda holds its own share of the agent, so the agent
// outlives the pool's work even if the daemon lets go of it meanwhile.
Task status(http::Request& request) {
  auto agent = agent_of(request);
  if (!agent) co_return disabled();
  auto work = [agent] { return api::status(*agent); };
  auto task = on_pool(std::move(work));
  co_return co_await std::move(task);
}

Task sessions(http::Request& request) {
  auto agent = agent_of(request);
  if (!agent) co_return disabled();
  auto work = [agent] { return api::sessions(*agent); };
  auto task = on_pool(std::move(work));
  co_return co_await std::move(task);
}

Task messages(http::Request& request) {
  std::string key = param(request, "key");
  auto query = request.query_as<AfterQuery>();
  // The parser has already built the error response, so it is passed on as it is; the body parsers
  // below work the same way.
  if (!query) co_return std::move(query.error());
  auto agent = agent_of(request);
  if (!agent) co_return disabled();
  // Only the `after` value is taken from the query, by copy, so the work does not refer back to
  // the parsed query.
  auto work = [agent, key, after = query->after] { return api::messages(*agent, key, after); };
  auto task = on_pool(std::move(work));
  co_return co_await std::move(task);
}

// The response reports what api::send returned, which may carry its own status; what the agent
// does later reaches clients through the event stream.
Task send(http::Request& request) {
  std::string key = param(request, "key");
  auto body = request.json<api::SendRequest>();
  if (!body) co_return std::move(body.error());
  auto agent = agent_of(request);
  if (!agent) co_return disabled();
  // The body is moved into the lambda, which is not mutable, so the operation sees it as const.
  auto work = [agent, key, body = std::move(*body)] { return api::send(*agent, key, body); };
  auto task = on_pool(std::move(work));
  co_return co_await std::move(task);
}

Task delete_session(http::Request& request) {
  std::string key = param(request, "key");
  auto agent = agent_of(request);
  if (!agent) co_return disabled();
  auto work = [agent, key] { return api::delete_session(*agent, key); };
  auto task = on_pool(std::move(work));
  co_return co_await std::move(task);
}

Task cancel(http::Request& request) {
  std::string key = param(request, "key");
  auto agent = agent_of(request);
  if (!agent) co_return disabled();
  // Called straight on the request's task, without the pool, so a slow step inside this operation
  // would hold a runtime thread.
  co_return answer(api::cancel(*agent, key));
}

Task memory_get(http::Request& request) {
  std::string file = param(request, "file");
  auto agent = agent_of(request);
  if (!agent) co_return disabled();
  auto work = [agent, file] { return api::memory_get(*agent, file); };
  auto task = on_pool(std::move(work));
  co_return co_await std::move(task);
}

// A body that does not parse is refused before any work is queued, so it cannot touch the memory
// file.
Task memory_put(http::Request& request) {
  std::string file = param(request, "file");
  auto body = request.json<api::MemoryPut>();
  if (!body) co_return std::move(body.error());
  auto agent = agent_of(request);
  if (!agent) co_return disabled();
  auto work = [agent, file, body = std::move(*body)] { return api::memory_put(*agent, file, body); };
  auto task = on_pool(std::move(work));
  co_return co_await std::move(task);
}

Task jobs_list(http::Request& request) {
  auto agent = agent_of(request);
  if (!agent) co_return disabled();
  auto work = [agent] { return api::jobs_list(*agent); };
  auto task = on_pool(std::move(work));
  co_return co_await std::move(task);
}

Task jobs_create(http::Request& request) {
  auto body = request.json<api::JobCreate>();
  if (!body) co_return std::move(body.error());
  auto agent = agent_of(request);
  if (!agent) co_return disabled();
  auto work = [agent, body = std::move(*body)] { return api::jobs_create(*agent, body); };
  auto task = on_pool(std::move(work));
  co_return co_await std::move(task);
}

Task inbox_list(http::Request& request) {
  auto agent = agent_of(request);
  if (!agent) co_return disabled();
  auto work = [agent] { return api::inbox_list(*agent); };
  auto task = on_pool(std::move(work));
  co_return co_await std::move(task);
}

// Does by hand what on_pool does, because a created item is answered with a fixed 201 and on_pool
// has no way to be given a status.
Task inbox_create(http::Request& request) {
  auto body = request.json<korvelith_agent::organizer::CreateItem>();
  if (!body) co_return std::move(body.error());
  auto agent = agent_of(request);
  if (!agent) co_return disabled();
  // Mutable so that the body can be moved on into the operation; the work can therefore run only
  // once.
  auto work = [agent, body = std::move(*body)]() mutable { return api::inbox_create(*agent, std::move(body)); };
  auto job = korvelith_core::rt::blocking(std::move(work));
  auto created = co_await std::move(job);
  if (!created) co_return error(created.error());
  co_return success(*created, 201);
}

Task jobs_delete(http::Request& request) {
  std::string id = param(request, "id");
  auto agent = agent_of(request);
  if (!agent) co_return disabled();
  auto work = [agent, id] { return api::jobs_delete(*agent, id); };
  auto task = on_pool(std::move(work));
  co_return co_await std::move(task);
}

Task jobs_patch(http::Request& request) {
  std::string id = param(request, "id");
  auto body = request.json<api::JobPatch>();
  if (!body) co_return std::move(body.error());
  auto agent = agent_of(request);
  if (!agent) co_return disabled();
  // Key and patch are both copies owned by the work, so neither depends on the request while the
  // job waits for a pool thread.
  auto work = [agent, id, body = *body] { return api::jobs_patch(*agent, id, body); };
  auto task = on_pool(std::move(work));
  co_return co_await std::move(task);
}

Task jobs_run(http::Request& request) {
  std::string id = param(request, "id");
  auto agent = agent_of(request);
  if (!agent) co_return disabled();
  // Hands over the shared pointer instead of a reference, so the run it starts can keep the agent
  // alive after this response is sent.
  co_return answer(api::jobs_run(agent, id));
}

Task heartbeat_run(http::Request& request) {
  auto agent = agent_of(request);
  if (!agent) co_return disabled();
  auto started = api::heartbeat_run(agent);
  // There is no error branch: the operation always yields a value, and its status says how the
  // start went.
  co_return success(started.value, started.status);
}

Task approvals_list(http::Request& request) {
  auto query = request.query_as<api::ApprovalsQuery>();
  if (!query) co_return std::move(query.error());
  auto agent = agent_of(request);
  if (!agent) co_return disabled();
  auto work = [agent, query = std::move(*query)] { return api::approvals_list(*agent, query); };
  auto task = on_pool(std::move(work));
  co_return co_await std::move(task);
}

// Not a coroutine itself: it returns the task of decision, which refers to the request, so the
// request must outlive that task.
Task approve(http::Request& request) { return decision(request, korvelith_agent::approvals::Outcome::Approved); }

Task deny(http::Request& request) { return decision(request, korvelith_agent::approvals::Outcome::Denied); }

Task google_list(http::Request& request) {
  auto agent = agent_of(request);
  if (!agent) co_return disabled();
  auto work = [agent] { return api::google_list(*agent); };
  auto task = on_pool(std::move(work));
  co_return co_await std::move(task);
}

Task google_unshare(http::Request& request) {
  std::string email = param(request, "email");
  auto agent = agent_of(request);
  if (!agent) co_return disabled();
  // The address comes from the path and is passed on as it stands; what counts as a known account
  // is left to the operation.
  auto work = [agent, email] { return api::google_unshare(*agent, email); };
  auto task = on_pool(std::move(work));
  co_return co_await std::move(task);
}

Task mail_clear(http::Request& request) {
  auto agent = agent_of(request);
  if (!agent) co_return disabled();
  auto work = [agent] { return api::mail_clear(*agent); };
  auto task = on_pool(std::move(work));
  co_return co_await std::move(task);
}

Task workspaces(http::Request& request) {
  auto agent = agent_of(request);
  if (!agent) co_return disabled();
  auto work = [agent] { return api::workspaces(*agent); };
  auto task = on_pool(std::move(work));
  co_return co_await std::move(task);
}

Task workspace_tools(http::Request& request) {
  std::string id = param(request, "id");
  auto agent = agent_of(request);
  if (!agent) co_return disabled();
  auto work = [agent, id] { return api::workspace_tools(*agent, id); };
  auto task = on_pool(std::move(work));
  co_return co_await std::move(task);
}

// Both await their work on the request's own task: the check after an accept (its
// provider request, pushes and notification) and the tool itself.
Task inbox_action(http::Request& request) {
  std::string id = param(request, "id");
  auto body = request.json<korvelith_agent::organizer::ItemAction>();
  if (!body) co_return std::move(body.error());
  auto agent = agent_of(request);
  if (!agent) co_return disabled();
  // Everything is moved in, so the operation owns its input across its own suspensions and nothing
  // of it points into this frame.
  auto acting = api::inbox_action(std::move(agent), std::move(id), std::move(*body));
  co_return answer(co_await std::move(acting));
}

Task workspace_tool(http::Request& request) {
  std::string id = param(request, "id");
  std::string name = param(request, "name");
  auto body = request.json<api::WorkspaceToolCall>();
  if (!body) co_return std::move(body.error());
  auto agent = agent_of(request);
  if (!agent) co_return disabled();
  // Workspace id and tool name come from the path, the call's input from the body; nothing here
  // checks that the tool exists, so an unknown one is for the operation to report.
  auto running = api::workspace_tool(std::move(agent), std::move(id), std::move(name), std::move(*body));
  co_return answer(co_await std::move(running));
}

Task devices_list(http::Request& request) {
  // The agent is only tested for, not kept, since the listing reads the registry and the state
  // alone.
  if (!agent_of(request)) co_return disabled();
  auto registry = request.state->devices();
  if (!registry) co_return devices_unavailable();
  Json devices = Json::array();
  for (const auto& device : registry->list()) devices.push_back(Json(devices::to_json(device)));
  // Works with push off too: the devices are listed all the same, and apns_configured is false
  // until a channel has been installed.
  co_return success(Json{{"apns_configured", request.state->apns() != nullptr},
                         {"daemon_id", request.state->daemon_id},
                         {"devices", std::move(devices)}});
}

Task devices_register(http::Request& request) {
  auto body = request.json<devices::Registration>();
  if (!body) co_return std::move(body.error());
  auto agent = agent_of(request);
  if (!agent) co_return disabled();
  auto registry = request.state->devices();
  if (!registry) co_return devices_unavailable();
  // The time is read from the agent's host clock when the request is handled, not when the pool
  // gets to it, so waiting in the queue does not shift it. The work holds the registry, not the
  // agent.
  auto work = [registry, registration = std::move(*body), now = agent->host().now().rfc3339()] {
    return registry->register_device(registration, now);
  };
  auto job = korvelith_core::rt::blocking(std::move(work));
  auto stored = co_await std::move(job);
  if (!stored) co_return korvelithd::routes::api_error(Status::bad_request, stored.error(), "bad_device");
  // Answers with the device as the registry returned it, not with the registration as it was sent.
  co_return success(
      Json{{"apns_configured", request.state->apns() != nullptr}, {"device", Json(devices::to_json(*stored))}});
}

Task devices_remove(http::Request& request) {
  std::string id = param(request, "id");
  if (!agent_of(request)) co_return disabled();
  auto registry = request.state->devices();
  if (!registry) co_return devices_unavailable();
  auto work = [registry, id] { return registry->remove(id); };
  auto job = korvelith_core::rt::blocking(std::move(work));
  auto removed = co_await std::move(job);
  // Three outcomes are kept apart: an error is a 500, a false result means no device had this id
  // and is a 404, and true confirms the removal. Removing the same device twice thus gives a 200
  // and then a 404.
  if (!removed) co_return korvelithd::routes::api_error(Status::internal_server_error, removed.error(), "devices_write_failed");
  if (!*removed) co_return korvelithd::routes::api_error(Status::not_found, "no such device", "device_not_found");
  co_return success(Json{{"removed", id}});
}

// The names in braces must match what the handlers ask for: `{key}` is read by param(request,
// "key"), so renaming one side means renaming the other. A path may appear once per verb, as
// /assistant/jobs does for listing and creating.
router::Routes router() {
  router::Routes r;
  r.push_back({Verb::get, "/assistant/status", status});
  r.push_back({Verb::get, "/assistant/sessions", sessions});
  r.push_back({Verb::get, "/assistant/sessions/{key}/messages", messages});
  r.push_back({Verb::post, "/assistant/sessions/{key}/messages", send});
  r.push_back({Verb::delete_, "/assistant/sessions/{key}", delete_session});
  r.push_back({Verb::post, "/assistant/sessions/{key}/cancel", cancel});
  // The one route here whose answer is a stream that stays open instead of a finished JSON body.
  r.push_back({Verb::get, "/assistant/events", events});
  r.push_back({Verb::get, "/assistant/memory/{*file}", memory_get});
  r.push_back({Verb::put, "/assistant/memory/{*file}", memory_put});
  r.push_back({Verb::get, "/assistant/jobs", jobs_list});
  r.push_back({Verb::post, "/assistant/jobs", jobs_create});
  r.push_back({Verb::get, "/assistant/inbox", inbox_list});
  r.push_back({Verb::post, "/assistant/inbox", inbox_create});
  r.push_back({Verb::patch, "/assistant/inbox/{id}", inbox_action});
  r.push_back({Verb::delete_, "/assistant/jobs/{id}", jobs_delete});
  r.push_back({Verb::patch, "/assistant/jobs/{id}", jobs_patch});
  r.push_back({Verb::post, "/assistant/jobs/{id}/run", jobs_run});
  r.push_back({Verb::post, "/assistant/heartbeat/run", heartbeat_run});
  r.push_back({Verb::get, "/assistant/approvals", approvals_list});
  // Approving and denying are separate paths, so the decision lies in the URL and a request needs
  // no body.
  r.push_back({Verb::post, "/assistant/approvals/{id}/approve", approve});
  r.push_back({Verb::post, "/assistant/approvals/{id}/deny", deny});
  r.push_back({Verb::get, "/assistant/google", google_list});
  r.push_back({Verb::delete_, "/assistant/google/{email}", google_unshare});
  r.push_back({Verb::delete_, "/assistant/mail", mail_clear});
  r.push_back({Verb::get, "/assistant/workspaces", workspaces});
  r.push_back({Verb::get, "/assistant/workspaces/{id}/tools", workspace_tools});
  r.push_back({Verb::post, "/assistant/workspaces/{id}/tools/{name}", workspace_tool});
  r.push_back({Verb::get, "/assistant/devices", devices_list});
  r.push_back({Verb::post, "/assistant/devices", devices_register});
  r.push_back({Verb::delete_, "/assistant/devices/{id}", devices_remove});
  return r;
}

}  // namespace korvelithd::assistant::routes
