/*
 * Tests when a heartbeat comes due and how its settings are read. Active hours are parsed into an
 * optional window, a heartbeat is made from the interval, window and prompt, and due times are
 * then asked for fixed Berlin times, so no test waits on a real clock. The last test takes the
 * longer way from configuration strings to a built heartbeat, a switched-off one or an error text.
 */
#include "korvelith_agent/scheduler/heartbeat.hpp"

#include <gtest/gtest.h>
#include <korvelith_agent_testing/clock.hpp>

namespace sch = korvelith_agent::scheduler;
namespace clk = korvelith_agent::clock;
using namespace std::chrono;

namespace {

using korvelith_agent_testing::at;
using korvelith_agent_testing::berlin;

// 2025-03-01 at the given clock time in Berlin.
clk::LocalTime on_day(std::string_view hh_mm_ss) { return at("2025-03-01T" + std::string(hh_mm_ss) + "+01:00"); }

}  // namespace

TEST(Heartbeat, TheBuiltInPromptIsUsedForABlankOne) {
  // size() counts bytes, so the long dash checked below takes three of them in UTF-8. Any edit to
  // the prompt has to change this number too.
  EXPECT_EQ(sch::kHeartbeatPrompt.size(), 614u);
  EXPECT_NE(sch::kHeartbeatPrompt.find("(`list_calendar_events`) \u2014 for a clash"), std::string_view::npos);
  EXPECT_EQ(sch::Heartbeat::make(60, std::nullopt, std::nullopt).prompt(), sch::kHeartbeatPrompt);
  EXPECT_EQ(sch::Heartbeat::make(60, std::nullopt, " \n\t").prompt(), sch::kHeartbeatPrompt);
  // Blanks matter only for deciding whether the prompt is empty; a prompt with content keeps its
  // outer spaces.
  EXPECT_EQ(sch::Heartbeat::make(60, std::nullopt, " Check the oven. ").prompt(), " Check the oven. ");
}

TEST(Heartbeat, ActiveHoursWindows) {
  struct Row {
    const char* text;
    const char* error;  // empty when it reads
    // The start belongs to the window and the end does not. A start later than the end crosses
    // midnight, so 22:00-07:00 is open at 23:30 and at 06:59, while equal ends give a window that
    // is never open. An end of 24:00 closes at 23:59:59, one second before midnight.
    std::vector<std::pair<const char*, bool>> open;
  } rows[] = {
      {"22:00-07:00", "", {{"23:30:00", true}, {"06:59:00", true}, {"07:00:00", false}, {"21:59:00", false},
                           {"22:00:00", true}}},
      {"09:00-09:00", "", {{"09:00:00", false}, {"12:00:00", false}, {"00:00:00", false}}},
      {"", "", {{"00:00:00", true}, {"23:59:59", true}}},
      {" 00:00-24:00 ", "", {{"00:00:00", true}, {"23:59:59", true}}},
      {"09:00-24:00", "", {{"08:59:59", false}, {"09:00:00", true}, {"23:59:58", true}, {"23:59:59", false}}},
      {" 9:05 - 17:00 ", "", {{"09:04:59", false}, {"09:05:00", true}, {"16:59:59", true}, {"17:00:00", false}}},
      {"0900", R"(active_hours "0900" is not HH:MM-HH:MM)", {}},
      {"9-17", R"(active_hours "9-17": "9" is not HH:MM)", {}},
      {"09:00-25:00", R"(active_hours "09:00-25:00": "25:00" is not HH:MM)", {}},
      {"09:00- 7pm", R"(active_hours "09:00- 7pm": " 7pm" is not HH:MM)", {}},
  };
  for (const auto& r : rows) {
    auto window = sch::Heartbeat::parse_active_hours(r.text);
    if (*r.error) {
      ASSERT_FALSE(window.has_value()) << r.text;
      EXPECT_EQ(window.error(), r.error);
      continue;
    }
    ASSERT_TRUE(window.has_value()) << r.text << ": " << window.error();
    // The window is passed on as parsed, so an empty text, which yields no window, makes a
    // heartbeat that is open all day.
    auto hb = sch::Heartbeat::make(1800, *window, std::nullopt);
    for (const auto& [time, open] : r.open)  // never run: due whenever the window is open
      EXPECT_EQ(hb.is_due(on_day(time), berlin()), open) << r.text << " at " << time;
  }
  // The arrow looks through the successful parse at the optional inside it: a full day is stored
  // as no window at all. That is why its row above is still open at 23:59:59, when 09:00-24:00 is
  // already closed.
  EXPECT_FALSE(sch::Heartbeat::parse_active_hours("00:00-24:00")->has_value());
}

