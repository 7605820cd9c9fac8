#pragma once

// The assistant agent: one per process, owning every store of the assistant state folder
// (under its lock), the event broadcast, the tool registry and the granted folders, and
// starting runs of the turn loop on sessions, one run per session at a time.

#include <korvelith_core/broadcast.hpp>
#include <korvelith_core/cancel.hpp>
#include <korvelith_core/channel.hpp>
#include <korvelith_core/runtime.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvelith_agent/activity.hpp"
#include "korvelith_agent/approvals.hpp"
#include "korvelith_agent/channels.hpp"
#include "korvelith_agent/config.hpp"
#include "korvelith_agent/decide.hpp"
#include "korvelith_agent/events.hpp"
#include "korvelith_agent/host.hpp"
#include "korvelith_agent/mail/index.hpp"
#include "korvelith_agent/memory.hpp"
#include "korvelith_agent/organizer/notified.hpp"
#include "korvelith_agent/oai.hpp"
#include "korvelith_agent/organizer.hpp"
#include "korvelith_agent/run.hpp"
#include "korvelith_agent/scheduler/heartbeat.hpp"
#include "korvelith_agent/scheduler/jobs.hpp"
#include "korvelith_agent/session.hpp"
#include "korvelith_agent/tools.hpp"
#include "korvelith_agent/tools/google/accounts.hpp"
#include "korvelith_agent/organizer/tracking.hpp"
#include "korvelith_agent/workspace_scope.hpp"

namespace korvelith_agent::agent {

inline constexpr size_t kEventCapacity = 1024;
inline constexpr std::chrono::seconds kDeliveryLimit{60};

// "run-{unix milliseconds in hex}-{six hex digits}", from the system clock.
std::string new_run_id();
// The same from given parts (the low 24 bits of `random`).
std::string run_id(uint64_t unix_millis, uint32_t random);

// A one-permit semaphore: model work, or organizer ticks.
class PermitSlot;

// Holds a permit; gives it back when destroyed.
class Permit {
 public:
  Permit(Permit&& other) noexcept : slot_(std::exchange(other.slot_, std::nullopt)) {}
  Permit& operator=(Permit&&) = delete;
  ~Permit() {
    if (slot_) (void)slot_->try_send(1);
  }

 private:
  friend class PermitSlot;
  explicit Permit(korvelith_core::Channel<char> slot) : slot_(std::move(slot)) {}
  std::optional<korvelith_core::Channel<char>> slot_;
};
using ModelPermit = Permit;

class PermitSlot {
 public:
  PermitSlot() { (void)slot_.try_send(1); }
  // Waits for the permit; none when `cancel` fires first.
  korvelith_core::rt::Task<std::optional<Permit>> acquire(korvelith_core::CancelToken cancel) const;
  // The permit when it is free now.
  std::optional<Permit> try_acquire() const;

 private:
  mutable korvelith_core::Channel<char> slot_{1};
};

// Wakes one waiting loop; a wake-up with nobody waiting is kept (one at most) for the
// next wait.
class WakeSignal {
 public:
  void wake() const { (void)slot_.try_send(1); }
  // Returns once woken; false when the signal is closed.
  korvelith_core::rt::Task<bool> wait() const;
  // Takes a kept wake-up without waiting.
  bool take() const { return slot_.try_recv().has_value(); }

 private:
  mutable korvelith_core::Channel<char> slot_{1};
};

// The open lock file of a state folder; the lock lasts while it is open.
class StateLock {
 public:
  StateLock() = default;
  explicit StateLock(int fd) : fd_(fd) {}
  StateLock(StateLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  StateLock& operator=(StateLock&& other) noexcept;
  ~StateLock();

 private:
  int fd_ = -1;
};

struct LockBusy {};
// Opens `path` for writing (created 0600 when missing, never truncated) and takes an
// exclusive advisory lock without waiting: busy when another open file holds it, in this
// process or another; else "open {path}: {error}" or "flock {path}: {error}".
std::expected<StateLock, std::variant<LockBusy, std::string>> take_lock(const std::filesystem::path& path);
// Whether another holder has `{state}/lock` (a free lock is taken and released at once).
bool is_locked(const std::filesystem::path& state_dir);

// Why opening failed: the folder is locked by another holder, or any other fault.
struct OpenError {
  enum class Kind { Locked, Other } kind = Kind::Other;
  std::filesystem::path lock_path;  // for Locked
  std::string message;              // for Other

