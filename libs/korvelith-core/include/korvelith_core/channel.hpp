#pragma once

// A bounded channel: any number of producers, normally one consumer (several work too).
// Senders wait while it is full, so a slow consumer slows its producers down instead of
// growing a queue without limit.
//
//   korvelith_core::Channel<std::string> ch(16);
//   co_await ch.send("piece");            // coroutine on the runtime; waits while full
//   ch.send_blocking("piece");            // a plain thread (e.g. a libcurl callback)
//   while (auto item = co_await ch.recv()) use(*item);   // ends once closed and drained
//
// A Channel is a handle: copies share one queue. Every member is thread-safe. The
// asynchronous waits honour asio's per-operation cancellation, so they can be raced
// against a CancelToken with until_cancelled() (cancel.hpp).
//
// With g++ 12, never build an aggregate inside the co_await (`co_await ch.send(Event{...})`):
// build it in a statement of its own first (see runtime.hpp).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "korvelith_core/detail/waiters.hpp"
#include "korvelith_core/runtime.hpp"

namespace korvelith_core {

enum class ChannelError {
  Empty,   // try_recv: nothing queued yet
  Full,    // try_send: no room; the value was dropped
  Closed,  // closed (and, for a receive, drained)
};

template <typename T>
class Channel {
 public:
  // `capacity` items may wait in the channel; at least 1.
  explicit Channel(size_t capacity) : state_(std::make_shared<State>(capacity)) {
    if (capacity == 0) throw std::invalid_argument("channel capacity must be at least 1");
  }

  // Queues `value`, waiting while the channel is full. False (value dropped) once closed.
  rt::Task<bool> send(T value) {
    auto s = state_;
    for (;;) {
      {
        std::lock_guard lock(s->mutex);
        if (s->closed) co_return false;
        if (s->items.size() < s->capacity) {
          s->push(std::move(value));
          co_return true;
        }
      }
      auto changed = detail::wait_for_change(s, s->mutex, s->senders,
                                       [s] { return s->closed || s->items.size() < s->capacity; });
      co_await std::move(changed);
    }
  }

  // The oldest item, waiting while the channel is empty. Once the channel is closed the
  // items still queued are delivered, then std::nullopt.
  rt::Task<std::optional<T>> recv() {
    auto s = state_;
    for (;;) {
      {
        std::lock_guard lock(s->mutex);
        if (!s->items.empty()) co_return s->pop();
        if (s->closed) co_return std::nullopt;
      }
      auto changed = detail::wait_for_change(s, s->mutex, s->receivers,
                                       [s] { return s->closed || !s->items.empty(); });
      co_await std::move(changed);
    }
  }

  // Never waits. Full or Closed drops the value.
  std::expected<void, ChannelError> try_send(T value) {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return std::unexpected(ChannelError::Closed);
    if (state_->items.size() >= state_->capacity) return std::unexpected(ChannelError::Full);
    state_->push(std::move(value));
    return {};
  }

  std::expected<T, ChannelError> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (!state_->items.empty()) return state_->pop();
    return std::unexpected(state_->closed ? ChannelError::Closed : ChannelError::Empty);
  }

  // Like send(), blocking the calling thread. For threads outside the runtime (the blocking
  // pool, a transfer thread); on a runtime thread it could stall the consumer it waits for.
  bool send_blocking(T value) {
    std::unique_lock lock(state_->mutex);
    state_->space.wait(lock, [&] { return state_->closed || state_->items.size() < state_->capacity; });
    if (state_->closed) return false;
    state_->push(std::move(value));
    return true;
  }

  // Like recv(), blocking the calling thread (same restriction as send_blocking).
  std::optional<T> recv_blocking() {
    std::unique_lock lock(state_->mutex);
    state_->filled.wait(lock, [&] { return state_->closed || !state_->items.empty(); });
    if (state_->items.empty()) return std::nullopt;
    return state_->pop();
  }

  // Like recv_blocking(), waiting at most `limit`: Empty when nothing came in time,
  // Closed once closed and drained.
  template <typename Rep, typename Period>
  std::expected<T, ChannelError> recv_blocking_for(std::chrono::duration<Rep, Period> limit) {
    std::unique_lock lock(state_->mutex);
    if (!state_->filled.wait_for(lock, limit, [&] { return state_->closed || !state_->items.empty(); }))
      return std::unexpected(ChannelError::Empty);
    if (state_->items.empty()) return std::unexpected(ChannelError::Closed);
    return state_->pop();
  }

  // Refuses further sends and wakes every waiter. Queued items can still be received.
  void close() {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = true;
    state_->senders.wake_all();
    state_->receivers.wake_all();
    state_->space.notify_all();
    state_->filled.notify_all();
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }
  size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }
  size_t capacity() const { return state_->capacity; }

 private:
  struct State {
    explicit State(size_t cap) : capacity(cap) {}

    // Both with `mutex` held.
    void push(T value) {
      items.push_back(std::move(value));
      receivers.wake_one();
      filled.notify_one();
    }
    T pop() {
      T value = std::move(items.front());
      items.pop_front();
      senders.wake_one();
      space.notify_one();
      return value;
    }

    std::mutex mutex;
    const size_t capacity;
    std::deque<T> items;
    bool closed = false;
    detail::Waiters senders;    // coroutines waiting for room
    detail::Waiters receivers;  // coroutines waiting for an item
    std::condition_variable space;   // blocked threads waiting for room
    std::condition_variable filled;  // blocked threads waiting for an item
  };

  std::shared_ptr<State> state_;
};

}  // namespace korvelith_core
