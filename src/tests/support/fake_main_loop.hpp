/*
 * Runs posted jobs one at a time on its own thread, and the destructor lets those already queued
 * finish before it joins.
 */
#pragma once

// A stand-in for the shell's main loop: one thread running posted jobs in order.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class FakeMainLoop {
 public:
  FakeMainLoop() : thread_([this] { run(); }) {}
  ~FakeMainLoop() {
    // An empty function is the stop mark; run() returns when it reaches it.
    post({});
    thread_.join();
  }
  void post(std::function<void()> job) {
    std::lock_guard lock(m_);
    jobs_.push_back(std::move(job));
    cv_.notify_one();
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  void run() {
    for (;;) {
      std::unique_lock lock(m_);
      cv_.wait(lock, [&] { return !jobs_.empty(); });
      auto job = std::move(jobs_.front());
      jobs_.erase(jobs_.begin());
      // The job runs unlocked so that it can call post() itself.
      lock.unlock();
      if (!job) return;
      job();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> jobs_;
  // Declared last, so the mutex, condition and queue exist before run() starts using them.
  std::thread thread_;
};
