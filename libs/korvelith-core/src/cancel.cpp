#include "korvelith_core/cancel.hpp"

namespace korvelith_core {

struct CancelToken::State {
  std::stop_source source;
  // Keeps the parent's own link to its parent alive: a child of a short-lived child
  // still follows the grandparent.
  std::shared_ptr<State> parent;
  // Cancels this token when the parent is cancelled; unregistered with this state.
  std::unique_ptr<std::stop_callback<std::function<void()>>> parent_link;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const { state_->source.request_stop(); }

bool CancelToken::is_cancelled() const { return state_->source.stop_requested(); }

CancelToken CancelToken::child() const {
  CancelToken child;
  child.state_->parent = state_;
  // A copy of the child's stop_source, not the child itself: the parent must not keep
  // the child's state alive.
  child.state_->parent_link = std::make_unique<std::stop_callback<std::function<void()>>>(
      state_->source.get_token(),
      std::function<void()>([source = child.state_->source]() mutable { source.request_stop(); }));
  return child;
}

CancelCallback CancelToken::on_cancel(std::function<void()> fn) const {
  return CancelCallback(
      std::make_unique<std::stop_callback<std::function<void()>>>(state_->source.get_token(), std::move(fn)));
}

std::stop_token CancelToken::stop_token() const { return state_->source.get_token(); }

namespace detail {

bool is_operation_aborted(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace detail

namespace {

rt::Task<void> cancel_later(CancelToken token, std::chrono::steady_clock::duration d, CancelToken disarm) {
  // Awaited into a variable: g++ 12 miscompiles a co_await inside an if condition here.
  const bool elapsed = co_await sleep_for(std::move(disarm), d);
  if (elapsed) token.cancel();
  co_return;
}

}  // namespace

void cancel_after(CancelToken token, std::chrono::steady_clock::duration d, CancelToken disarm) {
  rt::spawn("cancel after", cancel_later(std::move(token), d, std::move(disarm)));
}

rt::Task<bool> sleep_for(CancelToken token, std::chrono::steady_clock::duration d) {
  auto raced = until_cancelled(std::move(token), rt::sleep_for(d));
  auto slept = co_await std::move(raced);
  co_return slept.has_value();
}

}  // namespace korvelith_core
