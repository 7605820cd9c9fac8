#pragma once

// The agent's side of the mail index: the loop that has the chat model summarise one
// message at a time whenever no other model work holds the permit, the scan that brings
// the index in line with the mail mirrors, the owner's two mail switches, and the
// refresh of the mail vectors. The agent owns one.

#include <korvelith_core/cancel.hpp>
#include <korvelith_core/runtime.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "korvelith_agent/agent/permits.hpp"
#include "korvelith_agent/mail/index.hpp"

namespace korvelith_agent::agent {

class Agent;

// How one pass of the mail loop ended (a save failure is its error text instead).
enum class MailPass {
  Idle,        // nothing to summarise now
  PermitBusy,  // a message waits but other model work holds the permit
  Stopped,     // the model client failed; the next message would fail alike
  Cancelled,   // the loop's token fired
};

// What one message's summary leaves the pass to do.
enum class MailStep { GoOn, Stop };

// A vector refresh after this many summaries of one pass, and once at its end.
inline constexpr std::uint64_t kRefreshEvery = 16;
// The summary's answer in tokens.
inline constexpr std::uint32_t kSummaryTokens = 200;
// How long the loop rests when nothing woke it.
inline constexpr std::chrono::seconds kMailIdleWait{30};

class MailWork {
 public:
  explicit MailWork(Agent& agent) : agent_(agent) {}
  MailWork(const MailWork&) = delete;
  MailWork& operator=(const MailWork&) = delete;

  // Summarises until `cancel` fires: a pass at once, then a pass after every wake-up,
  // every idle wait and every time the permit came free while a message waited. Holds
  // the agent only during a pass, so a closed assistant is not kept open by it.
  static korvelith_core::rt::Task<void> run_mail_loop(std::weak_ptr<Agent> agent, korvelith_core::CancelToken cancel);
  // One pass: message after message, newest first, each under the model permit taken
  // only when free; announced (busy) from its first permit to its closing vector refresh.
  korvelith_core::rt::Task<std::expected<MailPass, std::string>> mail_summarize_until(
      korvelith_core::CancelToken cancel);
  // One message's summary; the caller holds the model permit.
  korvelith_core::rt::Task<std::expected<MailStep, std::string>> summarize_one(mail::MailEntry entry,
                                                                             korvelith_core::CancelToken cancel);
  // Scans the mirrors into the index when they changed since its last saved scan (or a
  // rescan was asked for); the outcome is noted as the `mail_scan` activity, and new mail
  // wakes the loop. Its work runs on the blocking pool.
  korvelith_core::rt::Task<std::expected<void, std::string>> mail_scan_tick();
  // The owner's mail switch: switching off empties the index (and, after a clear that
  // failed, switching off again tries again); a change of whether the index works is
  // announced and wakes the loop. It cannot make an index work that the configuration
  // switched off. Blocking: the clear deletes files.
  std::expected<void, std::string> set_mail_enabled(bool on);
  // Messages kept per account (clamped by the index); a changed limit is announced.
  // Blocking: a lower limit rewrites the index's file.
  std::expected<void, std::string> set_mail_limit(std::size_t limit);
  // Embeds what changed in the index with the host's embedding model; nothing without
  // one (the index stays marked stale). A failure is a log line.
  korvelith_core::rt::Task<void> refresh_mail_vectors();

  const WakeSignal& mail_wakeup() const { return mail_wake_; }
  // A `mail_index` event with the mail index's status.
  void emit_mail(bool busy) const;

  // For tests: the loop's rest between passes when nothing wakes it.
  void set_idle_wait(std::chrono::milliseconds wait) { idle_wait_ms_.store(wait.count()); }
  std::chrono::milliseconds idle_wait() const { return std::chrono::milliseconds(idle_wait_ms_.load()); }

 private:
  // mail_scan_tick's work; blocking.
  std::expected<void, std::string> scan_now(const mailbox::Mailboxes& boxes,
                                            const std::shared_ptr<mail::MailIndexer>& index);
  // Notes a summary's outcome as the `mail_summary` activity, on the blocking pool.
  korvelith_core::rt::Task<void> note_summary(bool ok, std::optional<std::string> detail);

  Agent& agent_;
  WakeSignal mail_wake_;
  std::atomic<std::int64_t> idle_wait_ms_{std::chrono::milliseconds(kMailIdleWait).count()};
  std::atomic<bool> clear_owed_{false};  // the last clear of a switch to off failed
};

}  // namespace korvelith_agent::agent
