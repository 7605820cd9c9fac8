// The agent's background runs (the heartbeat and the scheduled jobs) and the operations
// they share with the other background loops: posting into the main session, delivering
// a report, noting a task's outcome, sweeping leftover heartbeat sessions, adding a job.

#include <fmt/format.h>

#include <cctype>

#include <korvelith_core/decode.hpp>
#include <korvelith_core/log.hpp>
#include <korvelith_core/utf8.hpp>

#include "korvelith_agent/agent.hpp"
#include "korvelith_agent/agent/activity_note.hpp"
#include "korvelith_agent/agent/background.hpp"
#include "korvelith_agent/memory.hpp"
#include "korvelith_agent/util.hpp"

namespace korvelith_agent::agent {

using korvelith_core::rt::Task;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeartbeatPrefix = "job-heartbeat-";
constexpr size_t kNoteChars = 500;

int64_t unix_millis(const clock::LocalTime& t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.instant.time_since_epoch()).count();
}

int64_t unix_secs(const clock::LocalTime& t) {
  return std::chrono::floor<std::chrono::seconds>(t.instant).time_since_epoch().count();
}

std::string heartbeat_detail(const std::expected<run::RunOutcome, SubmitError>& ran, size_t delivered, bool waiting,
                             bool& ok) {
  ok = false;
  if (!ran) return ran.error().text();
  struct Detail {
    size_t delivered;
    bool waiting;
    bool& ok;
    std::string operator()(const run::RunStop::Completed&) const {
      ok = true;
      if (delivered == 1) return "Sent you a notice";
      if (delivered > 1) return fmt::format("Sent you {} notices", delivered);
      return waiting ? "Waiting on your approval" : "Nothing to report";
    }
    std::string operator()(const run::RunStop::Cancelled&) const { return "Stopped"; }
    std::string operator()(const run::RunStop::MaxIterations&) const { return "Stopped at the step limit"; }
    std::string operator()(const run::RunStop::Error& e) const { return e.message; }
  };
  return std::visit(Detail{delivered, waiting, ok}, ran->stop.value);
}

// Appends a note row about `a` to its session and announces it; a failure is logged. With
// `once`, nothing when the session holds that note already.
void note_in_session(Agent& agent, const approvals::PendingApproval& a, std::string text, bool once = false) {
  auto key = session::SessionKey::parse(a.session);
  if (!key) return;
  auto session = agent.sessions().get_or_create(*key);
  if (!session) {
    korvelith_core::log::line("assistant", fmt::format("session {}: noting approval {}: {}", a.session, a.id,
                                                       session.error().message));
    return;
  }
  if (once)
    for (const auto& row : (*session)->transcript().rows_after(0))
      if (row.kind == transcript::RowKind::Note && row.content == text) return;
  auto row = (*session)->transcript().append(transcript::NewRow::note(std::move(text), a.run_id));
  if (!row) {
    korvelith_core::log::line("assistant", fmt::format("session {}: noting approval {}: {}", a.session, a.id,
                                                       row.error().message));
    return;
  }
  agent.emit({a.session, a.run_id, {events::EventKind::Message{std::move(*row)}}});
}

}  // namespace

Task<std::expected<run::RunOutcome, SubmitError>> Background::run_heartbeat() {
  auto self = agent_.shared_from_this();
  const std::string prompt = agent_.heartbeat_ ? agent_.heartbeat_->prompt() : std::string(scheduler::kHeartbeatPrompt);
  const std::string key = fmt::format("{}{}", kHeartbeatPrefix, unix_millis(agent_.host_->now()));
  run::Inbound inbound{prompt};
  auto origin = run::Origin::heartbeat();
  auto ran = co_await self->runs().run(key, std::move(inbound), std::move(origin));
  // What the scheduler's due test reads; a refused run leaves it, so a later tick retries.
  if (agent_.heartbeat_ && ran) agent_.heartbeat_->set_last_run(agent_.host_->now());

  // A session with an approval waiting stays, so the approval can resume the run there.
  if (agent_.approvals_.pending_for_session(key).empty())
    if (auto parsed = session::SessionKey::parse(key)) (void)agent_.sessions_->remove(*parsed);

  size_t delivered = 0;
  if (ran) {
    const auto admitted = agent_.notified_.admit(ran->notices, agent_.host_->now());
    delivered = admitted.size();
    if (!admitted.empty()) {
      std::string joined;
      for (const auto& n : admitted) joined += (joined.empty() ? "" : "\n\n") + n;
      (void)post_to_main(joined, run::Origin::heartbeat());
      co_await self->background().deliver_report("main", ran->run_id, "Heartbeat", joined);
    } else if (const auto* e = std::get_if<run::RunStop::Error>(&ran->stop.value)) {
      co_await agent_.host_->notify("Heartbeat failed", e->message);
    }
  }
  bool ok = false;
  auto detail = heartbeat_detail(ran, delivered, !agent_.approvals_.pending_for_session(key).empty(), ok);
  auto noting = note_activity_off_runtime(agent_, activity::Task::Heartbeat, ok, std::move(detail));
  co_await std::move(noting);
  co_return ran;
}

