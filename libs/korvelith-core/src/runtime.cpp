/*
 * Provides the threads on which coroutines, blocking jobs and network connections run. They belong
 * to one Runtime, created by the first call that needs it: a shared io_context with several
 * threads, a pool for blocking work, and single-threaded shards for connections that start later,
 * on their own first use. A ConnectionThread counts as one connection on its shard from
 * hold_connection_thread until it is destroyed. shutdown stops all of this, and shutdown_within
 * puts a limit on how long the caller waits for it.
 */
#include "korvelith_core/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <pthread.h>
#include <vector>

#include "korvelith_core/log.hpp"

namespace korvelith_core::rt {

namespace {

// Set on the io and shard threads but not on those of the blocking pool, where on_runtime_thread()
// is false.
thread_local bool t_runtime_thread = false;

struct Runtime {
  asio::io_context io;
  asio::thread_pool pool{16};
  // Keeps io.run() from returning while there is nothing to do; without it the threads would end
  // at once.
  std::optional<asio::executor_work_guard<Executor>> guard;
  std::vector<std::thread> threads;

  // io_contexts of one thread each, for network connections; started on first use.
  struct Shard {
    asio::io_context io{1};
    std::optional<asio::executor_work_guard<Executor>> guard{asio::make_work_guard(io)};
    std::thread thread;
    std::atomic<std::size_t> held{0};  // connections served on it now
  };
  std::once_flag shards_started;
  std::vector<std::unique_ptr<Shard>> shards;
  std::atomic<std::size_t> next_shard{0};

  Runtime() : guard(asio::make_work_guard(io)) {
    // hardware_concurrency may return 0 when the count is unknown, which the clamp turns into 2;
    // 16 cores give 8.
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    for (unsigned i = 0; i < n; ++i) {
      threads.emplace_back([this] {
        pthread_setname_np(pthread_self(), "korvelith-rt");
        t_runtime_thread = true;
        io.run();
      });
    }
  }

  void start_shards() {
    // Callers that arrive together wait here until the vector is filled, and can then read it
    // without a lock.
    std::call_once(shards_started, [this] {
      unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
      for (unsigned i = 0; i < n; ++i) {
        auto shard = std::make_unique<Shard>();
        // The thread keeps a plain pointer; the Shard is on the heap and does not move when its
        // unique_ptr goes into the vector.
        shard->thread = std::thread([s = shard.get()] {
          pthread_setname_np(pthread_self(), "korvelith-conn");
          t_runtime_thread = true;
          s->io.run();
        });
        shards.push_back(std::move(shard));
      }
    });
  }

  Executor connection_executor() {
    start_shards();
    if (shards.empty()) return io.get_executor();  // stopped
    // Takes the shards in turn, whatever they hold: with 4 shards, a counter of 5 picks shard 1.
    return shards[next_shard.fetch_add(1, std::memory_order_relaxed) % shards.size()]->io.get_executor();
  }

  // The shard with the fewest connections held; `near`'s among equals. Counted at once,
  // so that connections accepted together spread out.
  std::optional<std::size_t> hold(const Executor& near) {
    start_shards();
    if (shards.empty()) return std::nullopt;
    std::size_t best = 0;
    std::size_t fewest = SIZE_MAX;
    for (std::size_t i = 0; i < shards.size(); ++i) {
      const std::size_t held = shards[i]->held.load(std::memory_order_relaxed);
      const bool is_near = shards[i]->io.get_executor() == near;
      // The first shard is taken because fewest starts at the maximum. With counts 2, 1, 1 and
      // near on the last, index 1 is chosen first and index 2 then replaces it. If near belongs to
      // no shard, the lowest index among equals stays.
      if (held < fewest || (held == fewest && is_near)) {
        best = i;
        fewest = held;
      }
    }
    shards[best]->held.fetch_add(1, std::memory_order_relaxed);
    return best;
  }
  void release(std::size_t index) { shards[index]->held.fetch_sub(1, std::memory_order_relaxed); }
  Executor shard_executor(std::size_t index) { return shards[index]->io.get_executor(); }

