/*
 * Permits are tokens received from a channel. Callers that wait are counted, so that an
 * opportunistic caller can stand back for them.
 */
#include "korvelith_agent/agent/permits.hpp"

namespace korvelith_agent::agent {

using korvelith_core::rt::Task;

Task<std::optional<Permit>> PermitSlot::acquire(korvelith_core::CancelToken cancel) const {
  auto slot = slot_;
  // Counted by lifetime: a cancelled wait or a destroyed coroutine frame lowers the count as well.
  // Otherwise try_acquire_unwanted would refuse for good.
  struct Waiting {
    std::shared_ptr<std::atomic<int>> count;
    explicit Waiting(std::shared_ptr<std::atomic<int>> c) : count(std::move(c)) { count->fetch_add(1); }
    ~Waiting() { count->fetch_sub(1); }
  } waiting(waiting_);
  auto got = co_await korvelith_core::until_cancelled(cancel, slot.recv());
  if (!got || !*got) co_return std::nullopt;
  co_return Permit(slot);
}

std::optional<Permit> PermitSlot::try_acquire() const {
  if (!slot_.try_recv()) return std::nullopt;
  return Permit(slot_);
}

std::optional<Permit> PermitSlot::try_acquire_unwanted() const {
  if (waiting() > 0) return std::nullopt;
  return try_acquire();
}

Task<bool> WakeSignal::wait() const {
  auto slot = slot_;
  co_return (co_await slot.recv()).has_value();
}

}  // namespace korvelith_agent::agent
