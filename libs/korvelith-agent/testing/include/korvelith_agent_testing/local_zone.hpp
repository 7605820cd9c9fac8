#pragma once

#include <time.h>

#include <optional>

#include "korvelith_testing/testing.hpp"

namespace run_fixture {

// The process's zone for one test, from the system's zone database.
class LocalZone {
 public:
  explicit LocalZone(const char* name) : env_(std::in_place, "TZ", name) { ::tzset(); }
  ~LocalZone() {
    env_.reset();
    ::tzset();
  }

 private:
  std::optional<korvelith_testing::ScopedEnv> env_;
};

}  // namespace run_fixture
