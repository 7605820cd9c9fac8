#include "korvelith_agent/agent/runs.hpp"

#include <fmt/format.h>
#include <korvelith_core/log.hpp>
#include <korvelith_core/utf8.hpp>

#include "korvelith_agent/agent.hpp"
#include "korvelith_agent/run/loop.hpp"

namespace korvelith_agent::agent {

using korvelith_core::rt::Task;

namespace {
constexpr std::string_view kClosedText = "the assistant is closed";

// Frees the session's slot and shows the rows kept back for after the run (posts to it).
void end_claim(const Agent& agent, session::Session& session, const session::RunClaim& claim) {
  for (auto& row : session.end_run(claim))
    agent.emit({session.key().str(), std::nullopt, {events::EventKind::Message{std::move(row)}}});
}

// Ends the claim however the run's coroutine leaves: a run that throws, or whose frame is
// destroyed unfinished, would otherwise keep the slot, and every later post to the
// session would wait in memory for an end that never comes.
class ClaimEnd {
 public:
  ClaimEnd(const Agent& agent, session::Session& session, session::RunClaim claim)
      : agent_(agent), session_(session), claim_(std::move(claim)) {}
  ClaimEnd(const ClaimEnd&) = delete;
  ClaimEnd& operator=(const ClaimEnd&) = delete;
  ~ClaimEnd() {
    try {
      end_claim(agent_, session_, claim_);
    } catch (const std::exception& e) {
      korvelith_core::log::line("assistant", fmt::format("session {}: ending a run: {}", session_.key().str(), e.what()));
    } catch (...) {
      korvelith_core::log::line("assistant", fmt::format("session {}: ending a run failed", session_.key().str()));
    }
  }
  const session::RunClaim& claim() const { return claim_; }

