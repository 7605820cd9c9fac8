#pragma once

// A broadcast of fixed capacity: every subscriber sees every item sent after it
// subscribed. Sending never waits; the last `capacity` items are kept, so a subscriber
// that falls further behind loses the oldest ones. Its next receive then reports how many
// it missed (Lagged), and the receive after that continues with the oldest item kept.
//
//   korvelith_core::Broadcast<Event> events(256);
//   auto sub = events.subscribe();
//   events.send(event);
//   for (;;) {
//     auto item = co_await sub.recv();
//     if (item) { use(*item); continue; }
//     if (item.error().kind == korvelith_core::BroadcastError::Kind::Lagged) continue;
//     break;  // closed
//   }
//
// Broadcast is a handle (copies share one stream); thread-safe. A Subscriber is one
// reader's position: use each from one coroutine at a time (copy it for another reader).
// Items are copied to each subscriber.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "korvelith_core/detail/waiters.hpp"
#include "korvelith_core/runtime.hpp"

namespace korvelith_core {

struct BroadcastError {
  enum class Kind {
    Lagged,  // `missed` items were lost; receive again for the oldest one kept
    Empty,   // try_recv only: nothing new yet
    Closed,  // closed and every item kept has been received
  };
  Kind kind;
  uint64_t missed = 0;
};

template <typename T>
class Subscriber;

template <typename T>
class Broadcast {
 public:
  explicit Broadcast(size_t capacity) : state_(std::make_shared<State>(capacity)) {
    if (capacity == 0) throw std::invalid_argument("broadcast capacity must be at least 1");
  }

  // Keeps `value` for the subscribers, dropping the oldest item when full. False once
  // closed (value dropped).
  bool send(T value) {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;
    state_->items.push_back(std::move(value));
    if (state_->items.size() > state_->capacity) {
      state_->items.pop_front();
      ++state_->first_seq;
    }
    state_->waiters.wake_all();
    return true;
  }

  // A reader that sees the items sent from now on.
  Subscriber<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    return Subscriber<T>(state_, state_->end_seq());
  }

  // Ends every subscriber once it has received the items still kept.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->waiters.wake_all();
  }

  size_t capacity() const { return state_->capacity; }

 private:
  friend class Subscriber<T>;

  struct State {
    explicit State(size_t cap) : capacity(cap) {}
    uint64_t end_seq() const { return first_seq + items.size(); }

    std::mutex mutex;
    const size_t capacity;
    std::deque<T> items;     // the last `capacity` items
    uint64_t first_seq = 0;  // sequence number of items.front()
    bool closed = false;
    detail::Waiters waiters;  // subscribers waiting for a new item or the close
  };

  std::shared_ptr<State> state_;
};

template <typename T>
class Subscriber {
 public:
  // The next item, waiting until one is sent; Lagged or Closed as described above.
  rt::Task<std::expected<T, BroadcastError>> recv() {
    auto s = state_;
    for (;;) {
      uint64_t seen_end;
      {
        std::lock_guard lock(s->mutex);
        auto r = take_locked();
        if (r || r.error().kind != BroadcastError::Kind::Empty) co_return r;
        seen_end = s->end_seq();
      }
      auto changed = detail::wait_for_change(s, s->mutex, s->waiters,
                                       [s, seen_end] { return s->closed || s->end_seq() != seen_end; });
      co_await std::move(changed);
    }
  }

  // Never waits; Empty when nothing new has been sent.
  std::expected<T, BroadcastError> try_recv() {
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }

 private:
  friend class Broadcast<T>;
  using State = typename Broadcast<T>::State;

  Subscriber(std::shared_ptr<State> state, uint64_t next) : state_(std::move(state)), next_(next) {}

  std::expected<T, BroadcastError> take_locked() {
    State& s = *state_;
    if (next_ < s.first_seq) {
      uint64_t missed = s.first_seq - next_;
      next_ = s.first_seq;
      return std::unexpected(BroadcastError{BroadcastError::Kind::Lagged, missed});
    }
    if (next_ < s.end_seq()) return s.items[static_cast<size_t>(next_++ - s.first_seq)];
    return std::unexpected(
        BroadcastError{s.closed ? BroadcastError::Kind::Closed : BroadcastError::Kind::Empty, 0});
  }

  std::shared_ptr<State> state_;
  uint64_t next_;  // sequence number of the next item to deliver
};

}  // namespace korvelith_core
