// The agent's background runs (the heartbeat and the scheduled jobs) and the operations
// they share with the other background loops: posting into the main session, delivering
// a report, noting a task's outcome, sweeping leftover heartbeat sessions, adding a job.

#include <fmt/format.h>

#include <korvelith_core/decode.hpp>

#include "korvelith_agent/agent.hpp"
#include "korvelith_agent/memory.hpp"
#include "korvelith_agent/tools/workspace.hpp"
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

}  // namespace

Task<std::expected<run::RunOutcome, SubmitError>> Agent::run_heartbeat() {
  auto self = shared_from_this();
  const std::string prompt = heartbeat_ ? heartbeat_->prompt() : std::string(scheduler::kHeartbeatPrompt);
  const std::string key = fmt::format("{}{}", kHeartbeatPrefix, unix_millis(host_->now()));
  run::Inbound inbound{prompt};
  auto origin = run::Origin::heartbeat();
  auto ran = co_await self->run(key, std::move(inbound), std::move(origin));
  // What the scheduler's due test reads; a refused run leaves it, so a later tick retries.
  if (heartbeat_ && ran) heartbeat_->set_last_run(host_->now());

  // A session with an approval waiting stays, so the approval can resume the run there.
  if (approvals_.pending_for_session(key).empty())
    if (auto parsed = session::SessionKey::parse(key)) (void)sessions_->remove(*parsed);

  size_t delivered = 0;
  if (ran) {
    const auto admitted = notified_.admit(ran->notices, host_->now());
    delivered = admitted.size();
    if (!admitted.empty()) {
      std::string joined;
      for (const auto& n : admitted) joined += (joined.empty() ? "" : "\n\n") + n;
      post_to_main(joined, run::Origin::heartbeat());
      co_await self->deliver_report("main", ran->run_id, "Heartbeat", joined);
    } else if (const auto* e = std::get_if<run::RunStop::Error>(&ran->stop.value)) {
      co_await host_->notify("Heartbeat failed", e->message);
    }
  }
  bool ok = false;
  auto detail = heartbeat_detail(ran, delivered, !approvals_.pending_for_session(key).empty(), ok);
  note_activity(activity::Task::Heartbeat, ok, std::move(detail));
  co_return ran;
}

Task<std::expected<run::RunOutcome, std::string>> Agent::run_job(std::string id) {
  auto self = shared_from_this();
  auto job = jobs_->get(id);
  if (!job) co_return std::unexpected(fmt::format("no job {}", korvelith_core::decode::quote(id)));
  // One reading: the session key and the recorded run time name the same instant.
  const auto at = host_->now();
  const std::string key =
      job->session == scheduler::SessionMode::Main ? "main" : fmt::format("job-{}-{}", job->id, unix_secs(at));
  run::Inbound inbound{job->prompt};
  auto origin = run::Origin::job(job->id);
  auto ran = co_await self->run(key, std::move(inbound), std::move(origin));

  std::string word = "error";
  std::optional<std::string> error;
  if (!ran) {
    error = ran.error().text();
  } else if (const auto* e = std::get_if<run::RunStop::Error>(&ran->stop.value)) {
    error = e->message;
    co_await host_->notify(fmt::format("{} failed", job->name), e->message);
  } else {
    const auto& stop = ran->stop.value;
    const bool capped = std::holds_alternative<run::RunStop::MaxIterations>(stop);
    const bool completed = std::holds_alternative<run::RunStop::Completed>(stop);
    const auto reply = tools::workspace::trim_space(ran->text);
    if (!ran->suppressed && (completed || capped) && !reply.empty() && job->delivery == scheduler::Delivery::Owner)
      co_await self->deliver_report(key, ran->run_id, job->name, std::string(reply));
    if (completed) word = ran->suppressed ? "quiet" : "ok";
    else if (capped) word = "ok", error = "stopped at the iteration cap";
    else word = "cancelled";
  }
  const bool ok = word == "ok" || word == "quiet";
  note_activity(activity::Task::Job, ok, error ? fmt::format("{}: {}", job->name, *error) : job->name);
  // The run's own result stands even when its record cannot be saved.
  (void)jobs_->record_run(job->id, at, word, error);
  if (!ran) co_return std::unexpected(ran.error().text());
  co_return std::move(*ran);
}

Task<void> Agent::deliver_report(std::string session, std::string run_id, std::string title, std::string body) {
  auto self = shared_from_this();
  auto out = channels::Outbound::notice(std::move(session), title, body);
  co_await deliver(self, std::move(out));
  emit({std::nullopt, run_id, {events::EventKind::Notice{title, body}}});

  // Later runs read the day's notes, so they see what the owner was already told.
  const auto now = host_->now();
  const auto wall = std::chrono::floor<std::chrono::minutes>(now.wall());
  const auto day = std::chrono::floor<std::chrono::days>(wall);
  const std::chrono::hh_mm_ss clock_time(wall - day);
  const std::string stamp = fmt::format("{:02}:{:02}", clock_time.hours().count(), clock_time.minutes().count());
  const std::string collapsed = memory::one_line(body);
  const std::string line = fmt::format("[{}] already told the owner (don't send again): {}", title,
                                       util::utf8_take(collapsed, kNoteChars));
  (void)memory_.append_daily(std::chrono::year_month_day(day), stamp, line);
}

void Agent::post_to_main(std::string text, std::optional<run::Origin> origin) {
  auto main = sessions_->get_or_create(session::SessionKey::main());
  if (!main) return;
  auto row = transcript::NewRow::assistant(std::move(text), {}, {});
  row.run_id.reset();
  row.origin = std::move(origin);
  if (auto held = (*main)->turn_permit().try_acquire()) {
    // Appended before this returns: the caller's next step sees the row.
    auto stored = (*main)->transcript().append(std::move(row));
    if (stored) emit({"main", std::nullopt, {events::EventKind::Message{*stored}}});
    return;
  }
  // A run holds "main": the row waits for it, so it lands after the running turn.
  auto self = weak_from_this().lock();
  if (!self) return;
  korvelith_core::rt::spawn("post to main", append_to_main(self, *main, std::move(row)));
}

Task<void> Agent::append_to_main(std::shared_ptr<Agent> self, std::shared_ptr<session::Session> main,
                                 transcript::NewRow row) {
  auto held = co_await main->turn_permit().acquire();
  auto stored = main->transcript().append(std::move(row));
  if (stored) self->emit({"main", std::nullopt, {events::EventKind::Message{*stored}}});
}

void Agent::sweep_heartbeat_sessions() {
  std::error_code ec;
  fs::directory_iterator it(sessions_->dir(), ec);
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
    if (approvals_.pending_for_session(key.str()).empty()) (void)sessions_->remove(key);
}

void Agent::note_activity(activity::Task task, bool ok, std::optional<std::string> detail) {
  activity::TaskRun run{host_->now(), ok, std::move(detail)};
  activity_.record(task, run);
  emit({std::nullopt, std::nullopt, {events::EventKind::Activity{std::string(activity::to_string(task)), run.to_json()}}});
}

void Agent::note_activity(activity::Task task, bool ok, std::string detail) {
  note_activity(task, ok, std::optional<std::string>(std::move(detail)));
}

std::expected<scheduler::Job, std::string> Agent::add_job(scheduler::Job job) {
  if (auto stored = jobs_->upsert(job); !stored) return std::unexpected(stored.error().message);
  return job;
}

}  // namespace korvelith_agent::agent
