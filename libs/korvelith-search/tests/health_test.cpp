/*
 * Records outcomes in a health::Health book under a hand-moved clock and checks how long an engine
 * is then held back. Blocks and rate limits add strikes that lengthen the suspension, a page wipes
 * them, and other errors change nothing. Because the book asks FakeClock for the time, hours pass
 * without any waiting.
 */
#include "korvelith_search/health.hpp"

#include <gtest/gtest.h>

using namespace korvelith_search;
using engine::EngineError;
using engine::EngineId;
using health::Clock;
using namespace std::chrono_literals;

namespace {

struct FakeClock {
  Clock::time_point now = Clock::time_point{} + 1000h;
  // The lambda reads now through this, so changing c.now moves the book's time. A copied or moved
  // FakeClock would go on reading the old object.
  health::Health book{[this] { return now; }};
};

const std::expected<engine::Page, EngineError> kBlocked = std::unexpected(EngineError::blocked("bot check"));
const std::expected<engine::Page, EngineError> kLimited = std::unexpected(EngineError::rate_limited());
const std::expected<engine::Page, EngineError> kPage = engine::Page{};

}  // namespace

TEST(EngineHealth, StrikesLengthenEachSuspensionUpToItsCeiling) {
  struct Kind {
    const std::expected<engine::Page, EngineError>* outcome;
    // Each strike doubles the length until the ceiling: a sixth block would give 3600 * 32 =
    // 115200 and is held at 86400, and a fifth rate limit would give 4800 and is held at 3600.
    std::int64_t lengths[7];  // strikes 1 to 6, then the twentieth
  };
  const Kind kinds[] = {
      {&kBlocked, {3'600, 7'200, 14'400, 28'800, 57'600, 86'400, 86'400}},
      {&kLimited, {300, 600, 1'200, 2'400, 3'600, 3'600, 3'600}},
  };
  for (const auto& kind : kinds) {
    FakeClock c;
    for (int strike = 0; strike < 20; ++strike) {
      auto length = c.book.record(EngineId::bing, *kind.outcome);
      ASSERT_TRUE(length);
      if (strike < 6) EXPECT_EQ(length->count(), kind.lengths[strike]) << "strike " << strike + 1;
      if (strike == 19) EXPECT_EQ(length->count(), kind.lengths[6]);
      // Each runs out before the next: strikes stay until a page.
      c.now += *length + 1s;
      EXPECT_EQ(c.book.suspended(EngineId::bing), std::nullopt);
    }
  }

  // Both kinds count together; a running suspension is replaced, not extended.
  FakeClock c;
  EXPECT_EQ(c.book.record(EngineId::brave, kBlocked), 3'600s);
  EXPECT_EQ(c.book.record(EngineId::brave, kBlocked), 7'200s);
  // This is the third strike, so the rate limit starts from 300 * 4 = 1200. It replaces the longer
  // 7200 s still running.
  EXPECT_EQ(c.book.record(EngineId::brave, kLimited), 1'200s);
  EXPECT_EQ(c.book.suspended(EngineId::brave), Clock::duration(1'200s));
  EXPECT_EQ(c.book.suspended(EngineId::bing), std::nullopt) << "other engines keep their own record";
}

TEST(EngineHealth, OnlyAPageClearsTheRecord) {
  FakeClock c;
  EXPECT_EQ(c.book.record(EngineId::duckduckgo, kLimited), 300s);
  EXPECT_EQ(c.book.record(EngineId::duckduckgo, kPage), std::nullopt);
  EXPECT_EQ(c.book.suspended(EngineId::duckduckgo), std::nullopt);
  EXPECT_EQ(c.book.record(EngineId::duckduckgo, kBlocked), 3'600s) << "strikes start again after a page";

  c.now += 400ms;
  // None of these errors adds a strike, clears the record or touches the running suspension, which
  // stays at 3600 s less the 0.4 s passed.
  for (const auto& other : {EngineError::timed_out(), EngineError::http_status(500), EngineError::request("reset"),
                            EngineError::unexpected("x"), EngineError::config("x"), EngineError::suspended()}) {
    EXPECT_EQ(c.book.record(EngineId::duckduckgo, std::unexpected(other)), std::nullopt) << other.text();
    EXPECT_EQ(c.book.suspended(EngineId::duckduckgo), Clock::duration(3'599'600ms)) << other.text();
  }
  c.now += 3'599'600ms;
  // At the exact end the suspension still exists with zero time left; it is gone one nanosecond
  // later.
  EXPECT_EQ(c.book.suspended(EngineId::duckduckgo), Clock::duration::zero()) << "exactly at its end";
  c.now += 1ns;
  EXPECT_EQ(c.book.suspended(EngineId::duckduckgo), std::nullopt);
  EXPECT_EQ(c.book.record(EngineId::duckduckgo, kBlocked), 7'200s) << "a finished suspension keeps its strike";
  EXPECT_EQ(&health::Health::global(), &health::Health::global());
}
