#pragma once

// The agent's side of the organizer: checking a watch at once after the owner accepted
// it, the organizer's pass of each scheduler tick, and the delivery of due notices that
// both end with. The organizer gate keeps the two from overlapping: an accept waits for
// it, a tick only tries it and skips its pass while it is held. The agent owns one.

#include <korvelith_core/cancel.hpp>
#include <korvelith_core/runtime.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "korvelith_agent/agent/permits.hpp"
#include "korvelith_agent/organizer/tracking.hpp"

namespace korvelith_agent::agent {

class Agent;

class OrganizerWork {
 public:
  // Watch checks one pass runs at once; the store hands it at most 8 due watches.
  static constexpr std::size_t kChecksInFlight = 4;
  // How long a failed pass waits, in all, for its abandoned checks to end.
  static constexpr std::chrono::seconds kAbandonLimit{5};

  explicit OrganizerWork(Agent& agent) : agent_(agent) {}
  OrganizerWork(const OrganizerWork&) = delete;
  OrganizerWork& operator=(const OrganizerWork&) = delete;

  // What checks the organizer's watches (the tracking services unless replaced).
  void set_tracker(std::shared_ptr<const tracking::Tracker> tracker);
  std::shared_ptr<const tracking::Tracker> tracker() const;
  // Checks the entry's watch at once, holding the organizer gate (waited for) to the end:
  // one provider check, recorded and announced as `observed`, then the notices that came
  // due. Nothing for an entry that is gone, closed, a proposal or no live watch. The
  // failure of recording or of the delivery's bookkeeping is the error.
  korvelith_core::rt::Task<std::expected<void, std::string>> check_item_now(std::string id);
  // Expires old entries (each announced) and delivers every due notice: posted to "main"
  // once (the entry records on disk that its post began and that it went through, and a
  // post cut short is looked for in "main" before it is made again), handed to the
  // owner's channels for at most the delivery limit, announced as `notice` and `noticed`,
  // then acknowledged, or kept for a retry with an "Inbox delivery failed" notification
  // naming what failed: "main", a channel, or the channels' time running out. The first
  // bookkeeping failure ends it.
  korvelith_core::rt::Task<std::expected<void, std::string>> deliver_notices();
  // One pass of the organizer unless one already holds the gate (then nothing, at once):
  // the due watches checked, at most kChecksInFlight at a time, each result recorded and
  // announced as `observed` as it comes, "Checked {n}" noted when any was; then the notices
  // delivered. A failure to record ends the pass with that error once the checks still
  // running are abandoned and have ended.
  korvelith_core::rt::Task<std::expected<void, std::string>> organizer_tick();
  // Closes ("Replied") the open reply follow-ups of mail threads in which the owner has
  // sent a message since the card was made, each announced as `changed`. Nothing without
  // such cards or without mail mirrors; an account without a mirror is passed over. The
  // failure to save is the error.
  korvelith_core::rt::Task<std::expected<void, std::string>> resolve_follow_ups_tick();
  // Starts drafting the reply an open follow-up owes on a mail thread (its account and
  // thread named); anything else is left alone. Never waits: the draft lands on the card
  // later, announced as `updated`, and is never sent.
  void spawn_reply_draft(std::string_view id);
  // Stops the reply drafts under way and keeps new ones from starting: the agent is
  // closing, and a draft must not keep it (and its folder's lock) alive. Nothing else
  // stops a draft.
  void cancel_drafts() const { drafts_.cancel(); }

  // Keeps organizer passes from overlapping.
  korvelith_core::rt::Task<std::optional<Permit>> acquire(korvelith_core::CancelToken cancel) const {
    return slot_.acquire(std::move(cancel));
  }
  std::optional<Permit> try_acquire() const { return slot_.try_acquire(); }
  // How long the owner's channels get for one notice (`kDeliveryLimit` unless a test
  // shortens it).
  void set_delivery_limit(std::chrono::milliseconds limit);

 private:
  Agent& agent_;
  PermitSlot slot_;
  korvelith_core::CancelToken drafts_;
  mutable std::mutex tracker_mu_;
  std::shared_ptr<const tracking::Tracker> tracker_ = std::make_shared<tracking::Services>();  // under tracker_mu_
  std::atomic<std::chrono::milliseconds::rep> delivery_limit_{0};  // 0: kDeliveryLimit
};

}  // namespace korvelith_agent::agent
