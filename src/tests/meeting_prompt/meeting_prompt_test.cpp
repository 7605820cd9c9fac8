// The meeting prompt without windows: where it would stand on a monitor, and its three
// commands as a page drives them, through `korvelithctl shell --events`.

#include "korvelith_lib/meeting_prompt/meeting_prompt.hpp"

#include <gtest/gtest.h>

#include "korvelith_testing/ctl_session.hpp"
#include "korvelith_testing/testing.hpp"

namespace {

namespace mp = korvelith_lib::meeting_prompt;
using korvelith_native::MonitorArea;
using korvelith_testing::CtlSession;
using Json = nlohmann::json;

// The x offset is 366 points and the y offset 4, each times the monitor's scale. On the secondary
// monitor x is 1728 + 3024 - 732 = 4020 and y is 25 + 8 = 33; on the primary, 1920 - 366 = 1554
// and 27 + 4 = 31.
TEST(MeetingPromptPlacement, SixPointsFromTheRightAndFourBelowTheTopOfTheWorkArea) {
  const MonitorArea secondary{1728, 25, 3024, 1940, 2.0};
  const MonitorArea primary{0, 27, 1920, 1053, 1.0};
  // The offset is rounded before it is subtracted: 457.5 becomes 458 and 1010 - 458 = 552.
  // Rounding the difference, 552.5, would give 553.
  const MonitorArea odd{10, 0, 1000, 700, 1.25};
  struct Case {
    const char* name;
    std::optional<MonitorArea> pointer, fallback;
    std::optional<std::pair<int, int>> at;
  };
  // The first case gives both monitors, to show that the pointer's wins over the fallback. With
  // neither there is no position at all.
  for (const Case& c : {
           Case{"the pointer's monitor, scale 2", secondary, primary, std::pair{4020, 33}},
           Case{"no pointer monitor: the primary", std::nullopt, primary, std::pair{1554, 31}},
           // 366 x 1.25 = 457.5 and 4 x 1.25 = 5: halves away from zero.
           Case{"a fractional scale", odd, std::nullopt, std::pair{552, 5}},
           Case{"no monitor at all", std::nullopt, std::nullopt, std::nullopt},
       }) {
    EXPECT_EQ(mp::placement(c.pointer, c.fallback), c.at) << c.name;
  }
}

const Json kNull = {{"ok", nullptr}};

TEST(MeetingPromptCommands, ShowKeepsTheViewUntilHideAndBadViewsChangeNothing) {
  korvelith_testing::TempDir home;
  // Made before the session, so that korvelithctl starts with its stderr already going to the
  // file.
  korvelith_testing::StderrToFile err;
  CtlSession ctl(CtlSession::home_env(home.path()));

  // A hide with nothing shown is fine.
  EXPECT_EQ(ctl.ok("meeting_prompt_hide"), nullptr);
  EXPECT_EQ(ctl.ok("meeting_prompt_current"), nullptr);

  // Out of order, with an unknown key and without the optional ones: the stored view must drop the
  // first kind and give null for the second.
  const Json view = {{"title", "Weekly sync"}, {"key", "cal:42"}, {"head", "Calendar"}, {"starting", false},
                     {"unknown", 1}};
  EXPECT_EQ(ctl.ok("meeting_prompt_show", {{"view", view}}), nullptr);
  ctl.send("meeting_prompt_current");
  EXPECT_EQ(ctl.reply(), Json({{"ok",
                                {{"key", "cal:42"},
                                 {"head", "Calendar"},
                                 {"title", "Weekly sync"},
                                 {"neverLabel", nullptr},
                                 {"starting", false},
                                 {"error", nullptr},
                                 {"timeoutMs", nullptr}}}}));
  // Json objects compare equal whatever their key order, so the order is checked on the raw text
  // of the reply.
  EXPECT_EQ(ctl.last_text(),
            R"({"ok":{"key":"cal:42","head":"Calendar","title":"Weekly sync","neverLabel":null,"starting":false,)"
            R"("error":null,"timeoutMs":null}})")
      << "keys in the page's order";
  // Without a window the show still succeeds and keeps the view; only this log line tells. It is
  // polled because it may come after the reply.
  EXPECT_TRUE(korvelith_testing::eventually(
      [&] { return err.text().find("[meeting-prompt] show: window unavailable\n") != std::string::npos; }))
      << err.text();

  struct Bad {
    Json view;
    std::string reason;
  };
  Json full = view;
  full["timeoutMs"] = 4294967295u;
  // The numbers sit just outside u32 on both sides (-1 and 4294967296, one above the largest) and
  // between two integers (1.5). The last view leaves out a required field.
  for (const Bad& b : {
           Bad{{{"key", "k"}, {"head", "h"}, {"title", "t"}, {"starting", true}, {"timeoutMs", -1}},
               "invalid value: integer `-1`, expected u32"},
           Bad{{{"key", "k"}, {"head", "h"}, {"title", "t"}, {"starting", true}, {"timeoutMs", 1.5}},
               "invalid type: floating point `1.5`, expected u32"},
           Bad{{{"key", "k"}, {"head", "h"}, {"title", "t"}, {"starting", true}, {"timeoutMs", 4294967296}},
               "invalid value: integer `4294967296`, expected u32"},
           Bad{{{"key", "k"}, {"head", "h"}, {"title", "t"}}, "missing field `starting`"},
       }) {
    EXPECT_EQ(ctl.err("meeting_prompt_show", {{"view", b.view}}),
              "invalid args `view` for command `meeting_prompt_show`: " + b.reason)
        << b.view;
    // The refused views have the key "k", so "cal:42" shows that the earlier view is still the
    // current one.
    EXPECT_EQ(ctl.ok("meeting_prompt_current")["key"], "cal:42") << b.view;
  }
  // The largest countdown is taken.
  EXPECT_EQ(ctl.ok("meeting_prompt_show", {{"view", full}}), nullptr);
  EXPECT_EQ(ctl.ok("meeting_prompt_current")["timeoutMs"], 4294967295u);

  EXPECT_EQ(ctl.ok("meeting_prompt_hide"), nullptr);
  EXPECT_EQ(ctl.ok("meeting_prompt_current"), nullptr);
  EXPECT_EQ(ctl.end(), 0);
}

}  // namespace
