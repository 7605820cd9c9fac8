#pragma once

// The suspension point shared by the channel and the broadcast: a coroutine waits until
// the owner's state changes, then checks again. Waking never hands over a value, so a
// waiter that is cancelled or woken needlessly loses nothing.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "korvelith_core/runtime.hpp"

namespace korvelith_core::detail {

// Suspended coroutines. Every member is called with the owner's mutex held; a wake only
// posts the coroutine's resumption, so it is safe under that mutex.
class Waiters {
 public:
  using Wake = std::move_only_function<void(boost::system::error_code)>;

  uint64_t add(Wake wake) {
    uint64_t id = ++next_id_;
    list_.emplace_back(id, std::move(wake));
    return id;
  }

  bool empty() const { return list_.empty(); }
  std::size_t size() const { return list_.size(); }

  void wake_one() {
    if (list_.empty()) return;
    Wake wake = std::move(list_.front().second);
    list_.pop_front();
    wake({});
  }

  void wake_all() {
    auto list = std::move(list_);
    list_.clear();
    for (auto& entry : list) entry.second({});
  }

  // Resumes one waiter with operation_aborted (its coroutine throws), if it still waits.
  void abort(uint64_t id) {
    for (auto it = list_.begin(); it != list_.end(); ++it) {
      if (it->first != id) continue;
      Wake wake = std::move(it->second);
      list_.erase(it);
      wake(boost::asio::error::operation_aborted);
      return;
    }
  }

 private:
  std::deque<std::pair<uint64_t, Wake>> list_;
  uint64_t next_id_ = 0;
};

// Suspends the calling coroutine until `waiters` is woken, or returns at once if `ready()`
// already holds; `ready` is checked and the waiter added under `mutex`, so no wake is
// missed between the caller's own check and the suspension. Asio's per-operation
// cancellation aborts the wait (the coroutine throws operation_aborted). `keep` keeps the
// state that owns `mutex` and `waiters` alive for a late cancellation.
//
// A plain function returning the awaitable, not a coroutine: g++ 12 mishandles the
// lifetime of temporaries passed to a coroutine inside a co_await expression.
template <typename Ready>
auto wait_for_change(std::shared_ptr<void> keep, std::mutex& mutex, Waiters& waiters, Ready ready) {
  namespace asio = boost::asio;
  return asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
      [keep = std::move(keep), m = &mutex, w = &waiters, ready = std::move(ready)](auto handler) mutable {
        auto ex = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        Waiters::Wake wake = [h = std::move(handler), ex, slot](boost::system::error_code ec) mutable {
          asio::post(ex, [h = std::move(h), slot, ec]() mutable {
            if (slot.is_connected()) slot.clear();
            std::move(h)(ec);
          });
        };
        std::lock_guard lock(*m);
        if (ready()) {
          wake({});
          return;
        }
        uint64_t id = w->add(std::move(wake));
        if (slot.is_connected()) {
          slot.assign([keep, m, w, id](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            std::lock_guard lock(*m);
            w->abort(id);
          });
        }
      },
      asio::use_awaitable);
}

}  // namespace korvelith_core::detail
