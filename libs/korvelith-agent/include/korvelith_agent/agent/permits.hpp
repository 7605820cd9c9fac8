#pragma once

// The agent's one-permit gates (model work, organizer ticks) and the wake-up signals of
// its background loops.

#include <korvelith_core/cancel.hpp>
#include <korvelith_core/channel.hpp>
#include <korvelith_core/runtime.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

namespace korvelith_agent::agent {

// A one-permit semaphore: model work, or organizer ticks.
class PermitSlot;

// Holds a permit; gives it back when destroyed.
class Permit {
 public:
  Permit(Permit&& other) noexcept : slot_(std::exchange(other.slot_, std::nullopt)) {}
  Permit& operator=(Permit&&) = delete;
  ~Permit() {
    if (slot_) (void)slot_->try_send(1);
  }

 private:
  friend class PermitSlot;
  explicit Permit(korvelith_core::Channel<char> slot) : slot_(std::move(slot)) {}
  std::optional<korvelith_core::Channel<char>> slot_;
};
using ModelPermit = Permit;

class PermitSlot {
 public:
  PermitSlot() { (void)slot_.try_send(1); }
  // Waits for the permit; none when `cancel` fires first.
  korvelith_core::rt::Task<std::optional<Permit>> acquire(korvelith_core::CancelToken cancel) const;
  // The permit when it is free now.
  std::optional<Permit> try_acquire() const;
  // The permit when it is free now and nobody waits for it: a loop that gives the permit
  // back and takes it again at once would otherwise win it before a waiter wakes.
  std::optional<Permit> try_acquire_unwanted() const;
  // The acquires waiting now; a cancelled one has left.
  int waiting() const { return waiting_->load(); }

 private:
  mutable korvelith_core::Channel<char> slot_{1};
  std::shared_ptr<std::atomic<int>> waiting_ = std::make_shared<std::atomic<int>>(0);
};

// Wakes one waiting loop; a wake-up with nobody waiting is kept (one at most) for the
// next wait.
class WakeSignal {
 public:
  void wake() const { (void)slot_.try_send(1); }
  // Returns once woken; false when the signal is closed.
  korvelith_core::rt::Task<bool> wait() const;
  // Takes a kept wake-up without waiting.
  bool take() const { return slot_.try_recv().has_value(); }

 private:
  mutable korvelith_core::Channel<char> slot_{1};
};

}  // namespace korvelith_agent::agent
