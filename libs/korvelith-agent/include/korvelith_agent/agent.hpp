#pragma once

// The assistant agent: its configuration, host, model client, stores, tools and the
// broadcast of its events. What the turn loop needs of it.

#include <korvelith_core/broadcast.hpp>
#include <korvelith_core/cancel.hpp>
#include <korvelith_core/channel.hpp>
#include <korvelith_core/runtime.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "korvelith_agent/approvals.hpp"
#include "korvelith_agent/channels.hpp"
#include "korvelith_agent/config.hpp"
#include "korvelith_agent/events.hpp"
#include "korvelith_agent/host.hpp"
#include "korvelith_agent/memory.hpp"
#include "korvelith_agent/oai.hpp"
#include "korvelith_agent/organizer.hpp"
#include "korvelith_agent/tools.hpp"

namespace korvelith_agent::agent {

inline constexpr size_t kEventCapacity = 1024;
inline constexpr std::chrono::seconds kDeliveryLimit{60};

// "run-{unix milliseconds}-{random hex}".
std::string new_run_id();

// The one permit of model work; given back when destroyed.
class ModelPermit {
 public:
  ModelPermit(ModelPermit&& other) noexcept : slot_(std::exchange(other.slot_, std::nullopt)) {}
  ModelPermit& operator=(ModelPermit&&) = delete;
  ~ModelPermit() {
    if (slot_) (void)slot_->try_send(1);
  }

 private:
  friend class Agent;
  explicit ModelPermit(korvelith_core::Channel<char> slot) : slot_(std::move(slot)) {}
  std::optional<korvelith_core::Channel<char>> slot_;
};

struct AgentOptions {
  config::AssistantConfig config;
  std::shared_ptr<host::AgentHost> host;
  std::shared_ptr<oai::LlmClient> llm;
  std::filesystem::path state_dir;
  std::vector<tools::workspace::Root> roots;
  std::shared_ptr<const organizer::Organizer> organizer;  // none: no organizer entries
  std::shared_ptr<tools::ToolRegistry> tools;              // none: an empty registry
};

// An approval the run asked for: new, or the identical call already waiting.
struct QueuedApproval {
  approvals::PendingApproval approval;
  bool already_pending = false;
};

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  static std::expected<std::shared_ptr<Agent>, util::IoError> open(AgentOptions options);

  const config::AssistantConfig& config() const { return config_; }
  host::AgentHost& host() const { return *host_; }
  oai::LlmClient& llm() const { return *llm_; }
  const approvals::ApprovalStore& approvals() const { return approvals_; }
  const memory::MemoryStore& memory() const { return memory_; }
  // None when the agent has no organizer.
  const organizer::Organizer* organizer() const { return organizer_.get(); }
  const std::filesystem::path& skills_dir() const { return skills_dir_; }
  tools::ToolRegistry& tools() { return *tools_; }
  const tools::ToolRegistry& tools() const { return *tools_; }
  channels::DeliveryRouter& router() { return router_; }

  std::vector<tools::workspace::Root> roots() const;
  void set_roots(std::vector<tools::workspace::Root> roots);

  // Never waits; dropped when nobody listens.
  void emit(events::AgentEvent event) const { events_.send(std::move(event)); }
  korvelith_core::Subscriber<events::AgentEvent> subscribe() const { return events_.subscribe(); }

  // The embedding client of the host's embedding endpoint, built and probed once per
  // endpoint (base URL and model) and then shared; none when the host offers no
  // embedding model or cannot serve it.
  korvelith_core::rt::Task<std::shared_ptr<const embed::Embedder>> embedder() const;

  // Waits for the permit of model work; none when `cancel` fires first.
  korvelith_core::rt::Task<std::optional<ModelPermit>> acquire_model(korvelith_core::CancelToken cancel) const;

  // Holds a call for the owner: the identical pending call when there is one, else a new
  // approval, announced and handed to the owner's channels. The delivery goes on by
  // itself (within `kDeliveryLimit`), so a stalled channel never holds up a run.
  korvelith_core::rt::Task<std::expected<QueuedApproval, std::string>> queue_approval(std::string session,
                                                                                      std::string run_id,
                                                                                      std::string tool,
                                                                                      korvelith_core::json::Json args,
                                                                                      run::Origin origin);

 private:
  Agent(AgentOptions options, approvals::ApprovalStore approvals);
  static korvelith_core::rt::Task<void> deliver(std::shared_ptr<Agent> self, channels::Outbound out);

  config::AssistantConfig config_;
  std::shared_ptr<host::AgentHost> host_;
  std::shared_ptr<oai::LlmClient> llm_;
  approvals::ApprovalStore approvals_;
  memory::MemoryStore memory_;
  std::shared_ptr<const organizer::Organizer> organizer_;
  std::filesystem::path skills_dir_;
  std::shared_ptr<tools::ToolRegistry> tools_;
  channels::DeliveryRouter router_;
  mutable std::shared_mutex roots_mu_;
  std::vector<tools::workspace::Root> roots_;
  mutable korvelith_core::Broadcast<events::AgentEvent> events_{kEventCapacity};
  mutable std::mutex embedder_mu_;  // never held across the probe
  mutable std::optional<std::pair<std::string, std::shared_ptr<const embed::Embedder>>> embedder_;
  korvelith_core::Channel<char> model_slot_{1};
};

}  // namespace korvelith_agent::agent
