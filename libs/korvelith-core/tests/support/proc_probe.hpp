#pragma once

// What /proc says about a process, for tests of process supervision.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace korvelith_test {

struct ProcStat {
  char state = '?';
  pid_t pgrp = 0;
  unsigned long long start_time = 0;
  int policy = -1;
};

// Nothing when the process does not exist.
std::optional<ProcStat> proc_stat(pid_t pid);

// True when the process is gone or a zombie (it has died; maybe nobody reaped it yet).
bool is_dead(pid_t pid);

// Polls `done` every 10 ms until it holds or `limit` passes; its last answer.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10));

std::vector<int> open_fds(pid_t pid);

}  // namespace korvelith_test

#include <thread>

template <typename F>
bool korvelith_test::eventually(F done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}
