#pragma once

// Times for tests of schedules and ledgers, read in one zone with summer time, so that
// daylight-saving edges are part of what the tests see.

#include <gtest/gtest.h>

#include <string_view>

#include "korvelith_agent/clock.hpp"

namespace korvelith_agent_testing {

inline const korvelith_agent::clock::Zone& berlin() {
  static const korvelith_agent::clock::Zone zone = *korvelith_agent::clock::Zone::named("Europe/Berlin");
  return zone;
}

// An RFC 3339 time read in `zone`; a text that does not parse fails the test.
inline korvelith_agent::clock::LocalTime at(std::string_view text,
                                            const korvelith_agent::clock::Zone& zone = berlin()) {
  auto t = korvelith_agent::clock::parse_rfc3339(text, zone);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(korvelith_agent::clock::LocalTime{});
}

}  // namespace korvelith_agent_testing
