#pragma once

// The assistant agent: one per process, owning every store of the assistant state folder
// (under its lock), the event broadcast, the tool registry and the granted folders, and
// the parts that work on them (runs, background runs, accounts, organizer, workspaces).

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
#include <variant>
#include <vector>

#include "korvelith_agent/agent/accounts.hpp"
#include "korvelith_agent/agent/background.hpp"
#include "korvelith_agent/agent/mail.hpp"
#include "korvelith_agent/agent/organizer.hpp"
#include "korvelith_agent/agent/outcomes.hpp"
#include "korvelith_agent/agent/permits.hpp"
#include "korvelith_agent/agent/runs.hpp"
#include "korvelith_agent/agent/state_lock.hpp"
#include "korvelith_agent/agent/workspace.hpp"
#include "korvelith_agent/channels.hpp"
#include "korvelith_agent/config.hpp"
#include "korvelith_agent/detect/decide.hpp"
#include "korvelith_agent/detect/follow_ups.hpp"
#include "korvelith_agent/detect/orders.hpp"
#include "korvelith_agent/detect/records.hpp"
#include "korvelith_agent/host.hpp"
#include "korvelith_agent/memory.hpp"
#include "korvelith_agent/oai.hpp"
#include "korvelith_agent/organizer.hpp"
#include "korvelith_agent/organizer/notified.hpp"
#include "korvelith_agent/run.hpp"
#include "korvelith_agent/scheduler/heartbeat.hpp"
#include "korvelith_agent/scheduler/jobs.hpp"
#include "korvelith_agent/state/activity.hpp"
#include "korvelith_agent/state/approvals.hpp"
#include "korvelith_agent/state/events.hpp"
#include "korvelith_agent/state/session.hpp"
#include "korvelith_agent/tools.hpp"
#include "korvelith_agent/workspace_scope/scope.hpp"

namespace korvelith_agent::agent {

inline constexpr size_t kEventCapacity = 1024;
inline constexpr std::chrono::seconds kDeliveryLimit{60};

// "run-{unix milliseconds in hex}-{six hex digits}", from the system clock.
std::string new_run_id();
// The same from given parts (the low 24 bits of `random`).
std::string run_id(uint64_t unix_millis, uint32_t random);

// The candidate the detection loop takes next: an order or a follow-up of the mail.
struct Pick {
  struct Order {
    orders::Candidate candidate;
  };
  struct FollowUp {
    follow_ups::Candidate candidate;
  };
  std::variant<Order, FollowUp> value;
};

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  // Opens every store of the host's state folder under its lock; nothing of a failed
  // open survives. Blocking: call it off the runtime's threads.
  static std::expected<std::shared_ptr<Agent>, OpenError> open_with(
      config::AssistantConfig config, std::shared_ptr<host::AgentHost> host, std::shared_ptr<oai::LlmClient> llm,
      std::shared_ptr<tools::ToolRegistry> tools, std::vector<tools::workspace::Root> roots);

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
  // The order detector's scanner of `orders-scan.json`.
  const std::shared_ptr<orders::Scanner>& order_scanner() const { return order_scanner_; }
  // The follow-up detector's scanner of `follow-ups-scan.json`.
  const std::shared_ptr<follow_ups::Scanner>& follow_up_scanner() const { return follow_up_scanner_; }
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

  // The parts the agent owns, one concern each (each in its header under agent/): runs on
  // sessions and the approvals they queue, the heartbeat and the jobs, the shared Google
  // accounts and the mail index, the mail loop and scan, the organizer's watches and
  // notices, and workspace scopes with the owner's read-only tools.
  Runs& runs() const { return runs_; }
  Background& background() const { return background_; }
  Accounts& accounts() const { return accounts_; }
  MailWork& mail_work() const { return mail_work_; }
  OrganizerWork& organizer_work() const { return organizer_work_; }
  const WorkspaceTools& workspace_tools() const { return workspace_tools_; }

  // A snapshot of the agent for the owner's interfaces, as a JSON value (keys come out
  // sorted). Never waits on a run.
  korvelith_core::json::Json status() const;
  // Moves the session's transcript to the Trash (through the host) and forgets it; only
  // a session with no run, no writer and no pending approval. Nothing changes unless it
  // succeeds; never waits.
  std::expected<void, DeleteSessionError> delete_session(std::string_view key);

  // Never waits; dropped when nobody listens.
  void emit(events::AgentEvent event) const { events_.send(std::move(event)); }
  korvelith_core::Subscriber<events::AgentEvent> subscribe() const { return events_.subscribe(); }
  // An `inbox` event with the organizer's current item (absent once it is gone).
  void emit_inbox(events::InboxChange change, std::string id) const;
  // A `mail_index` event with the mail index's status.
  void emit_mail(bool busy) const;

