/*
 * Lists, creates, switches, deletes and starts scheduled jobs, answering with JSON or an ApiError.
 * Jobs go out through job_json, which adds to the stored fields a readable schedule and the next
 * run in the store's zone. Starting a job or the heartbeat only spawns a task that shares
 * ownership of the agent; the answer goes back without waiting for the run, so it says nothing of
 * how the run ended.
 */
#include "korvelith_agent/api/jobs.hpp"
#include <korvelith_core/utf8.hpp>

#include <fmt/format.h>


namespace korvelith_agent::api {

using korvelith_core::decode::quote;
using korvelith_core::rt::Task;

namespace {

ApiError not_found(std::string_view id) { return ApiError(codes::job_not_found, fmt::format("no job {}", quote(id))); }

// The runs hold the agent for as long as they take; what they end with is theirs to
// record.
Task<void> run_job(std::shared_ptr<agent::Agent> agent, std::string id) { (void)co_await agent->background().run_job(std::move(id)); }
Task<void> run_heartbeat(std::shared_ptr<agent::Agent> agent) { (void)co_await agent->background().run_heartbeat(); }

}  // namespace

Json job_json(const scheduler::Job& job, const clock::Zone& zone) {
  Json out = Json::object();
  try {
    out = Json(job.to_json());
  } catch (const std::exception&) {
    // A job that can't be serialised doesn't spoil the whole listing: it starts from an empty
    // object and still gets the two fields below.
    out = Json::object();
  }
  out["schedule_text"] = job.schedule.describe();
  const auto next = job.next_run(zone);
  // A schedule with no further run gives null, so the key is present either way.
  out["next_run"] = next ? Json(next->rfc3339()) : Json(nullptr);
  return out;
}

Json jobs_list(const agent::Agent& agent) {
  Json list = Json::array();
  for (const auto& job : agent.jobs()->list()) list.push_back(job_json(job, agent.jobs()->zone()));
  return Json{{"jobs", std::move(list)}};
}

AnswerResult jobs_create(agent::Agent& agent, const JobCreate& request) {
  // Both are views into the request, trimmed before the check, so a name of blanks alone is
  // refused. They are copied into strings when the job is filled in.
  const auto name = korvelith_core::utf8::trim_space(request.name);
  const auto prompt = korvelith_core::utf8::trim_space(request.prompt);
  if (name.empty() || prompt.empty()) return std::unexpected(ApiError(codes::bad_job, "name and prompt are required"));
  const auto& store = agent.jobs();
  auto schedule = scheduler::Schedule::parse(request.schedule, store->zone());
  if (!schedule) return std::unexpected(ApiError(codes::bad_schedule, std::move(schedule.error())));
  // Only one-time schedules are held against the clock, and an instant equal to now is already too
  // late.
  if (const auto* once = std::get_if<scheduler::Once>(&schedule->value);
      once && once->at.instant <= agent.host().now().instant)
    return std::unexpected(ApiError(codes::bad_schedule, "one-time reminders must be scheduled in the future"));
  scheduler::Job job;
  job.name = std::string(name);
  job.prompt = std::string(prompt);
  job.schedule = std::move(*schedule);
  // What the request leaves out is filled in here: the main session, delivery to the owner, and
  // catching up on.
  job.session = request.session.value_or(scheduler::SessionMode::Main);
  job.delivery = request.delivery.value_or(scheduler::Delivery::Owner);
  job.enabled = true;
  job.catch_up = request.catch_up.value_or(true);
  job.created_by = "owner";
  job.created_at = agent.host().now();
  // The store gives the id, one no stored job has: a fresh id that happened to match an
  // existing one would otherwise replace that job.
  auto stored = store->create(std::move(job));
  if (!stored) return std::unexpected(ApiError(codes::job_store, stored.error().message));
  return Answer{job_json(*stored, store->zone()), kCreated};
}

Result jobs_patch(agent::Agent& agent, std::string_view id, const JobPatch& patch) {
  auto job = agent.jobs()->get(id);
  if (!job) return std::unexpected(not_found(id));
  // Only the enabled flag can change here; a patch without it stores the job again as it was.
  if (patch.enabled) job->enabled = *patch.enabled;
  auto stored = agent.background().add_job(std::move(*job));
  if (!stored) return std::unexpected(ApiError(codes::job_store, std::move(stored.error())));
  return job_json(*stored, agent.jobs()->zone());
}

Result jobs_delete(agent::Agent& agent, std::string_view id) {
  auto removed = agent.jobs()->remove(id);
  if (!removed) return std::unexpected(ApiError(codes::job_store, removed.error().message));
  if (!*removed) return std::unexpected(not_found(id));
  return Json{{"deleted", id}};
}

AnswerResult jobs_run(const std::shared_ptr<agent::Agent>& agent, std::string_view id) {
  // The id is checked before spawning because a failure inside the spawned run could no longer
  // reach this answer.
  if (!agent->jobs()->get(id)) return std::unexpected(not_found(id));
  // The task gets its own copy of the id, since it may outlive the text the view points to.
  korvelith_core::rt::spawn("job run", run_job(agent, std::string(id)));
  return Answer{Json{{"started", id}}, kAccepted};
}

Answer heartbeat_run(const std::shared_ptr<agent::Agent>& agent) {
  korvelith_core::rt::spawn("heartbeat run", run_heartbeat(agent));
  return Answer{Json{{"started", "heartbeat"}}, kAccepted};
}

}  // namespace korvelith_agent::api
