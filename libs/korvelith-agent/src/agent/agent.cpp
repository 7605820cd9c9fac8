#include "korvelith_agent/agent.hpp"

#include <sys/random.h>

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "korvelith_agent/clock.hpp"
#include "korvelith_agent/mail/index.hpp"
#include "korvelith_agent/run/loop.hpp"
#include "korvelith_agent/tools/google/accounts.hpp"
#include "korvelith_core/atomic_file.hpp"
#include "korvelith_core/log.hpp"

namespace korvelith_agent::agent {

using korvelith_core::rt::Task;
namespace fs = std::filesystem;
namespace af = korvelith_core::atomic_file;

std::string run_id(uint64_t unix_millis, uint32_t random) {
  return fmt::format("run-{:x}-{:06x}", unix_millis, random & 0xffffffu);
}

std::string new_run_id() {
  uint32_t random = 0;
  // getrandom never fails for so few bytes once the pool is ready; a short read leaves
  // zero bits, which only makes the id less unique, never invalid.
  (void)::getrandom(&random, 3, 0);
  return run_id(clock::unix_millis_now(), random);
}

std::string OpenError::text() const {
  if (kind == Kind::Locked) return "the assistant state folder is in use (" + lock_path.string() + " is locked)";
  return message;
}

std::string SubmitError::text() const {
  if (kind == Kind::Busy) return "a run is already in progress on this session";
  return message;
}

// ---- opening -------------------------------------------------------------------------

struct Agent::Parts {
  StateLock lock;
  config::AssistantConfig config;
  std::shared_ptr<host::AgentHost> host;
  std::shared_ptr<oai::LlmClient> llm;
  fs::path state_dir;
  std::unique_ptr<session::SessionStore> sessions;
  approvals::ApprovalStore approvals;
  std::shared_ptr<scheduler::JobStore> jobs;
  std::shared_ptr<const organizer::Organizer> organizer;
  std::shared_ptr<orders::Scanner> orders;
  std::shared_ptr<follow_ups::Scanner> follow_ups;
  activity::Activity activity;
  notified::Notified notified;
  std::optional<scheduler::Heartbeat> heartbeat;
  std::shared_ptr<tools::ToolRegistry> tools;
  std::vector<tools::workspace::Root> roots;
};

std::expected<std::shared_ptr<Agent>, OpenError> Agent::open_with(
    config::AssistantConfig config, std::shared_ptr<host::AgentHost> host, std::shared_ptr<oai::LlmClient> llm,
    std::shared_ptr<tools::ToolRegistry> tools, std::vector<tools::workspace::Root> roots) {
  using E = OpenError;
  // 1. The state folder: owner-only, since it holds every transcript.
  const fs::path state = host->state_dir();
  if (auto made = af::ensure_dir(state, af::Mode::Private); !made)
    return std::unexpected(E::other(fmt::format("create state dir {}: {}", state.string(),
                                                made.error().error ? std::strerror(made.error().error)
                                                                   : made.error().message)));
  // 2. The lock, before anything else is touched.
  const fs::path lock_path = state / "lock";
  auto lock = take_lock(lock_path);
  if (!lock) {
    if (std::holds_alternative<LockBusy>(lock.error())) return std::unexpected(E::locked(lock_path));
    return std::unexpected(E::other(std::get<std::string>(lock.error())));
  }
  // 3. Memory files.
  memory::MemoryStore memory(state);
  if (auto seeded = memory.seed(); !seeded) return std::unexpected(E::other("seed memory: " + seeded.error().message));
  // 4. Sessions.
  auto sessions = session::SessionStore::open(state / "sessions");
  if (!sessions) return std::unexpected(E::other("open sessions: " + sessions.error().message));
  // 5. Skills: a folder the owner fills; its absence only means no skills.
  (void)af::ensure_dir(state / "skills", af::Mode::Private);
  // 6. Jobs.
  auto jobs = scheduler::JobStore::open(state / "jobs.json");
  if (!jobs) return std::unexpected(E::other("open jobs: " + jobs.error().message));
  // 7. The organizer's inbox.
  auto organizer = organizer::Organizer::open(state / "inbox.json", host->secrets_arc());
  if (!organizer) return std::unexpected(E::other(std::move(organizer.error())));
  // 8. The detectors' scanners: orders, then follow-ups.
  auto orders = orders::Scanner::open(detect::Kind::Orders, state, config.orders);
  if (!orders) return std::unexpected(E::other(std::move(orders.error())));
  auto follow_ups = follow_ups::Scanner::open(detect::Kind::FollowUps, state, config.follow_ups);
  if (!follow_ups) return std::unexpected(E::other(std::move(follow_ups.error())));
  // 9. The mail index (cleared at once when it is switched off).
  auto mail_index = mail::MailIndexer::open(state, config.mail);
  if (!mail_index) return std::unexpected(E::other(std::move(mail_index.error())));
  // 10. The ledgers never fail.
  auto activity = activity::Activity::open(state);
  auto notified = notified::Notified::open(state);
  // 11. The heartbeat.
  auto heartbeat = config.heartbeat.build();
  if (!heartbeat) return std::unexpected(E::other(heartbeat.error()));
  // 12. Approvals.
  auto approvals = approvals::ApprovalStore::open(state);
  if (!approvals) return std::unexpected(E::other("open approvals: " + approvals.error().message));
  // 13. The Google account roster, its tokens in the host's secret store and its clock the
  //     host's (held weakly: the host outlives no agent it opened).
  auto google = tools::google::GoogleAccounts::open(
      config.google, state, host->secrets_arc(),
      [weak = std::weak_ptr<host::AgentHost>(host)] {
        auto h = weak.lock();
        return h ? h->now().instant : clock::Instant(std::chrono::system_clock::now());
      });
  if (!google) return std::unexpected(E::other("open Google accounts: " + google.error().message));
  // 14-15. The agent with its broadcast, permits and signals.
  std::shared_ptr<Agent> agent(new Agent(Parts{
      std::move(*lock), std::move(config), std::move(host), std::move(llm), state, std::move(*sessions),
      std::move(*approvals), std::move(*jobs), std::move(*organizer), std::move(*orders), std::move(*follow_ups),
      std::move(activity), std::move(notified),
      std::move(*heartbeat), tools ? std::move(tools) : std::make_shared<tools::ToolRegistry>(), std::move(roots)}));
  agent->accounts_.set_mail_index(std::move(*mail_index));
  agent->accounts_.set_google(std::move(*google));
  // 16. Heartbeat sessions an earlier process left behind.
  agent->background_.sweep_heartbeat_sessions();
  // 17. Decisions an earlier process did not finish.
  agent->background_.post_interrupted_approvals();
  return agent;
}

Agent::Agent(Parts parts)
    : lock_(std::move(parts.lock)),
      config_(std::move(parts.config)),
      host_(std::move(parts.host)),
      llm_(std::move(parts.llm)),
      state_dir_(std::move(parts.state_dir)),
      sessions_(std::move(parts.sessions)),
      approvals_(std::move(parts.approvals)),
      memory_(state_dir_),
      jobs_(std::move(parts.jobs)),
      organizer_(std::move(parts.organizer)),
      order_scanner_(std::move(parts.orders)),
      follow_up_scanner_(std::move(parts.follow_ups)),
      activity_(std::move(parts.activity)),
      notified_(std::move(parts.notified)),
      heartbeat_(std::move(parts.heartbeat)),
      skills_dir_(state_dir_ / "skills"),
      tools_(std::move(parts.tools)),
      roots_(std::move(parts.roots)) {
  memory_.set_index_sessions(config_.memory.enabled);
}

// Subscribers (the window's bridge, the daemon's event streams) end with the agent
// instead of waiting for events that can no longer come.
Agent::~Agent() { events_.close(); }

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

// ---- events --------------------------------------------------------------------------

void Agent::emit_inbox(events::InboxChange change, std::string id) const {
  std::optional<korvelith_core::json::OrderedJson> item;
  if (organizer_)
    for (const auto& it : organizer_->list())
      if (it.id == id) {
        item = organizer::to_json(it);
        break;
      }
  emit({std::nullopt, std::nullopt, {events::EventKind::Inbox{change, std::move(id), std::move(item)}}});
}

Task<void> Agent::deliver(std::shared_ptr<Agent> self, channels::Outbound out) {
  auto delivery = korvelith_core::within(kDeliveryLimit, self->router_.deliver_owner(std::move(out)));
  auto sent = co_await std::move(delivery);
  if (!sent) {
    co_await self->host_->notify("delivery failed",
                                 fmt::format("the owner's channels did not answer within {} s", kDeliveryLimit.count()));
    co_return;
  }
  for (auto& f : sent->errors) co_await self->host_->notify("delivery failed", std::move(f));
}

}  // namespace korvelith_agent::agent