Task<std::expected<run::RunOutcome, std::string>> Background::run_job(std::string id) {
  auto self = agent_.shared_from_this();
  auto job = agent_.jobs_->get(id);
  if (!job) co_return std::unexpected(fmt::format("no job {}", korvelith_core::decode::quote(id)));
  // One reading: the session key and the recorded run time name the same instant.
  const auto at = agent_.host_->now();
  const std::string key =
      job->session == scheduler::SessionMode::Main ? "main" : fmt::format("job-{}-{}", job->id, unix_secs(at));
  run::Inbound inbound{job->prompt};
  auto origin = run::Origin::job(job->id);
  auto ran = co_await self->runs().run(key, std::move(inbound), std::move(origin));

  std::string word = "error";
  std::optional<std::string> error;
  if (!ran) {
    error = ran.error().text();
  } else if (const auto* e = std::get_if<run::RunStop::Error>(&ran->stop.value)) {
    error = e->message;
    co_await agent_.host_->notify(fmt::format("{} failed", job->name), e->message);
  } else {
    const auto& stop = ran->stop.value;
    const bool capped = std::holds_alternative<run::RunStop::MaxIterations>(stop);
    const bool completed = std::holds_alternative<run::RunStop::Completed>(stop);
    const auto reply = korvelith_core::utf8::trim_space(ran->text);
    if (!ran->suppressed && (completed || capped) && !reply.empty() && job->delivery == scheduler::Delivery::Owner)
      co_await self->background().deliver_report(key, ran->run_id, job->name, std::string(reply));
    if (completed) word = ran->suppressed ? "quiet" : "ok";
    else if (capped) word = "ok", error = "stopped at the iteration cap";
    else word = "cancelled";
  }
  const bool ok = word == "ok" || word == "quiet";
  note_activity(activity::Task::Job, ok, error ? fmt::format("{}: {}", job->name, *error) : job->name);
  // The run's own result stands even when its record cannot be saved.
  (void)agent_.jobs_->record_run(job->id, at, word, error);
  if (!ran) co_return std::unexpected(ran.error().text());
  co_return std::move(*ran);
}

Task<void> Background::deliver_report(std::string session, std::string run_id, std::string title, std::string body) {
  auto self = agent_.shared_from_this();
  auto out = channels::Outbound::notice(std::move(session), title, body);
  co_await Agent::deliver(self, std::move(out));
  agent_.emit({std::nullopt, run_id, {events::EventKind::Notice{title, body}}});

  // Later runs read the day's notes, so they see what the owner was already told.
  const auto now = agent_.host_->now();
  const auto wall = std::chrono::floor<std::chrono::minutes>(now.wall());
  const auto day = std::chrono::floor<std::chrono::days>(wall);
  const std::chrono::hh_mm_ss clock_time(wall - day);
  const std::string stamp = fmt::format("{:02}:{:02}", clock_time.hours().count(), clock_time.minutes().count());
  const std::string collapsed = memory::one_line(body);
  const std::string line = fmt::format("[{}] already told the owner (don't send again): {}", title,
                                       util::utf8_take(collapsed, kNoteChars));
  (void)agent_.memory_.append_daily(std::chrono::year_month_day(day), stamp, line);
}

std::expected<bool, util::IoError> Background::post_to_main(std::string text, std::optional<run::Origin> origin) {
  auto main = agent_.sessions_->get_or_create(session::SessionKey::main());
  if (!main) return std::unexpected(std::move(main.error()));
  auto row = transcript::NewRow::assistant(std::move(text), {}, {});
  row.run_id.reset();
  row.origin = std::move(origin);
  if (auto held = (*main)->turn_permit().try_acquire()) {
    // Written before this returns when no run has "main" claimed, so the caller's next
    // step sees the row. A run that has the slot claimed but not yet its turn keeps the
    // row back: it waits in memory, not on disk, until that run ends.
    auto stored = (*main)->append_between_runs(std::move(row));
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (*stored) agent_.emit({"main", std::nullopt, {events::EventKind::Message{**stored}}});
    return true;
  }
  // A run holds "main": the row waits for it, so it lands after the running turn (or, for
  // a run that has its slot but not yet the turn, is written when that run ends).
  auto self = agent_.weak_from_this().lock();
  if (!self) return std::unexpected(util::IoError::other("the assistant is closing"));
  korvelith_core::rt::spawn("post to main", append_to_main(self, *main, std::move(row)));
  return true;
}

