#include "korvelith_agent/agent.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "korvelith_agent/clock.hpp"
#include "korvelith_agent/run/loop.hpp"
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

// ---- permits and signals -------------------------------------------------------------

Task<std::optional<Permit>> PermitSlot::acquire(korvelith_core::CancelToken cancel) const {
  auto slot = slot_;
  auto got = co_await korvelith_core::until_cancelled(cancel, slot.recv());
  if (!got || !*got) co_return std::nullopt;
  co_return Permit(slot);
}

std::optional<Permit> PermitSlot::try_acquire() const {
  if (!slot_.try_recv()) return std::nullopt;
  return Permit(slot_);
}

Task<bool> WakeSignal::wait() const {
  auto slot = slot_;
  co_return (co_await slot.recv()).has_value();
}

// ---- the state lock ------------------------------------------------------------------

StateLock& StateLock::operator=(StateLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

StateLock::~StateLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<StateLock, std::variant<LockBusy, std::string>> take_lock(const fs::path& path) {
  // Never truncated: the file only carries the lock.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  StateLock lock(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::unexpected(LockBusy{});
    return std::unexpected(fmt::format("flock {}: {}", path.string(), std::strerror(errno)));
  }
  return lock;
}

bool is_locked(const fs::path& state_dir) {
  auto lock = take_lock(state_dir / "lock");
  return !lock && std::holds_alternative<LockBusy>(lock.error());
}

std::string OpenError::text() const {
  if (kind == Kind::Locked) return "the assistant state folder is in use (" + lock_path.string() + " is locked)";
  return message;
}

namespace {
constexpr std::string_view kClosedText = "the assistant is closed";
}  // namespace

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
  activity::Activity activity;
  notified::Notified notified;
  std::optional<scheduler::Heartbeat> heartbeat;
  std::shared_ptr<tools::ToolRegistry> tools;
  std::vector<tools::workspace::Root> roots;
};