  static OpenError locked(std::filesystem::path path) { return {Kind::Locked, std::move(path), {}}; }
  static OpenError other(std::string message) { return {Kind::Other, {}, std::move(message)}; }
  std::string text() const;
};

// Why a run could not start.
struct SubmitError {
  enum class Kind { Busy, Failed } kind = Kind::Failed;
  std::string message;  // for Failed

  static SubmitError busy() { return {Kind::Busy, {}}; }
  // "a run is already in progress on this session", or the message.
  std::string text() const;
};

// Why a session could not be deleted.
struct DeleteSessionError {
  enum class Kind { Main, NotFound, Running, Pending, Other } kind = Kind::Other;
  size_t pending = 0;   // for Pending
  std::string message;  // for Other

  // "the main thread can't be deleted", "no such session", "a run is in progress on this
  // session", "{n} approval(s) are waiting on this session", or the message.
  std::string text() const;
};

// An approval the run asked for: new, the identical call already waiting, or the
// identical call whose decision was cut short (it may have run; nothing was queued).
struct QueuedApproval {
  approvals::PendingApproval approval;
  bool already_pending = false;
  bool outcome_unknown = false;
};

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  // Opens every store of the host's state folder under its lock; nothing of a failed
  // open survives. Blocking: call it off the runtime's threads. `organizer` stands in for
  // the organizer's own store until that opens here (none: an empty one in memory).
  static std::expected<std::shared_ptr<Agent>, OpenError> open_with(
      config::AssistantConfig config, std::shared_ptr<host::AgentHost> host, std::shared_ptr<oai::LlmClient> llm,
      std::shared_ptr<tools::ToolRegistry> tools, std::vector<tools::workspace::Root> roots,
      std::shared_ptr<const organizer::Organizer> organizer = nullptr);

  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  const config::AssistantConfig& config() const { return config_; }
  host::AgentHost& host() const { return *host_; }
  oai::LlmClient& llm() const { return *llm_; }
  const std::filesystem::path& state_dir() const { return state_dir_; }
  session::SessionStore& sessions() const { return *sessions_; }
  const approvals::ApprovalStore& approvals() const { return approvals_; }
  const memory::MemoryStore& memory() const { return memory_; }
  const std::shared_ptr<scheduler::JobStore>& jobs() const { return jobs_; }
  const organizer::Organizer* organizer() const { return organizer_.get(); }
  const std::shared_ptr<const organizer::Organizer>& organizer_handle() const { return organizer_; }
  activity::Activity& activity() const { return activity_; }
  notified::Notified& notified() const { return notified_; }
  // None when the heartbeat is off.
  const scheduler::Heartbeat* heartbeat() const { return heartbeat_ ? &*heartbeat_ : nullptr; }
  const std::filesystem::path& skills_dir() const { return skills_dir_; }
  tools::ToolRegistry& tools() { return *tools_; }
  const tools::ToolRegistry& tools() const { return *tools_; }
  const std::shared_ptr<tools::ToolRegistry>& tools_handle() const { return tools_; }
  channels::DeliveryRouter& router() const { return router_; }

  std::vector<tools::workspace::Root> roots() const;
  void set_roots(std::vector<tools::workspace::Root> roots);

  // Starts a run on the session and returns its id at once: `Busy` while the session's
  // run slot is taken (it is claimed before the run waits for the session's turn).
  std::expected<std::string, SubmitError> submit(std::string_view key, run::Inbound inbound, run::Origin origin);
  // Waits for the session's turn, then claims its slot and runs to the end.
  korvelith_core::rt::Task<std::expected<run::RunOutcome, SubmitError>> run(std::string key, run::Inbound inbound,
                                                                           run::Origin origin);
  // Tells the session's run to stop; false when none runs (no session is created).
  bool cancel(std::string_view key);
  void cancel_all();
  // Closes the agent for runs: what runs is cancelled, and no run starts afterwards, not
  // even one that was waiting for its session's turn when the close came.
  void close();
  bool closed() const { return closed_.load(); }
  // The task that runs the session after the owner decided an approval; with `deliver`,
  // the trimmed reply of a run that completed or reached its cap goes to the owner's
  // channels (never a cancelled or failed run's, never a blank one).
  korvelith_core::rt::Task<void> resume_after_approval(std::string key, std::string message, std::string approval_id,
                                                       bool deliver);

