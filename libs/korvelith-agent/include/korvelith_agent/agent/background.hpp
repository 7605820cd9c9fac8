#pragma once

// The agent's background runs (the heartbeat and the scheduled jobs, one scheduler tick)
// and what they share with the other background loops: posting into the main session,
// delivering a report, noting a task's outcome, sweeping leftover heartbeat sessions,
// the interrupted approvals, adding a job. The agent owns one.

#include <korvelith_core/cancel.hpp>
#include <korvelith_core/runtime.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvelith_agent/agent/outcomes.hpp"
#include "korvelith_agent/run.hpp"
#include "korvelith_agent/scheduler/jobs.hpp"
#include "korvelith_agent/state/activity.hpp"
#include "korvelith_agent/state/approvals.hpp"
#include "korvelith_agent/state/session.hpp"
#include "korvelith_agent/state/transcript.hpp"

namespace korvelith_agent::agent {

class Agent;

class Background {
 public:
  explicit Background(Agent& agent) : agent_(agent) {}
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // One heartbeat check in a session of its own ("job-heartbeat-{unix ms}"), removed
  // afterwards unless an approval waits in it. Only the notices the ledger admits reach
  // the owner: posted to "main" and delivered as "Heartbeat".
  korvelith_core::rt::Task<std::expected<run::RunOutcome, SubmitError>> run_heartbeat();
  // One run of the job: its report delivered, its outcome recorded; `no job "{id}"` and
  // nothing recorded for an unknown id, the submit error's text for a refused run.
  korvelith_core::rt::Task<std::expected<run::RunOutcome, std::string>> run_job(std::string id);
  // One tick of the scheduler, its steps one after the other: stale approvals are
  // expired and announced, the mail index takes in what changed in the mirrors (not
  // once `stop` is cancelled), accounts that need sharing again are announced, and, unless
  // local inference is paused or the host says background runs may not start now, the
  // heartbeat when it is due and then every due job, each awaited. No step's failure
  // stops the others; once `stop` is cancelled no heartbeat or job starts.
  korvelith_core::rt::Task<void> scheduler_tick(korvelith_core::CancelToken stop = {});
  // Hands a report to the owner's channels (a failing channel is one "delivery failed"
  // notification), announces it and notes it in the day's memory notes.
  korvelith_core::rt::Task<void> deliver_report(std::string session, std::string run_id, std::string title,
                                                std::string body);
  // Appends an assistant message to "main" now, or, while a run holds it, as soon as
  // that run is over; never waits itself. True once the row is written or queued; the
  // error when "main" cannot be opened or written now.
  std::expected<bool, util::IoError> post_to_main(std::string text, std::optional<run::Origin> origin);
  // Removes heartbeat sessions left behind that no pending approval names.
  void sweep_heartbeat_sessions();
  // Posts to "main" one message for each approval whose decision was cut short (unless
  // the notices ledger says the owner was told in the last two days), so the owner learns
  // that its call may have run and can dismiss it.
  void post_interrupted_approvals();
  // Closes an interrupted approval without running anything (`ApprovalStore::dismiss`),
  // noted in its session.
  std::expected<approvals::Resolved, approvals::DecisionError> dismiss_approval(std::string_view id);
  // Records a background task's outcome and announces it.
  void note_activity(activity::Task task, bool ok, std::string detail);
  void note_activity(activity::Task task, bool ok, std::optional<std::string> detail);
  void note_activity(activity::Task task, bool ok, const char* detail) { note_activity(task, ok, std::string(detail)); }
  // Stores the job (replacing one of the same id); the store's failure text otherwise.
  std::expected<scheduler::Job, std::string> add_job(scheduler::Job job);

 private:
  static korvelith_core::rt::Task<void> append_to_main(std::shared_ptr<Agent> self,
                                                       std::shared_ptr<session::Session> main, transcript::NewRow row);

  Agent& agent_;
};

}  // namespace korvelith_agent::agent
