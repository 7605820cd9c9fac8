#pragma once

// The assistant agent: one per process, owning every store of the assistant state folder
// (under its lock), the event broadcast, the tool registry and the granted folders, and
// the parts that work on them (runs, background runs, accounts, mail, detection,
// organizer, workspaces).

#include <korvelith_core/broadcast.hpp>
#include <korvelith_core/cancel.hpp>
#include <korvelith_core/channel.hpp>
#include <korvelith_core/runtime.hpp>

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

#include "korvelith_agent/agent/accounts.hpp"
#include "korvelith_agent/agent/background.hpp"
#include "korvelith_agent/agent/detection.hpp"
#include "korvelith_agent/agent/mail.hpp"
#include "korvelith_agent/agent/organizer.hpp"
#include "korvelith_agent/agent/outcomes.hpp"
#include "korvelith_agent/agent/permits.hpp"
#include "korvelith_agent/agent/runs.hpp"
#include "korvelith_agent/agent/state_lock.hpp"
#include "korvelith_agent/agent/workspace.hpp"
#include "korvelith_agent/channels.hpp"
#include "korvelith_agent/config.hpp"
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
  // accounts and the mail index, the mail loop and scan, the detectors with their
  // decisions, the organizer's watches and notices, and workspace scopes with the
  // owner's read-only tools.
  Runs& runs() const { return runs_; }
  Background& background() const { return background_; }
  Accounts& accounts() const { return accounts_; }
  MailWork& mail_work() const { return mail_work_; }
  Detection& detection() const { return detection_; }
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

  // The embedding client of the host's embedding endpoint, built and probed once per
  // endpoint (base URL and model) and then shared; none when the host offers no
  // embedding model or cannot serve it.
  korvelith_core::rt::Task<std::shared_ptr<const embed::Embedder>> embedder() const;

 private:
  friend class Background;
  friend class Detection;
  friend class MailWork;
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
  mutable std::mutex embedder_mu_;  // never held across the probe
  mutable std::optional<std::pair<std::string, std::shared_ptr<const embed::Embedder>>> embedder_;
  // Last, so they go first: they work on the members above.
  mutable Runs runs_{*this};
  mutable Background background_{*this};
  mutable Accounts accounts_{*this};
  mutable MailWork mail_work_{*this};
  mutable Detection detection_{*this, config_.decision_screen};
  mutable OrganizerWork organizer_work_{*this};
  WorkspaceTools workspace_tools_{*this};
};

}  // namespace korvelith_agent::agent