  // The one permit of model work: waited for, or taken only when free and nobody waits
  // for it (background loops, so that an owner's run waiting for the model goes first).
  korvelith_core::rt::Task<std::optional<Permit>> acquire_model(korvelith_core::CancelToken cancel) const {
    return model_slot_.acquire(std::move(cancel));
  }
  std::optional<Permit> try_acquire_model() const { return model_slot_.try_acquire_unwanted(); }
  // The owner's and the loops' acquires waiting for the model now.
  int model_waiting() const { return model_slot_.waiting(); }
  // One plain completion for background work (no tools, temperature 0, at most
  // `max_tokens`): the text of the model's turn, or the model client's error. An answer
  // (text and thinking) past kExtractionBytes stops the request and is an error. Takes no
  // permit: the caller holds the model's.
  static constexpr size_t kExtractionBytes = 64 * 1024;
  korvelith_core::rt::Task<std::expected<std::string, oai::LlmError>> extraction_turn(
      host::LlmEndpoint endpoint, std::vector<oai::ChatMessage> messages, korvelith_core::CancelToken cancel,
      uint32_t max_tokens) const;

  const WakeSignal& mail_wakeup() const { return mail_wake_; }
  const WakeSignal& detect_wakeup() const { return detect_wake_; }
  bool decision_screen() const { return decision_screen_.load(); }
  void set_decision_screen(bool on) { decision_screen_.store(on); }
  uint64_t detected() const { return detected_.load(); }
  void count_detected() { detected_.fetch_add(1); }
  // The detectors' switches at run time: switching one on wakes the detection loop; a
  // `detect` event (not busy) follows either way.
  void set_orders_enabled(bool on);
  void set_follow_ups_enabled(bool on);
  // The first queued candidate of the switched-on detectors with fewer than three
  // attempts, orders before follow-ups; the queues are unchanged.
  std::optional<Pick> next_candidate() const;
  // The detection loop: works through the detectors' queues with the models (screened
  // with a yes/no decision when the screen is on, extracted, filed on the organizer)
  // whenever the model permit is free, and waits for the detect wake-up, 30 s or the
  // permit in between. Holds the agent only during a pass; ends when `cancel` fires.
  static korvelith_core::rt::Task<void> run_detect_loop(std::shared_ptr<Agent> self,
                                                        korvelith_core::CancelToken cancel);
  // The candidates still to read in the switched-on scanners and the candidates the
  // detection loop finished; never waits for a scanner's save.
  detect::DetectStatus detect_status() const;
  // A `detect` event with the detectors' status.
  void emit_detect(bool busy) const;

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

 private:
  // Why a pass of the detection loop ended, or how a candidate's step ended early.
  struct DetectStop {
    enum class Kind { Idle, PermitBusy, ModelUnreachable, Cancelled, Error };
    Kind kind = Kind::Idle;
    std::string error;  // Error
  };
  struct DetectPass {
    DetectStop stop;
    bool busy = false;  // a burst was announced
  };
  // The facts an extraction gives, as the organizer files them.
  using DetectFacts = std::variant<organizer::OrderFacts, organizer::FollowUpFacts>;
  // One pass: candidates taken one at a time while the permit is free.
  korvelith_core::rt::Task<DetectPass> detect_extract_until(korvelith_core::CancelToken cancel);
  // True when the decision sets the candidate aside (recorded "screened").
  korvelith_core::rt::Task<std::expected<bool, DetectStop>> screen_candidate(const Pick& pick,
                                                                             korvelith_core::CancelToken cancel);
  korvelith_core::rt::Task<std::expected<void, DetectStop>> extract_candidate(const Pick& pick,
                                                                              korvelith_core::CancelToken cancel);
  korvelith_core::rt::Task<std::expected<void, std::string>> file_outcome(const Pick& pick, DetectFacts facts,
                                                                          clock::LocalTime now);

  friend class Background;
  friend class OrganizerWork;
  friend class Runs;
  struct Parts;
  explicit Agent(Parts parts);
  static korvelith_core::rt::Task<void> deliver(std::shared_ptr<Agent> self, channels::Outbound out);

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
  std::shared_ptr<orders::Scanner> order_scanner_;
  std::shared_ptr<follow_ups::Scanner> follow_up_scanner_;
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
  WakeSignal mail_wake_;
  WakeSignal detect_wake_;
  std::atomic<bool> decision_screen_{false};
  std::atomic<uint64_t> detected_{0};
  mutable std::mutex embedder_mu_;  // never held across the probe
  mutable std::optional<std::pair<std::string, std::shared_ptr<const embed::Embedder>>> embedder_;
  // Last, so they go first: they work on the members above.
  mutable Runs runs_{*this};
  mutable Background background_{*this};
  mutable Accounts accounts_{*this};
  mutable MailWork mail_work_{*this};
  mutable OrganizerWork organizer_work_{*this};
  WorkspaceTools workspace_tools_{*this};
};

}  // namespace korvelith_agent::agent