  // ---- background runs: the heartbeat and the jobs, and what they share ----

  // One heartbeat check in a session of its own ("job-heartbeat-{unix ms}"), removed
  // afterwards unless an approval waits in it. Only the notices the ledger admits reach
  // the owner: posted to "main" and delivered as "Heartbeat".
  korvelith_core::rt::Task<std::expected<run::RunOutcome, SubmitError>> run_heartbeat();
  // One run of the job: its report delivered, its outcome recorded; `no job "{id}"` and
  // nothing recorded for an unknown id, the submit error's text for a refused run.
  korvelith_core::rt::Task<std::expected<run::RunOutcome, std::string>> run_job(std::string id);
  // One tick of the scheduler, its steps one after the other: stale approvals are
  // expired and announced, accounts that need sharing again are announced, and, unless
  // local inference is paused or the host says background runs may not start now, the
  // heartbeat when it is due and then every due job, each awaited. No step's failure
  // stops the others; once `stop` is cancelled no heartbeat or job starts.
  korvelith_core::rt::Task<void> scheduler_tick(korvelith_core::CancelToken stop = {});
  // Hands a report to the owner's channels (a failing channel is one "delivery failed"
  // notification), announces it and notes it in the day's memory notes.
  korvelith_core::rt::Task<void> deliver_report(std::string session, std::string run_id, std::string title,
                                                std::string body);
  // Appends an assistant message to "main" now, or, while a run holds it, as soon as
  // that run is over; never waits itself.
  void post_to_main(std::string text, std::optional<run::Origin> origin);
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

  // ---- status, sessions and accounts ----

  // A snapshot of the agent for the owner's interfaces, as a JSON value (keys come out
  // sorted). Never waits on a run.
  korvelith_core::json::Json status() const;
  // Moves the session's transcript to the Trash (through the host) and forgets it; only
  // a session with no run, no writer and no pending approval. Nothing changes unless it
  // succeeds; never waits.
  std::expected<void, DeleteSessionError> delete_session(std::string_view key);

  // The roster of shared Google accounts and the mail index, once they exist; none until
  // then (the operations below then have nothing to change).
  void set_google(std::shared_ptr<tools::google::AccountRoster> roster);
  std::shared_ptr<tools::google::AccountRoster> google() const;
  void set_mail_index(std::shared_ptr<mail::MailIndex> index);
  std::shared_ptr<mail::MailIndex> mail_index() const;
  // Adds the account; the next mail scan reads the mirrors again and the mail loop wakes.
  std::expected<tools::google::AccountInfo, util::IoError> share_google(std::string_view email,
                                                                        const korvelith_core::SecretString& refresh_token,
                                                                        std::vector<std::string> scopes);
  // Whether an account was removed; its mail entries are dropped with it.
  std::expected<bool, util::IoError> unshare_google(std::string_view email);
  // As `unshare_google`, and the address's mail entries are purged even when it was
  // never shared.
  std::expected<void, util::IoError> forget_google(std::string_view email);
  // Empties the mail index (nothing to do while it is switched off) and announces its
  // status; the index's failure text otherwise.
  std::expected<void, std::string> clear_mail_index();
  // One `google_account` event (needs_reshare true) per account the roster marked since
  // the last call.
  void announce_broken_google();

  // ---- the organizer ----

