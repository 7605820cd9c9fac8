// The steps of one scheduler tick.

#include <fmt/format.h>
#include <korvelith_core/log.hpp>
#include <korvelith_core/power.hpp>
#include <korvelith_core/runtime.hpp>

#include "korvelith_agent/agent.hpp"
#include "korvelith_agent/agent/activity_note.hpp"
#include "korvelith_agent/agent/background.hpp"
#include "korvelith_agent/detect/scanner.hpp"
#include "korvelith_agent/mail/mailbox.hpp"

namespace korvelith_agent::agent {

using korvelith_core::rt::Task;

namespace {

constexpr std::string_view kWaitingForModel = "Waiting for a model";

// One detector's scan of the shared accounts' new mail, when it is due: its outcome
// noted as the task's activity, and the detection loop woken when it queued anything.
template <class Scanner>
Task<void> detector_scan(Agent& agent, std::shared_ptr<Scanner> scanner, activity::Task task, std::string_view label,
                         korvelith_core::CancelToken stop) {
  // A stopped tick reads no mailbox.
  if (stop.is_cancelled()) co_return;
  const auto now = agent.host().now();
  auto boxes = agent.host().mailboxes();
  if (!boxes) co_return;
  std::vector<std::string> accounts;
  if (auto roster = agent.accounts().google())
    for (const auto& a : roster->list()) accounts.push_back(a.email);
  if (!scanner->active() || accounts.empty() || !scanner->scan_due(now)) co_return;
  // A scan reads every new message's file: on the blocking pool, and stopped with the
  // scheduler. A throw in it is a failed scan like any other, not the end of the
  // scheduler task.
  auto scanning = korvelith_core::rt::off_runtime_expected(
      [scanner, boxes, accounts = std::move(accounts), now, token = stop.stop_token()] {
        return scanner->scan(*boxes, accounts, now, token);
      });
  auto scanned = co_await std::move(scanning);
  if (!scanned) {
    // Only the stop itself goes unsaid; a save that failed during a close still counts.
    if (scanned.error() == detect::kScanStopped && stop.is_cancelled()) co_return;
    korvelith_core::log::line("assistant", fmt::format("{}: {}", label, scanned.error()));
    auto noting = note_activity_off_runtime(agent, task, false, scanned.error());
    co_await std::move(noting);
    co_return;
  }
  auto noting = note_activity_off_runtime(agent, task, true, *scanned > 0 ? fmt::format("{} to read", *scanned) : "Nothing new");
  co_await std::move(noting);
  if (*scanned == 0) co_return;
  agent.detection().detect_wakeup().wake();
  agent.detection().emit_detect(false);
}

}  // namespace

Task<void> Background::scheduler_tick(korvelith_core::CancelToken stop) {
  auto self = agent_.shared_from_this();

  auto organizing = self->organizer_work().organizer_tick();
  if (auto organized = co_await std::move(organizing); !organized)
    korvelith_core::log::line("assistant", fmt::format("inbox: {}", organized.error()));

  // Expired approvals are announced without a session or run: the run that asked for
  // them ended long ago.
  for (auto& id : agent_.approvals_.expire(agent_.host_->now()))
    agent_.emit({std::nullopt, std::nullopt, {events::EventKind::ApprovalResolved{std::move(id), approvals::Outcome::Expired}}});

  auto scanning_orders =
      detector_scan(agent_, agent_.order_scanner(), activity::Task::OrderScan, "orders scan", stop);
  co_await std::move(scanning_orders);
  auto scanning_follow_ups =
      detector_scan(agent_, agent_.follow_up_scanner(), activity::Task::FollowUpScan, "follow-ups scan", stop);
  co_await std::move(scanning_follow_ups);

  auto resolving = self->organizer_work().resolve_follow_ups_tick();
  if (auto resolved = co_await std::move(resolving); !resolved)
    korvelith_core::log::line("assistant", fmt::format("follow-ups resolve: {}", resolved.error()));

  if (!stop.is_cancelled()) {
    auto scanning_mail = self->mail_work().mail_scan_tick();
    if (auto scanned = co_await std::move(scanning_mail); !scanned)
      korvelith_core::log::line("assistant", fmt::format("mail scan: {}", scanned.error()));
  }

  agent_.accounts().announce_broken_google();

  // Only the proactive runs wait while inference is paused or the host holds them back.
  if (korvelith_core::power::inference_paused() || !agent_.host_->may_run_proactively()) co_return;
  // A close cancels only the runs under way at that moment: once the scheduler is
  // stopped, no further run may start on the closed assistant.
  if (stop.is_cancelled()) co_return;
  if (agent_.heartbeat_ && agent_.heartbeat_->is_due(agent_.host_->now())) {
    // Without a model the run could only fail, and its failure would stand until the next
    // heartbeat: it waits, still due, and runs at the first tick once a model is chosen.
    // The facts read model files: on the blocking pool.
    auto asking = korvelith_core::rt::blocking([host = agent_.host_] { return host->model_facts().model.has_value(); });
    if (co_await std::move(asking)) {
      (void)co_await self->background().run_heartbeat();
    } else {
      auto last = agent_.activity_.snapshot();
      auto it = last.find(activity::Task::Heartbeat);
      if (it == last.end() || it->second.detail != kWaitingForModel) {
        auto noting = note_activity_off_runtime(agent_, activity::Task::Heartbeat, true, std::string(kWaitingForModel));
        co_await std::move(noting);
      }
    }
  }
  for (const auto& job : agent_.jobs_->due(agent_.host_->now())) {
    if (stop.is_cancelled()) co_return;
    (void)co_await self->background().run_job(job.id);
  }
}

}  // namespace korvelith_agent::agent
