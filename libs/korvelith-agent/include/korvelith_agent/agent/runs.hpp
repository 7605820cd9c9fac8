#pragma once

// The agent's runs of the turn loop on sessions, one run per session at a time: started
// at once or awaited, cancelled, closed for good; resumed after the owner decided an
// approval, and the approvals a run asks for. The agent owns one.

#include <korvelith_core/json.hpp>
#include <korvelith_core/runtime.hpp>

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "korvelith_agent/agent/outcomes.hpp"
#include "korvelith_agent/run.hpp"
#include "korvelith_agent/state/session.hpp"

namespace korvelith_agent::agent {

class Agent;

class Runs {
 public:
  explicit Runs(Agent& agent) : agent_(agent) {}
  Runs(const Runs&) = delete;
  Runs& operator=(const Runs&) = delete;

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
  // even one that was waiting for its session's turn when the close came. Reply drafts
  // under way stop too.
  void close();
  bool closed() const { return closed_.load(); }
  // The task that runs the session after the owner decided an approval; with `deliver`,
  // the trimmed reply of a run that completed or reached its cap goes to the owner's
  // channels (never a cancelled or failed run's, never a blank one).
  korvelith_core::rt::Task<void> resume_after_approval(std::string key, std::string message, std::string approval_id,
                                                       bool deliver);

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
  static korvelith_core::rt::Task<void> run_claimed(std::shared_ptr<Agent> self,
                                                    std::shared_ptr<session::Session> session, run::Inbound inbound,
                                                    run::Origin origin, std::string run_id, session::RunClaim claim);

  Agent& agent_;
  std::atomic<bool> closed_{false};
};

}  // namespace korvelith_agent::agent