  // What checks the organizer's watches (the tracking services unless replaced).
  void set_tracker(std::shared_ptr<const tracking::Tracker> tracker);
  std::shared_ptr<const tracking::Tracker> tracker() const;
  // Checks the entry's watch at once, holding the organizer gate (waited for) to the end:
  // one provider check, recorded and announced as `observed`, then the notices that came
  // due. Nothing for an entry that is gone, closed, a proposal or no live watch. The
  // failure of recording or of the delivery's bookkeeping is the error.
  korvelith_core::rt::Task<std::expected<void, std::string>> check_item_now(std::string id);
  // Expires old entries (each announced) and delivers every due notice: posted to "main"
  // on its first attempt, handed to the owner's channels, announced as `notice` and
  // `noticed`, then acknowledged, or kept for a retry with an "Inbox delivery failed"
  // notification naming the failing channels. The first bookkeeping failure ends it.
  korvelith_core::rt::Task<std::expected<void, std::string>> deliver_notices();
  // One pass of the organizer unless one already holds the gate: the due watches checked,
  // then the notices delivered.
  korvelith_core::rt::Task<std::expected<void, std::string>> organizer_tick();
  // Starts a reply draft for an open follow-up owed to a mail thread that has none yet;
  // anything else is left alone. Never waits.
  void spawn_reply_draft(std::string_view id);

  // ---- read-only tools for the owner's surfaces ----

  // One read-only tool for the desktop's own chats: the context of a run (the account
  // filter when given, the computer's calendar only when asked for), an answer without
  // running the tool when nothing can serve it, else the registry's result cut to the
  // budget (at most 12000 tokens).
  korvelith_core::rt::Task<tools::ToolResult> run_read_tool(std::string name, korvelith_core::json::Json arguments, uint32_t budget,
                                                            std::optional<std::vector<std::string>> accounts,
                                                            bool local_calendar);
  // One read-only tool inside a workspace's scope, cut to the budget (at most 12000
  // tokens); "has nothing to read" without running it when the scope has no source for it.
  korvelith_core::rt::Task<tools::ToolResult> run_workspace_tool(std::string name,
                                                                 workspace_scope::WorkspaceScope scope,
                                                                 korvelith_core::json::Json arguments, uint32_t budget);

  // ---- workspace scopes ----

  // The workspace's sources, its folders resolved through the host (ungranted ones
  // dropped); the first snapshot of that id wins.
  std::expected<workspace_scope::WorkspaceScope, workspace_scope::ScopeError> workspace_scope(
      std::string_view id) const;
  // The context of one call of `tool` inside the scope: an attended app call with the
  // scope's folders and accounts only, no jobs, organizer, search or events.
  tools::ToolContext workspace_context(std::string_view tool, const workspace_scope::WorkspaceScope& scope,
                                       uint32_t result_budget,
                                       std::shared_ptr<const embed::Embedder> embedder) const;
  // Whether the tool has anything to work on in that context.
  bool workspace_tool_usable(std::string_view tool, const tools::ToolContext& ctx) const;
  // The read-only workspace tools that can be offered inside the scope, in their fixed
  // order.
  std::vector<oai::ToolSpec> workspace_tool_specs(const workspace_scope::WorkspaceScope& scope) const;
  // The listing entry of one workspace: id, folders, mail and calendar sources with
  // whether each can be used.
  korvelith_core::json::Json workspace_entry(const workspace_scope::WorkspaceSnapshot& snapshot) const;

  // Never waits; dropped when nobody listens.
  void emit(events::AgentEvent event) const { events_.send(std::move(event)); }
  korvelith_core::Subscriber<events::AgentEvent> subscribe() const { return events_.subscribe(); }
  // An `inbox` event with the organizer's current item (absent once it is gone).
  void emit_inbox(events::InboxChange change, std::string id) const;
  // A `mail_index` event with the mail index's status.
  void emit_mail(bool busy) const;

  // The one permit of model work: waited for, or taken only when free.
  korvelith_core::rt::Task<std::optional<Permit>> acquire_model(korvelith_core::CancelToken cancel) const {
    return model_slot_.acquire(std::move(cancel));
  }
  std::optional<Permit> try_acquire_model() const { return model_slot_.try_acquire(); }
  // Keeps organizer ticks from overlapping.
  korvelith_core::rt::Task<std::optional<Permit>> acquire_organizer(korvelith_core::CancelToken cancel) const {
    return organizer_slot_.acquire(std::move(cancel));
  }
  std::optional<Permit> try_acquire_organizer() const { return organizer_slot_.try_acquire(); }