  void stop() {
    // Marks the shards as started (and none), so that no later call starts them again.
    std::call_once(shards_started, [] {});
    for (auto& shard : shards) {
      shard->guard.reset();
      // Makes run() return even if handlers are still waiting, so the join below need not wait for
      // connections to finish.
      shard->io.stop();
    }
    for (auto& shard : shards)
      if (shard->thread.joinable() && shard->thread.get_id() != std::this_thread::get_id()) shard->thread.join();
    guard.reset();
    io.stop();
    for (auto& t : threads) {
      if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    }
    threads.clear();
    // Jobs not yet started are abandoned, but join still waits for those that are running, so a
    // blocking job that never returns holds up stop().
    pool.stop();
    pool.join();
  }
};

std::mutex g_mutex;
// Deliberately never destroyed: detached tasks may still touch it during static
// destruction, and shutdown() is the orderly end.
Runtime* g_runtime = nullptr;

Runtime& runtime() {
  std::lock_guard lock(g_mutex);
  if (g_runtime == nullptr) g_runtime = new Runtime();
  return *g_runtime;
}

}  // namespace

asio::io_context& io() { return runtime().io; }
asio::thread_pool& blocking_pool() { return runtime().pool; }
Executor executor() { return io().get_executor(); }
Executor connection_executor() { return runtime().connection_executor(); }

// index_ is set only if a shard was counted. After a stop that left no shards, the main executor
// is used and there is nothing to release.
ConnectionThread hold_connection_thread(const Executor& near) {
  ConnectionThread out;
  if (auto index = runtime().hold(near)) {
    out.index_ = *index;
    out.executor_ = runtime().shard_executor(*index);
  } else {
    out.executor_ = executor();
  }
  return out;
}

// Takes the index away from the source, so the shard's count goes down once and not twice.
ConnectionThread::ConnectionThread(ConnectionThread&& other) noexcept
    : index_(std::exchange(other.index_, std::nullopt)), executor_(std::move(other.executor_)) {}

ConnectionThread& ConnectionThread::operator=(ConnectionThread&& other) noexcept {
  if (this != &other) {
    if (index_) runtime().release(*index_);
    index_ = std::exchange(other.index_, std::nullopt);
    executor_ = std::move(other.executor_);
  }
  return *this;
}

ConnectionThread::~ConnectionThread() {
  if (index_) runtime().release(*index_);
}
bool on_runtime_thread() { return t_runtime_thread; }

std::size_t thread_count() { return runtime().threads.size(); }

void shutdown() {
  Runtime* rt = nullptr;
  {
    std::lock_guard lock(g_mutex);
    // Only the pointer is read under the lock. Tasks that are still running may call runtime()
    // while stop() joins their threads, and would block if the lock were held.
    rt = g_runtime;
  }
  if (rt != nullptr) rt->stop();
}

namespace {
std::atomic<std::size_t> g_blocking_jobs{0};
}  // namespace

// The count follows the lifetime of the object, so it also goes down when a job ends with an
// exception.
detail::BlockingJob::BlockingJob() { g_blocking_jobs.fetch_add(1, std::memory_order_relaxed); }
detail::BlockingJob::~BlockingJob() { g_blocking_jobs.fetch_sub(1, std::memory_order_relaxed); }
std::size_t blocking_jobs_running() { return g_blocking_jobs.load(std::memory_order_relaxed); }

bool shutdown_within(std::chrono::steady_clock::duration limit) {
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared with the stopper thread, which may still write to it after this function has timed out
  // and returned.
  auto done = std::make_shared<Done>();
  // The stop (and its joins) runs on a thread of its own, so that a thread that never
  // ends holds only that one.
  std::thread stopper([done] {
    shutdown();
    std::lock_guard lock(done->mutex);
    done->done = true;
    done->cv.notify_all();
  });
  std::unique_lock lock(done->mutex);
  // The predicate also covers a stop that finished before the wait began, when the notification
  // has already gone by.
  if (done->cv.wait_for(lock, limit, [&] { return done->done; })) {
    lock.unlock();
    stopper.join();
    return true;
  }
  // On timeout the stop carries on in the background; false means only that it had not finished
  // within the limit.
  stopper.detach();
  return false;
}

// Rethrows the exception to learn its type, so error must not be null.
void report_task_failure(std::string_view what, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log::info("runtime", "task {} failed: {}", what, e.what());
  } catch (...) {
    log::info("runtime", "task {} failed", what);
  }
}

// The timer runs on the executor of the calling coroutine and lives in this frame, so no thread is
// blocked meanwhile. A cancelled wait ends in an exception.
Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace korvelith_core::rt