TEST(Heartbeat, IsDueWhenTheIntervalHasPassedSinceTheLastRun) {
  auto hb = sch::Heartbeat::make(1800, std::nullopt, std::nullopt);
  // Without a last run the heartbeat is due now, so the answer is the time passed in.
  EXPECT_EQ(hb.next_run(on_day("10:00:00"), berlin()), on_day("10:00:00"));
  hb.set_last_run(on_day("10:00:00"));
  EXPECT_FALSE(hb.is_due(on_day("10:29:59"), berlin()));
  EXPECT_TRUE(hb.is_due(on_day("10:30:00"), berlin()));
  // Counted from the last run at 10:00 plus 1800 seconds; asking at 10:10 does not move it.
  EXPECT_EQ(hb.next_run(on_day("10:10:00"), berlin()).rfc3339(), "2025-03-01T10:30:00+01:00");

  // Across the spring change the next run shows the offset in force then.
  auto daily = sch::Heartbeat::make(86400, std::nullopt, std::nullopt);
  daily.set_last_run(at("2025-03-29T12:00:00+01:00"));
  // The interval is elapsed time, not a calendar day: 12:00+01:00 is 11:00 UTC, and 86400 seconds
  // later 11:00 UTC reads 13:00+02:00.
  EXPECT_EQ(daily.next_run(at("2025-03-29T12:00:00+01:00"), berlin()).rfc3339(), "2025-03-30T13:00:00+02:00");

  // An interval too large to add ends at the end of the representable range.
  auto huge = sch::Heartbeat::make(std::numeric_limits<std::uint64_t>::max(), std::nullopt, std::nullopt);
  huge.set_last_run(on_day("10:00:00"));
  const auto end = huge.next_run(on_day("10:00:00"), berlin());
  EXPECT_GT(end.instant, at("2262-01-01T00:00:00Z").instant);
  // A sum that wrapped round would land in the past and make the heartbeat due at once.
  EXPECT_FALSE(huge.is_due(at("2262-01-01T00:00:00Z"), berlin()));
  // This count still fits signed 64-bit seconds, and even milliseconds, but not nanoseconds. It
  // must reach the same end as the largest interval.
  auto large = sch::Heartbeat::make(9'223'372'036'854'775ull, std::nullopt, std::nullopt);
  large.set_last_run(on_day("10:00:00"));
  EXPECT_EQ(large.next_run(on_day("10:00:00"), berlin()), end);
}

TEST(HeartbeatConfig, BuildsFromTheSettings) {
  // Blank, a plain 0 and "off" in any case switch the heartbeat off, whereas "0m" and "00" are
  // read as durations and refused for being zero. When it is off, a malformed active_hours is not
  // reported.
  struct Row {
    const char* every;
    const char* active_hours;
    const char* result;  // "none", "error: …", or the interval in seconds
  } rows[] = {
      {"off", "", "none"},
      {"OFF", "", "none"},
      {" Off ", "", "none"},
      {"0", "", "none"},
      {"   ", "", "none"},
      {"", "", "none"},
      {"0m", "", R"(error: [assistant.heartbeat] every: duration "0m" is zero)"},
      {"00", "", R"(error: [assistant.heartbeat] every: duration "00" is zero)"},
      {"10s", "", "10"},
      {"30m", "", "1800"},
      {" 1h30m ", "08:00-20:00", "5400"},
      {"5x", "", R"(error: [assistant.heartbeat] every: duration "5x": unknown unit 'x' (use s, m, h or d))"},
      {"30m", "0900", R"(error: [assistant.heartbeat] active_hours "0900" is not HH:MM-HH:MM)"},
      {"off", "0900", "none"},
  };
  for (const auto& r : rows) {
    sch::HeartbeatConfig config{r.every, r.active_hours, std::nullopt};
    auto built = config.build();
    // Two layers are unpacked in order: a failed build gives its error, a successful but empty one
    // means switched off, and only then is there a heartbeat to ask for its interval.
    std::string got = !built ? "error: " + built.error() : !*built ? "none" : std::to_string((*built)->every_secs());
    EXPECT_EQ(got, r.result) << "every " << r.every << ", active_hours " << r.active_hours;
  }
  // Untouched settings give a running heartbeat, not a disabled one: every 30 minutes, at any
  // hour, with the built-in prompt.
  sch::HeartbeatConfig defaults;
  auto built = defaults.build();
  ASSERT_TRUE(built.has_value() && built->has_value());
  EXPECT_EQ((*built)->every_secs(), 1800u);
  EXPECT_FALSE((*built)->window().has_value());
  EXPECT_EQ((*built)->prompt(), sch::kHeartbeatPrompt);
}