  const WakeSignal& mail_wakeup() const { return mail_wake_; }
  const WakeSignal& detect_wakeup() const { return detect_wake_; }
  bool decision_screen() const { return decision_screen_.load(); }
  void set_decision_screen(bool on) { decision_screen_.store(on); }
  uint64_t detected() const { return detected_.load(); }
  void count_detected() { detected_.fetch_add(1); }

  // The embedding client of the host's embedding endpoint, built and probed once per
  // endpoint (base URL and model) and then shared; none when the host offers no
  // embedding model or cannot serve it.
  korvelith_core::rt::Task<std::shared_ptr<const embed::Embedder>> embedder() const;

  // One lettered decision on the host's decision model, or on its chat model when no
  // decision model is configured; every failure as one text. Takes no permit: background
  // callers hold the model permit around it.
  korvelith_core::rt::Task<std::expected<decide::Decided, std::string>> decide(decide::Question question,
                                                                              korvelith_core::CancelToken cancel);
  // The built-in test question, timed from the endpoint choice to the answer.
  korvelith_core::rt::Task<std::expected<decide::DecisionProbe, std::string>> probe_decision();


  // Holds a call for the owner: the identical call whose decision was cut short (never
  // queued again: it may have run), else the identical pending call when there is one,
  // else a new approval, announced and handed to the owner's channels. The delivery goes on by
  // itself (within `kDeliveryLimit`), so a stalled channel never holds up a run.
  korvelith_core::rt::Task<std::expected<QueuedApproval, std::string>> queue_approval(std::string session,
                                                                                      std::string run_id,
                                                                                      std::string tool,
                                                                                      korvelith_core::json::Json args,
                                                                                      run::Origin origin,
                                                                                      std::filesystem::path first_root = {});

 private:
  struct Parts;
  explicit Agent(Parts parts);
  static korvelith_core::rt::Task<void> deliver(std::shared_ptr<Agent> self, channels::Outbound out);
  static korvelith_core::rt::Task<void> append_to_main(std::shared_ptr<Agent> self,
                                                       std::shared_ptr<session::Session> main, transcript::NewRow row);
  static korvelith_core::rt::Task<void> run_claimed(std::shared_ptr<Agent> self,
                                                    std::shared_ptr<session::Session> session, run::Inbound inbound,
                                                    run::Origin origin, std::string run_id, session::RunClaim claim);

  StateLock lock_;  // first: released after every store is closed
  config::AssistantConfig config_;
  std::shared_ptr<host::AgentHost> host_;
  std::shared_ptr<oai::LlmClient> llm_;
  std::filesystem::path state_dir_;
  std::unique_ptr<session::SessionStore> sessions_;
  approvals::ApprovalStore approvals_;
  memory::MemoryStore memory_;
  std::shared_ptr<scheduler::JobStore> jobs_;
  std::shared_ptr<const organizer::Organizer> organizer_;
  mutable activity::Activity activity_;
  mutable notified::Notified notified_;
  std::optional<scheduler::Heartbeat> heartbeat_;
  std::filesystem::path skills_dir_;
  std::shared_ptr<tools::ToolRegistry> tools_;
  mutable channels::DeliveryRouter router_;
  mutable std::shared_mutex roots_mu_;
  std::vector<tools::workspace::Root> roots_;
  mutable korvelith_core::Broadcast<events::AgentEvent> events_{kEventCapacity};
  PermitSlot model_slot_;
  PermitSlot organizer_slot_;
  WakeSignal mail_wake_;
  WakeSignal detect_wake_;
  std::atomic<bool> decision_screen_{false};
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> detected_{0};
  mutable std::mutex accounts_mu_;  // over google_ and mail_index_
  std::shared_ptr<tools::google::AccountRoster> google_;
  std::shared_ptr<mail::MailIndex> mail_index_;
  std::shared_ptr<const tracking::Tracker> tracker_ = std::make_shared<tracking::Services>();  // under accounts_mu_
  mutable std::mutex embedder_mu_;  // never held across the probe
  mutable std::optional<std::pair<std::string, std::shared_ptr<const embed::Embedder>>> embedder_;
};

}  // namespace korvelith_agent::agent