Task<void> Background::append_to_main(std::shared_ptr<Agent> self, std::shared_ptr<session::Session> main,
                                 transcript::NewRow row) {
  auto held = co_await main->turn_permit().acquire();
  auto stored = main->append_between_runs(std::move(row));
  if (!stored) {
    // Nobody waits for this row any more: the log is all that can say it was lost.
    korvelith_core::log::line("assistant", fmt::format("posting to main: {}", stored.error().message));
    co_return;
  }
  if (*stored) self->emit({"main", std::nullopt, {events::EventKind::Message{**stored}}});
}

void Background::sweep_heartbeat_sessions() {
  std::error_code ec;
  fs::directory_iterator it(agent_.sessions_->dir(), ec);
  if (ec) return;
  // Listed first, removed after: the folder is not changed while it is being read.
  std::vector<session::SessionKey> left;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = util::utf8_lossy(it->path().filename().string());
    if (!name.ends_with(".jsonl")) continue;
    auto key = session::SessionKey::parse(std::string_view(name).substr(0, name.size() - 6));
    if (key && key->str().starts_with(kHeartbeatPrefix)) left.push_back(std::move(*key));
  }
  for (const auto& key : left)
    if (agent_.approvals_.pending_for_session(key.str()).empty()) (void)agent_.sessions_->remove(key);
}

void Background::note_activity(activity::Task task, bool ok, std::optional<std::string> detail) {
  activity::TaskRun run{agent_.host_->now(), ok, std::move(detail)};
  agent_.activity_.record(task, run);
  agent_.emit({std::nullopt, std::nullopt, {events::EventKind::Activity{std::string(activity::to_string(task)), run.to_json()}}});
}

void Background::note_activity(activity::Task task, bool ok, std::string detail) {
  note_activity(task, ok, std::optional<std::string>(std::move(detail)));
}

Task<void> note_activity_off_runtime(Agent& agent, activity::Task task, bool ok, std::string detail) {
  auto noting = korvelith_core::rt::blocking([&agent, task, ok, detail = std::move(detail)]() mutable {
    agent.background().note_activity(task, ok, std::move(detail));
  });
  co_await std::move(noting);
}

std::expected<scheduler::Job, std::string> Background::add_job(scheduler::Job job) {
  if (auto stored = agent_.jobs_->upsert(job); !stored) return std::unexpected(stored.error().message);
  return job;
}

void Background::post_interrupted_approvals() {
  for (const auto& a : agent_.approvals_.interrupted()) {
    std::string said = approvals::outcome_unknown_text(a.id);
    said[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(said[0])));
    // The session is told once, so its next run does not still believe the call is
    // queued: its own transcript says whether it was, so a stop between the owner's notice
    // and this note, or the notice told again once the ledger forgot it, neither loses nor
    // repeats the note.
    note_in_session(agent_, a,
                    fmt::format("Approval #{} ({}) was being decided when the assistant stopped, so it may have "
                                "run. It is not queued any more: it waits for the owner to check and dismiss it. "
                                "Do not ask for it again.",
                                a.id, a.summary),
                    true);
    // The owner is told once, not at every start while the claim waits.
    auto told = agent_.notified_.admit(
        {fmt::format("{} ({}). Check whether it happened, then press Dismiss on its card in the assistant's "
                     "conversation; it will not run again.",
                     said, a.summary)},
        agent_.host_->now());
    if (told.empty()) continue;
    (void)post_to_main(std::move(told.front()), std::nullopt);
  }
}

std::expected<approvals::Resolved, approvals::DecisionError> Background::dismiss_approval(std::string_view id) {
  auto dismissed = agent_.approvals_.dismiss(id, "owner", agent_.host_->now());
  if (!dismissed) return dismissed;
  const auto& a = dismissed->approval;
  // The next run of that session reads why the call is not waiting any more.
  note_in_session(agent_, a, fmt::format("Approval #{} ({}) was dismissed by the owner; whether it ran is unknown. Do not retry it.",
                                 a.id, a.summary));
  return dismissed;
}

}  // namespace korvelith_agent::agent
