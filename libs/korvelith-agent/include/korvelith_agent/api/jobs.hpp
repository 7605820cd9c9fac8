#pragma once

// Scheduled jobs: list, create, switch on or off, delete, run one now, and run the
// heartbeat now. The two runs are started as tasks of their own and answered at once.

#include <korvelith_core/decode.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "korvelith_agent/agent.hpp"
#include "korvelith_agent/api/frame.hpp"
#include "korvelith_agent/scheduler/jobs.hpp"

namespace korvelith_agent::api {

// The body of a job creation.
struct JobCreate {
  std::string name;    // trimmed before use
  std::string prompt;  // trimmed before use
  Json schedule;       // handed unparsed to the schedule's parser
  std::optional<scheduler::SessionMode> session;  // none: main
  std::optional<scheduler::Delivery> delivery;    // none: owner
  std::optional<bool> catch_up;                   // none: true
};

// The body of a job change.
struct JobPatch {
  std::optional<bool> enabled;  // none: unchanged
};

// The job's record with `schedule_text` and `next_run` (RFC 3339 in the store's zone, or
// null: a one-time job that has run, or a schedule with no further time).
Json job_json(const scheduler::Job& job, const clock::Zone& zone);

// `jobs`, in stored order.
Json jobs_list(const agent::Agent& agent);
// The new job with 201. Checked in this order: blank name or prompt ("bad_job"), the
// schedule, a one-time time not later than now ("bad_schedule").
AnswerResult jobs_create(agent::Agent& agent, const JobCreate& request);
// The job after the change; it is stored again even when nothing changed.
Result jobs_patch(agent::Agent& agent, std::string_view id, const JobPatch& patch);
// `deleted` with the id as written.
Result jobs_delete(agent::Agent& agent, std::string_view id);
// `started` with the id, 202; the run goes on by itself (whatever it ends with).
AnswerResult jobs_run(const std::shared_ptr<agent::Agent>& agent, std::string_view id);
// `started` "heartbeat", 202; the same.
Answer heartbeat_run(const std::shared_ptr<agent::Agent>& agent);

}  // namespace korvelith_agent::api

template <>
struct korvelith_core::decode::Record<korvelith_agent::api::JobCreate> {
  using R = korvelith_agent::api::JobCreate;
  static constexpr std::string_view expecting = "struct JobCreate";
  static constexpr auto fields = std::tuple{required("name", &R::name),       required("prompt", &R::prompt),
                                            required("schedule", &R::schedule), field("session", &R::session),
                                            field("delivery", &R::delivery),    field("catch_up", &R::catch_up)};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::api::JobPatch> {
  static constexpr std::string_view expecting = "struct JobPatch";
  static constexpr auto fields = std::tuple{field("enabled", &korvelith_agent::api::JobPatch::enabled)};
};
