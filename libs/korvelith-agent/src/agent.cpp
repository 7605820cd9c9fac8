#include "korvelith_agent/agent.hpp"

#include <fmt/format.h>

#include <mutex>
#include <random>

#include "korvelith_agent/clock.hpp"
#include "korvelith_core/log.hpp"

namespace korvelith_agent::agent {

using korvelith_core::rt::Task;


std::string new_run_id() {
  std::random_device rd;
  uint64_t r = (static_cast<uint64_t>(rd()) << 32) | rd();
  return fmt::format("run-{}-{:x}", clock::unix_millis_now(), r);
}

std::expected<std::shared_ptr<Agent>, util::IoError> Agent::open(AgentOptions options) {
  auto store = approvals::ApprovalStore::open(options.state_dir);
  if (!store) return std::unexpected(store.error());
  return std::shared_ptr<Agent>(new Agent(std::move(options), std::move(*store)));
}

Agent::Agent(AgentOptions options, approvals::ApprovalStore approvals)
    : config_(options.config),
      host_(std::move(options.host)),
      llm_(std::move(options.llm)),
      approvals_(std::move(approvals)),
      memory_(options.state_dir),
      organizer_(std::move(options.organizer)),
      tools_(options.tools ? std::move(options.tools) : std::make_shared<tools::ToolRegistry>()),
      skills_dir_(options.state_dir / "skills"),
      roots_(std::move(options.roots)) {
  (void)model_slot_.try_send(1);
}

std::vector<tools::workspace::Root> Agent::roots() const {
  std::shared_lock lock(roots_mu_);
  return roots_;
}

void Agent::set_roots(std::vector<tools::workspace::Root> roots) {
  std::unique_lock lock(roots_mu_);
  roots_ = std::move(roots);
}

Task<std::shared_ptr<const embed::Embedder>> Agent::embedder() const {
  auto asked = host_->embedding_endpoint();
  auto endpoint = co_await std::move(asked);
  if (!endpoint) co_return nullptr;
  if (!*endpoint) {
    korvelith_core::log::line("assistant", fmt::format("embedding model unavailable: {}", endpoint->error()));
    co_return nullptr;
  }
  const std::string key = fmt::format("{}|{}", (*endpoint)->base_url, (*endpoint)->model);
  {
    std::lock_guard lock(embedder_mu_);
    if (embedder_ && embedder_->first == key) co_return embedder_->second;
  }
  // Two calls that miss at once each build and probe; the later one is kept.
  auto fresh = std::make_shared<embed::OpenAiEmbedder>(**endpoint);
  auto probe = fresh->probe();
  co_await std::move(probe);
  std::lock_guard lock(embedder_mu_);
  embedder_.emplace(key, fresh);
  co_return fresh;
}

Task<std::optional<ModelPermit>> Agent::acquire_model(korvelith_core::CancelToken cancel) const {
  auto slot = model_slot_;
  auto got = co_await korvelith_core::until_cancelled(cancel, slot.recv());
  if (!got || !*got) co_return std::nullopt;
  co_return ModelPermit(slot);
}

Task<std::expected<QueuedApproval, std::string>> Agent::queue_approval(std::string session, std::string run_id,
                                                                       std::string tool,
                                                                       korvelith_core::json::Json args,
                                                                       run::Origin origin) {
  if (auto same = approvals_.pending_match(session, tool, args)) co_return QueuedApproval{std::move(*same), true};
  auto added = approvals_.enqueue(session, run_id, tool, std::move(args), origin, host_->now());
  if (!added) co_return std::unexpected(added.error().message);
  emit({session, run_id, {events::EventKind::ApprovalRequested{*added}}});
  channels::Outbound out{*added, session, "Approval needed: " + added->summary, std::nullopt};
  korvelith_core::rt::spawn("approval delivery", deliver(shared_from_this(), std::move(out)));
  co_return QueuedApproval{std::move(*added), false};
}

Task<void> Agent::deliver(std::shared_ptr<Agent> self, channels::Outbound out) {
  auto delivery = korvelith_core::within(kDeliveryLimit, self->router_.deliver_owner(std::move(out)));
  auto sent = co_await std::move(delivery);
  if (!sent) {
    co_await self->host_->notify("delivery failed",
                                 fmt::format("the owner's channels did not answer within {} s", kDeliveryLimit.count()));
    co_return;
  }
  for (auto& f : *sent) co_await self->host_->notify("delivery failed", std::move(f));
}

}  // namespace korvelith_agent::agent
