#pragma once

// Timing a step a few times and printing its median and worst run, for the benchmark
// programs that measure one operation at a time.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

template <class F>
void report(const char* what, int runs, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t = Clock::now();
    f();
    ms.push_back(since(t));
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-44s p50 %9.2f ms   max %9.2f ms   (%d runs)\n", what, ms[ms.size() / 2], ms.back(), runs);
}

}  // namespace bench