 private:
  const Agent& agent_;
  session::Session& session_;
  session::RunClaim claim_;
};
}  // namespace

std::expected<std::string, SubmitError> Runs::submit(std::string_view key, run::Inbound inbound,
                                                     run::Origin origin) {
  auto parsed = session::SessionKey::parse(key);
  if (!parsed) return std::unexpected(SubmitError{SubmitError::Kind::Failed, parsed.error()});
  auto session = agent_.sessions_->get_or_create(*parsed);
  if (!session) return std::unexpected(SubmitError{SubmitError::Kind::Failed, session.error().message});
  if (closed()) return std::unexpected(SubmitError{SubmitError::Kind::Failed, std::string(kClosedText)});
  // Claimed before the turn is waited for, so a second submit is refused at once.
  auto claim = (*session)->try_begin_run();
  if (!claim) return std::unexpected(SubmitError::busy());
  std::string id = new_run_id();
  // The run id answers for the message: it is on disk before the caller hears of it.
  auto& transcript = (*session)->transcript();
  auto refuse = [&](const util::IoError& error) {
    end_claim(agent_, **session, *claim);
    return std::unexpected(SubmitError{SubmitError::Kind::Failed, "transcript: " + error.message});
  };
  if (auto answered = transcript.recover(); !answered) return refuse(answered.error());
  auto kept = transcript.append(transcript::NewRow::user(inbound.text, id, origin), true);
  if (!kept) return refuse(kept.error());
  inbound.stored_seq = kept->seq;
  korvelith_core::rt::spawn("assistant run", run_claimed(agent_.shared_from_this(), *session, std::move(inbound),
                                                         std::move(origin), id, std::move(*claim)));
  return id;
}

Task<void> Runs::run_claimed(std::shared_ptr<Agent> self, std::shared_ptr<session::Session> session,
                             run::Inbound inbound, run::Origin origin, std::string run_id, session::RunClaim claim) {
  ClaimEnd ends(*self, *session, std::move(claim));
  auto turn = co_await session->turn_permit().acquire();
  if (!self->runs().closed())
    (void)co_await run::run_loop(self, session, std::move(inbound), std::move(origin), std::move(run_id),
                                 ends.claim().cancel);
  // Its message is kept already: the run that will not start says so in the chat.
  else if (auto ended = session->transcript().end_run(run_id, transcript::kStoppedNote); ended && *ended)
    self->emit({session->key().str(), run_id, {events::EventKind::Message{std::move(**ended)}}});
}

Task<std::expected<run::RunOutcome, SubmitError>> Runs::run(std::string key, run::Inbound inbound,
                                                            run::Origin origin) {
  auto self = agent_.shared_from_this();
  auto parsed = session::SessionKey::parse(key);
  if (!parsed) co_return std::unexpected(SubmitError{SubmitError::Kind::Failed, parsed.error()});
  auto session = agent_.sessions_->get_or_create(*parsed);
  if (!session) co_return std::unexpected(SubmitError{SubmitError::Kind::Failed, session.error().message});
  auto turn = co_await (*session)->turn_permit().acquire();
  auto claim = (*session)->try_begin_run();
  if (!claim) co_return std::unexpected(SubmitError::busy());
  ClaimEnd ends(*self, **session, std::move(*claim));
  // Checked once the claim is held: a close from here on cancels it, and one before it
  // is seen here.
  if (self->runs().closed())
    co_return std::unexpected(SubmitError{SubmitError::Kind::Failed, std::string(kClosedText)});
  co_return co_await run::run_loop(self, *session, std::move(inbound), std::move(origin), new_run_id(),
                                   ends.claim().cancel);
}

bool Runs::cancel(std::string_view key) {
  auto parsed = session::SessionKey::parse(key);
  if (!parsed) return false;
  auto session = agent_.sessions_->get(*parsed);
  if (!session || !*session) return false;
  return (*session)->cancel();
}

void Runs::cancel_all() {
  for (const auto& key : agent_.sessions_->running()) cancel(key.str());
}

void Runs::close() {
  closed_ = true;
  cancel_all();
  agent_.organizer_work().cancel_drafts();
}

Task<void> Runs::resume_after_approval(std::string key, std::string message, std::string approval_id,
                                      bool deliver) {
  auto self = agent_.shared_from_this();
  // Named first: g++ 12 destroys an aggregate temporary of a co_await expression twice.
  run::Inbound inbound{std::move(message)};
  auto origin = run::Origin::approval_resume(std::move(approval_id));
  auto outcome = co_await self->runs().run(key, std::move(inbound), std::move(origin));
  if (!deliver || !outcome) co_return;
  const auto& stop = outcome->stop.value;
  if (!std::holds_alternative<run::RunStop::Completed>(stop) && !std::holds_alternative<run::RunStop::MaxIterations>(stop))
    co_return;
  const auto reply = korvelith_core::utf8::trim_space(outcome->text);
  if (reply.empty()) co_return;
  // A channel that fails only misses this reply; the owner still has it in the session.
  auto out = channels::Outbound::reply(key, std::string(reply));
  (void)co_await self->router_.deliver_owner(std::move(out));
}

Task<std::expected<QueuedApproval, std::string>> Runs::queue_approval(std::string session, std::string run_id,
                                                                      std::string tool,
                                                                      korvelith_core::json::Json args,
                                                                      run::Origin origin,
                                                                      std::filesystem::path first_root) {
  if (auto claimed = agent_.approvals_.unresolved_match(tool, args))
    co_return QueuedApproval{std::move(*claimed), false, true};
  if (auto same = agent_.approvals_.pending_match(session, tool, args)) co_return QueuedApproval{std::move(*same), true};
  auto added = agent_.approvals_.enqueue(session, run_id, tool, std::move(args), origin, agent_.host_->now(), first_root);
  if (!added) co_return std::unexpected(added.error().message);
  agent_.emit({session, run_id, {events::EventKind::ApprovalRequested{*added}}});
  channels::Outbound out{session, "Approval needed: " + added->summary, std::nullopt, *added};
  korvelith_core::rt::spawn("approval delivery", Agent::deliver(agent_.shared_from_this(), std::move(out)));
  co_return QueuedApproval{std::move(*added), false};
}

}  // namespace korvelith_agent::agent
