#pragma once

// The process's one asynchronous runtime: an io_context run by a pool of threads, plus
// one blocking pool for file walking, extraction, vault access and other blocking work.
// Both are created on first use and live until shutdown() (or the process's end).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace korvelith_core::rt {

namespace asio = boost::asio;

// g++ 12 destroys twice the members of a temporary built by aggregate or lambda
// initialisation inside a co_await expression (`co_await f(Probe{ptr})`,
// `co_await rt::blocking([ptr] {...})`, `co_await g(std::function<void()>(...))`): the
// captured shared_ptr is released twice (and a nested braced list may not even compile:
// "array used as initializer"). Name such arguments, or the task, first:
//   auto job = rt::blocking([ptr] { ... });
//   co_await std::move(job);
template <typename T = void>
using Task = asio::awaitable<T>;

using Executor = asio::io_context::executor_type;

// The runtime's io_context; starts its threads on first call.
asio::io_context& io();
// The blocking pool.
asio::thread_pool& blocking_pool();
Executor executor();
// An executor for one network connection's work. Beside the shared io_context the runtime
// keeps a few io_contexts of one thread each and hands them out in turn: all of a
// connection's coroutines then run on one thread, and a piece one passes to another wakes
// no other thread (on an io_context run by several threads, each post may wake an idle
// one to take it, and a streamed answer hops between threads at every piece).
Executor connection_executor();

// A connection's hold on one of those threads, for as long as it is served there.
class ConnectionThread {
 public:
  ConnectionThread() = default;
  ConnectionThread(ConnectionThread&& other) noexcept;
  ConnectionThread& operator=(ConnectionThread&& other) noexcept;
  ~ConnectionThread();
  Executor executor() const { return executor_ ? *executor_ : rt::executor(); }

 private:
  friend ConnectionThread hold_connection_thread(const Executor& near);
  std::optional<std::size_t> index_;
  std::optional<Executor> executor_;
};

// The connection thread that serves the fewest connections, `near` among equals (the
// thread a socket was accepted on: a connection served where it was accepted is handed to
// no other thread, while busy threads still pass new connections on).
ConnectionThread hold_connection_thread(const Executor& near);

// Stops the runtime's threads and the blocking pool and waits for them. Work still queued
// is dropped. Called once at process shut-down (and by tests that need a clean end).
void shutdown();

// The same, waiting at most `limit`: false when a thread was still busy then (a blocking
// job stuck in a call that never returns). What still runs is left to end with the process.
bool shutdown_within(std::chrono::steady_clock::duration limit);

// Jobs running on the blocking pool now; for the shut-down's report.
std::size_t blocking_jobs_running();

// True on one of the runtime's own threads.
bool on_runtime_thread();
// How many threads run the io_context.
std::size_t thread_count();

// Logs an exception that escaped a detached task.
void report_task_failure(std::string_view what, std::exception_ptr error);

// Starts a coroutine on the runtime, detached. `name` labels a failure in the log.
template <typename T>
void spawn(std::string_view name, Task<T> task) {
  asio::co_spawn(io(), std::move(task), [name = std::string(name)](std::exception_ptr e, auto&&...) {
    if (e) report_task_failure(name, e);
  });
}

// Runs a coroutine on the runtime from outside it and waits for its result (rethrows its
// exception). Never call from a runtime thread.
template <typename T>
T block_on(Task<T> task) {
  return asio::co_spawn(io(), std::move(task), asio::use_future).get();
}

// Runs `fn` on the blocking pool; the awaiting coroutine resumes on the runtime with its
// result (or its exception).
namespace detail {
// Counts a job for blocking_jobs_running() while it lives.
struct BlockingJob {
  BlockingJob();
  ~BlockingJob();
  BlockingJob(const BlockingJob&) = delete;
  BlockingJob& operator=(const BlockingJob&) = delete;
};

template <typename R, typename F>
Task<R> call(F fn) {
  BlockingJob running;
  co_return fn();
}
}  // namespace detail

template <typename F>
auto blocking(F fn) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  // Every step is a named local: gcc 12 destroys a capturing lambda temporary twice when
  // it appears inside a co_await expression.
  Task<R> call = detail::call<R>(std::move(fn));
  auto spawned = asio::co_spawn(blocking_pool(), std::move(call), asio::use_awaitable);
  co_return co_await std::move(spawned);
}

// `blocking` for callers that report a failure as text: a job that throws, or that the
// pool cannot run, is "join: {what}".
template <typename T>
Task<std::expected<T, std::string>> off_runtime(std::function<T()> job) {
  try {
    auto work = blocking(std::move(job));
    co_return co_await std::move(work);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string("join: ") + e.what());
  } catch (...) {
    co_return std::unexpected(std::string("join: task failed"));
  }
}

// `off_runtime` for a job whose own result is a value or a failure text: one result, the
// job's failure or the pool's "join: …".
template <typename F>
auto off_runtime_expected(F job) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto work = off_runtime<R>(std::function<R()>(std::move(job)));
  auto done = co_await std::move(work);
  if (!done) co_return R(std::unexpect, std::move(done.error()));
  co_return std::move(*done);
}

// Suspends the calling coroutine for `d`.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace korvelith_core::rt
