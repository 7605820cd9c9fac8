/*
 * Gives the assistant three tools over the job store: schedule a prompt, list the jobs and cancel
 * one. Each call first checks that the context has a store, then reads its arguments, then asks
 * the store, and turns any failure into an error result instead of throwing. The id that
 * `ScheduleJob` returns and `ListJobs` shows is what `CancelJob` expects.
 */
#include "korvelith_agent/tools/jobs_tools.hpp"

#include <fmt/format.h>

#include <korvelith_core/decode.hpp>

#include "korvelith_agent/scheduler/jobs.hpp"
#include "tools/schema.hpp"

namespace korvelith_agent::tools::jobs_tools {

using korvelith_core::rt::Task;
using schema::object_schema;
using schema::property;

namespace {

ToolResult no_store() { return ToolResult::error("no job store"); }

// Keeps the key in the reply with an explicit null, so "no next run" can be told from a missing
// field.
Json time_or_null(const std::optional<clock::LocalTime>& t) { return t ? Json(t->rfc3339()) : Json(nullptr); }

}  // namespace

// Only `name` and `prompt` are marked required. The rule of exactly one timing field lives in the
// description alone, so the schema does not enforce it and `call` depends on `Schedule::parse` for
// bad timing.
oai::ToolSchema ScheduleJob::schema() const {
  return {"schedule_job",
          "Schedule a prompt to run later, once or repeatedly, with the result delivered to the owner (unless you "
          "answer NO_REPLY). Use for reminders and recurring checks. Give exactly one of `every` (\"30m\", \"2h\", "
          "\"1d\"), `daily` (\"09:00\", host local time), `cron` (\"0 9 * * 1\", five fields), or `at` (a future RFC "
          "3339 timestamp with timezone offset) for a one-time reminder. One-time jobs stop after one attempt; a "
          "failed attempt can be retried by the owner. The prompt is what a future you will be asked; write it to be "
          "self-contained. Confirm a reminder only after this tool succeeds, including the time and timezone. Runs "
          "require the host to be awake and available; this is not an exact alarm or a live event trigger.",
          object_schema(
              {{"name", property("string", "A short label, shown to the owner.")},
               {"prompt", property("string", "What to do when it fires.")},
               {"at", property("string",
                               "One-time reminder: future RFC 3339 timestamp, e.g. 2026-10-19T09:00:00-05:00. Confirm "
                               "the owner's timezone if unknown.")},
               {"every", property("string", "Interval, e.g. \"30m\", \"2h\", \"1d\".")},
               {"daily", property("string", "Local time of day, HH:MM.")},
               {"cron", property("string", "Five-field cron expression.")},
               {"isolated",
                property("boolean", "Run in its own session instead of the main thread (default false).")}},
              {"name", "prompt"})};
}

Task<ToolResult> ScheduleJob::call(const ToolContext& ctx, const Json& args) const {
  if (!ctx.jobs) co_return no_store();
  auto name = arg_str_required(args, "name");
  if (!name) co_return name.error();
  auto prompt = arg_str_required(args, "prompt");
  if (!prompt) co_return prompt.error();
  auto& store = *ctx.jobs;
  // Gets the whole argument object, since the timing may stand under any of several keys, and the
  // store's zone to read local times in.
  auto schedule = scheduler::Schedule::parse(args, store.zone());
  if (!schedule) co_return ToolResult::error(schedule.error());
  // A reminder for exactly `ctx.now` is refused as well: at 09:00:00 sharp, "09:00:00" is already
  // too late. Only one-time schedules are checked.
  if (const auto* once = std::get_if<scheduler::Once>(&schedule->value); once && once->at.instant <= ctx.now.instant)
    co_return ToolResult::error("one-time reminders must be scheduled in the future");

  scheduler::Job job;
  job.name = std::move(*name);
  job.prompt = std::move(*prompt);
  job.schedule = std::move(*schedule);
  const auto isolated = args.find("isolated");
  // Only the JSON value true isolates the job; the text "true", the number 1 or a missing key
  // leave it in the main session.
  job.session = isolated != args.end() && *isolated == Json(true) ? scheduler::SessionMode::Isolated
                                                                   : scheduler::SessionMode::Main;
  job.delivery = scheduler::Delivery::Owner;
  job.enabled = true;
  job.catch_up = true;
  // Carried over from the calling context, so the job keeps the setting under which it was asked
  // for.
  job.exposed = ctx.exposed;
  job.created_by = "assistant";
  job.created_at = ctx.now;
  // The store picks an id no job has, so a new job never replaces another.
  auto stored = store.create(std::move(job));
  if (!stored) co_return ToolResult::error(fmt::format("schedule_job failed: {}", stored.error().message));
  // Read from `stored`, because `job` has been moved away and the id was picked by the store.
  co_return ToolResult::json(Json{{"id", stored->id},
                                  {"name", stored->name},
                                  {"schedule", stored->schedule.describe()},
                                  {"next_run", time_or_null(stored->next_run(store.zone()))}});
}

oai::ToolSchema ListJobs::schema() const {
  return {"list_jobs", "List the scheduled jobs: id, name, schedule, next run, last outcome.",
          object_schema(Json::object())};
}

// Takes no arguments into account. An empty store is a success with count 0 and an empty array.
Task<ToolResult> ListJobs::call(const ToolContext& ctx, const Json&) const {
  if (!ctx.jobs) co_return no_store();
  Json rows = Json::array();
  const auto jobs = ctx.jobs->list();
  for (const auto& job : jobs)
    rows.push_back(Json{{"id", job.id},
                        {"name", job.name},
                        {"prompt", job.prompt},
                        {"schedule", job.schedule.describe()},
                        {"enabled", job.enabled},
                        {"next_run", time_or_null(job.next_run(ctx.jobs->zone()))},
                        {"last_run", time_or_null(job.last_run)},
                        {"last_status", job.last_status ? Json(*job.last_status) : Json(nullptr)},
                        {"created_by", job.created_by}});
  co_return ToolResult::json(Json{{"count", jobs.size()}, {"jobs", std::move(rows)}});
}

oai::ToolSchema CancelJob::schema() const {
  return {"cancel_job", "Delete a scheduled job by id (see `list_jobs`).",
          object_schema(Json{{"id", Json{{"type", "string"}}}}, {"id"})};
}

// The store's answer has three outcomes: it failed, it had no such job, or the job is gone. The
// second is reported as an error too, so a mistyped id is not taken for a cancellation.
Task<ToolResult> CancelJob::call(const ToolContext& ctx, const Json& args) const {
  if (!ctx.jobs) co_return no_store();
  auto id = arg_str_required(args, "id");
  if (!id) co_return id.error();
  auto removed = ctx.jobs->remove(*id);
  if (!removed) co_return ToolResult::error(fmt::format("cancel_job failed: {}", removed.error().message));
  if (!*removed) co_return ToolResult::error(fmt::format("no job {}", korvelith_core::decode::quote(*id)));
  co_return ToolResult::ok(fmt::format("Cancelled job {}.", *id));
}

}  // namespace korvelith_agent::tools::jobs_tools
