#pragma once

// Cancellation tokens. A CancelToken is a cheap handle to shared state: copies observe and
// cancel the same thing. A child token is cancelled with its parent (never the reverse),
// so a turn can stop one tool call without stopping the turn.
//
//   CancelToken turn;
//   CancelToken call = turn.child();
//   auto guard = call.on_cancel([&] { kill_process(); });   // runs once, on cancel()
//   auto r = co_await until_cancelled(call, fetch());         // Cancelled if call/turn stop
//   if (!co_await sleep_for(call, 5s)) return;                // false if cancelled first
//
// Blocking code polls is_cancelled() or registers on_cancel().

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "korvelith_core/runtime.hpp"

namespace korvelith_core {

struct Cancelled {
  std::string message = "The operation was cancelled.";
};

// Keeps a callback registered on a token; destroying it unregisters the callback (waiting
// for it to finish if cancel() is running it on another thread right now).
class CancelCallback {
 public:
  CancelCallback() = default;
  CancelCallback(CancelCallback&&) noexcept = default;
  CancelCallback& operator=(CancelCallback&&) noexcept = default;

  void reset() { callback_.reset(); }

 private:
  friend class CancelToken;
  explicit CancelCallback(std::unique_ptr<std::stop_callback<std::function<void()>>> cb)
      : callback_(std::move(cb)) {}
  std::unique_ptr<std::stop_callback<std::function<void()>>> callback_;
};

class CancelToken {
 public:
  // A fresh token, not cancelled.
  CancelToken();

  // Cancels this token and its children; runs their callbacks on the calling thread.
  // Later calls do nothing.
  void cancel() const;
  bool is_cancelled() const;

  // A token cancelled when this one is (or on its own).
  CancelToken child() const;

  // Runs `fn` once when the token is cancelled: at once, on this thread, if it already
  // is; otherwise on the thread that calls cancel(). Keep the result as long as `fn` may
  // run. `fn` must not throw and should be quick (post work elsewhere).
  [[nodiscard]] CancelCallback on_cancel(std::function<void()> fn) const;

  // For code written against the standard library's stop tokens.
  std::stop_token stop_token() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

namespace detail {

template <typename T>
using CancelValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
template <typename T>
using CancelOutcome = std::expected<CancelValue<T>, std::exception_ptr>;

template <typename T>
rt::Task<CancelOutcome<T>> capture_outcome(rt::Task<T> op) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      co_return CancelOutcome<T>{std::in_place};
    } else {
      co_return CancelOutcome<T>{co_await std::move(op)};
    }
  } catch (...) {
    co_return std::unexpected(std::current_exception());
  }
}

bool is_operation_aborted(const std::exception_ptr& error);

// Runs on `strand`, as does `op`: asio's cancellation signals are not thread-safe, so the
// token's cancel() (on any thread) only posts the emit to the strand, where it cannot race
// the operation installing its cancellation handlers.
template <typename T, typename Strand>
rt::Task<CancelOutcome<T>> run_on_strand(CancelToken token, rt::Task<T> op, Strand strand) {
  namespace asio = boost::asio;
  auto signal = std::make_shared<asio::cancellation_signal>();
  // Registered before the operation starts, but any emit it posts runs only after this
  // step of the strand, by which time co_spawn below has connected `signal`.
  CancelCallback guard = token.on_cancel([signal, strand] {
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
  });
  auto captured = capture_outcome(std::move(op));
  auto completion = asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable);
  co_return co_await asio::co_spawn(strand, std::move(captured), completion);
}

}  // namespace detail

// Runs `op` until it finishes or `token` is cancelled. On cancel, the operation's pending
// asynchronous wait (timer, socket, channel, broadcast) is aborted and the operation
// unwinds; the result is then Cancelled. An operation that finishes anyway gives its
// result; its other exceptions propagate. `op` runs on a strand of the caller's executor.
template <typename T>
rt::Task<std::expected<T, Cancelled>> until_cancelled(CancelToken token, rt::Task<T> op) {
  namespace asio = boost::asio;
  if (token.is_cancelled()) co_return std::unexpected(Cancelled{});
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto raced = detail::run_on_strand(token, std::move(op), strand);
  auto outcome = co_await asio::co_spawn(strand, std::move(raced), asio::use_awaitable);
  if (!outcome) {
    if (token.is_cancelled() && detail::is_operation_aborted(outcome.error()))
      co_return std::unexpected(Cancelled{});
    std::rethrow_exception(outcome.error());
  }
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, Cancelled>{};
  } else {
    co_return std::move(*outcome);
  }
}

// Sleeps for `d`; true if the whole time passed, false as soon as `token` is cancelled.
rt::Task<bool> sleep_for(CancelToken token, std::chrono::steady_clock::duration d);

// Cancels `token` once `d` has passed, unless `disarm` is cancelled first; returns at once.
void cancel_after(CancelToken token, std::chrono::steady_clock::duration d, CancelToken disarm);

// Runs `op` for at most `d`, or until `parent` is cancelled, as until_cancelled does for a
// token: Cancelled when either came first (an operation that finishes anyway gives its
// result).
template <typename T>
rt::Task<std::expected<T, Cancelled>> within(CancelToken parent, std::chrono::steady_clock::duration d,
                                             rt::Task<T> op) {
  struct Disarm {
    CancelToken done;
    ~Disarm() { done.cancel(); }
  } disarm;
  CancelToken limit = parent.child();
  cancel_after(limit, d, disarm.done);
  auto raced = until_cancelled(limit, std::move(op));
  co_return co_await std::move(raced);
}

// As above with time as the only limit.
template <typename T>
rt::Task<std::expected<T, Cancelled>> within(std::chrono::steady_clock::duration d, rt::Task<T> op) {
  return within(CancelToken{}, d, std::move(op));
}

}  // namespace korvelith_core
