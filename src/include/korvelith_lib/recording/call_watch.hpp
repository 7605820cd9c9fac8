#pragma once

// The call watch's judgement: a recording tied to call applications ends once one of them
// has been seen on a microphone and then none has been, at the polls, for more than four
// whole seconds. Seeing none before the call began ends nothing, so a recording may start
// before its call does.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "korvelith_lib/meetings/meetings.hpp"

namespace korvelith_lib::recording {

struct CallEnd {
  using Clock = std::chrono::steady_clock;

  std::vector<std::string> watched;  // bundle identifiers, compared byte for byte
  bool seen = false;
  std::optional<Clock::time_point> absent_since;

  // One poll's microphone users, read at `now`: true when the call has ended.
  bool poll(const std::vector<meetings::MicUser>& users, Clock::time_point now);
};

}  // namespace korvelith_lib::recording