std::expected<std::shared_ptr<Agent>, OpenError> Agent::open_with(
    config::AssistantConfig config, std::shared_ptr<host::AgentHost> host, std::shared_ptr<oai::LlmClient> llm,
    std::shared_ptr<tools::ToolRegistry> tools, std::vector<tools::workspace::Root> roots,
    std::shared_ptr<const organizer::Organizer> organizer) {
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
  // 7. The organizer (until its store opens here, what the caller hands in, else one in
  //    memory).
  if (!organizer) organizer = std::make_shared<organizer::Organizer>(host->secrets_arc());
  // 8. The order and follow-up scanners: switched off until the detectors exist; their
  //    settings are checked as the scanners will check them.
  for (auto [name, scan] : {std::pair{"orders", &config.orders}, std::pair{"follow_ups", &config.follow_ups}})
    if (auto every = scan->interval(); !every)
      return std::unexpected(E::other(fmt::format("[assistant.{}] every: {}", name, every.error())));
  // 9. The mail index: switched off until it exists; its setting is checked as above.
  if (auto every = config.mail.interval(); !every) return std::unexpected(E::other(every.error()));
  // 10. The ledgers never fail.
  auto activity = activity::Activity::open(state);
  auto notified = notified::Notified::open(state);
  // 11. The heartbeat.
  auto heartbeat = config.heartbeat.build();
  if (!heartbeat) return std::unexpected(E::other(heartbeat.error()));
  // 12. Approvals.
  auto approvals = approvals::ApprovalStore::open(state);
  if (!approvals) return std::unexpected(E::other("open approvals: " + approvals.error().message));
  // 13. The Google account roster: none until it exists.
  // 14-15. The agent with its broadcast, permits and signals.
  std::shared_ptr<Agent> agent(new Agent(Parts{
      std::move(*lock), std::move(config), std::move(host), std::move(llm), state, std::move(*sessions),
      std::move(*approvals), std::move(*jobs), std::move(organizer), std::move(activity), std::move(notified),
      std::move(*heartbeat), tools ? std::move(tools) : std::make_shared<tools::ToolRegistry>(), std::move(roots)}));
  // 16. Heartbeat sessions an earlier process left behind.
  agent->sweep_heartbeat_sessions();
  // 17. Decisions an earlier process did not finish.
  agent->post_interrupted_approvals();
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
      activity_(std::move(parts.activity)),
      notified_(std::move(parts.notified)),
      heartbeat_(std::move(parts.heartbeat)),
      skills_dir_(state_dir_ / "skills"),
      tools_(std::move(parts.tools)),
      roots_(std::move(parts.roots)),
      decision_screen_(config_.decision_screen) {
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

// ---- runs ----------------------------------------------------------------------------

std::expected<std::string, SubmitError> Agent::submit(std::string_view key, run::Inbound inbound,
                                                      run::Origin origin) {
  auto parsed = session::SessionKey::parse(key);
  if (!parsed) return std::unexpected(SubmitError{SubmitError::Kind::Failed, parsed.error()});
  auto session = sessions_->get_or_create(*parsed);
  if (!session) return std::unexpected(SubmitError{SubmitError::Kind::Failed, session.error().message});
  if (closed()) return std::unexpected(SubmitError{SubmitError::Kind::Failed, std::string(kClosedText)});
  // Claimed before the turn is waited for, so a second submit is refused at once.
  auto claim = (*session)->try_begin_run();
  if (!claim) return std::unexpected(SubmitError::busy());
  std::string id = new_run_id();
  // The run id answers for the message: it is on disk before the caller hears of it.
  auto& transcript = (*session)->transcript();
  auto refuse = [&](const util::IoError& error) {
    (*session)->end_run(*claim);
    return std::unexpected(SubmitError{SubmitError::Kind::Failed, "transcript: " + error.message});
  };
  if (auto answered = transcript.recover(); !answered) return refuse(answered.error());
  auto kept = transcript.append(transcript::NewRow::user(inbound.text, id, origin), true);
  if (!kept) return refuse(kept.error());
  inbound.stored_seq = kept->seq;
  korvelith_core::rt::spawn("assistant run", run_claimed(shared_from_this(), *session, std::move(inbound),
                                                         std::move(origin), id, std::move(*claim)));
  return id;
}

Task<void> Agent::run_claimed(std::shared_ptr<Agent> self, std::shared_ptr<session::Session> session,
                              run::Inbound inbound, run::Origin origin, std::string run_id, session::RunClaim claim) {
  auto turn = co_await session->turn_permit().acquire();
  if (!self->closed())
    (void)co_await run::run_loop(self, session, std::move(inbound), std::move(origin), std::move(run_id), claim.cancel);
  session->end_run(claim);
}

Task<std::expected<run::RunOutcome, SubmitError>> Agent::run(std::string key, run::Inbound inbound,
                                                             run::Origin origin) {
  auto self = shared_from_this();
  auto parsed = session::SessionKey::parse(key);
  if (!parsed) co_return std::unexpected(SubmitError{SubmitError::Kind::Failed, parsed.error()});
  auto session = sessions_->get_or_create(*parsed);
  if (!session) co_return std::unexpected(SubmitError{SubmitError::Kind::Failed, session.error().message});
  auto turn = co_await (*session)->turn_permit().acquire();
  auto claim = (*session)->try_begin_run();
  if (!claim) co_return std::unexpected(SubmitError::busy());
  // Checked once the claim is held: a close from here on cancels it, and one before it
  // is seen here.
  if (self->closed()) {
    (*session)->end_run(*claim);
    co_return std::unexpected(SubmitError{SubmitError::Kind::Failed, std::string(kClosedText)});
  }
  auto outcome = co_await run::run_loop(self, *session, std::move(inbound), std::move(origin), new_run_id(),
                                        claim->cancel);
  (*session)->end_run(*claim);
  co_return outcome;
}

bool Agent::cancel(std::string_view key) {
  auto parsed = session::SessionKey::parse(key);
  if (!parsed) return false;
  auto session = sessions_->get(*parsed);
  if (!session || !*session) return false;
  return (*session)->cancel();
}

void Agent::cancel_all() {
  for (const auto& key : sessions_->running()) cancel(key.str());
}

void Agent::close() {
  closed_ = true;
  cancel_all();
}

Task<void> Agent::resume_after_approval(std::string key, std::string message, std::string approval_id,
                                       bool deliver) {
  auto self = shared_from_this();
  // Named first: g++ 12 destroys an aggregate temporary of a co_await expression twice.
  run::Inbound inbound{std::move(message)};
  auto origin = run::Origin::approval_resume(std::move(approval_id));
  auto outcome = co_await self->run(key, std::move(inbound), std::move(origin));
  if (!deliver || !outcome) co_return;
  const auto& stop = outcome->stop.value;
  if (!std::holds_alternative<run::RunStop::Completed>(stop) && !std::holds_alternative<run::RunStop::MaxIterations>(stop))
    co_return;
  const auto reply = tools::workspace::trim_space(outcome->text);
  if (reply.empty()) co_return;
  // A channel that fails only misses this reply; the owner still has it in the session.
  auto out = channels::Outbound::reply(key, std::string(reply));
  (void)co_await self->router_.deliver_owner(std::move(out));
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

void Agent::emit_mail(bool busy) const {
  auto index = mail_index();
  auto status = index ? index->status() : mail::switched_off_status(config_.mail.limit);
  emit({std::nullopt, std::nullopt, {events::EventKind::MailIndex{busy, std::move(status)}}});
}

// ---- approvals -----------------------------------------------------------------------

Task<std::expected<QueuedApproval, std::string>> Agent::queue_approval(std::string session, std::string run_id,
                                                                       std::string tool,
                                                                       korvelith_core::json::Json args,
                                                                       run::Origin origin,
                                                                       std::filesystem::path first_root) {
  if (auto claimed = approvals_.unresolved_match(tool, args))
    co_return QueuedApproval{std::move(*claimed), false, true};
  if (auto same = approvals_.pending_match(session, tool, args)) co_return QueuedApproval{std::move(*same), true};
  auto added = approvals_.enqueue(session, run_id, tool, std::move(args), origin, host_->now(), first_root);
  if (!added) co_return std::unexpected(added.error().message);
  emit({session, run_id, {events::EventKind::ApprovalRequested{*added}}});
  channels::Outbound out{session, "Approval needed: " + added->summary, std::nullopt, *added};
  korvelith_core::rt::spawn("approval delivery", deliver(shared_from_this(), std::move(out)));
  co_return QueuedApproval{std::move(*added), false};
}

void Agent::post_interrupted_approvals() {
  std::vector<std::string> notices;
  for (const auto& a : approvals_.interrupted()) {
    std::string said = approvals::outcome_unknown_text(a.id);
    said[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(said[0])));
    notices.push_back(fmt::format("{} ({}). Check whether it happened, then dismiss it (assistant_dismiss_approval); it will not run again.", said,
                                  a.summary));
  }
  if (notices.empty()) return;
  // Told once, not at every start while the claim waits for the owner.
  for (auto& text : notified_.admit(notices, host_->now())) post_to_main(std::move(text), std::nullopt);
}

std::expected<approvals::Resolved, approvals::DecisionError> Agent::dismiss_approval(std::string_view id) {
  auto dismissed = approvals_.dismiss(id, "owner", host_->now());
  if (!dismissed) return dismissed;
  const auto& a = dismissed->approval;
  // The next run of that session reads why the call is not waiting any more.
  if (auto key = session::SessionKey::parse(a.session))
    if (auto session = sessions_->get_or_create(*key))
      if (auto row = (*session)->transcript().append(transcript::NewRow::note(
              fmt::format("Approval #{} ({}) was dismissed by the owner; whether it ran is unknown. Do not retry it.",
                          a.id, a.summary),
              a.run_id)))
        emit({a.session, a.run_id, {events::EventKind::Message{std::move(*row)}}});
  return dismissed;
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
