// The one builder of tool contexts: the agent's state, less what the caller leaves out.

#include "korvelith_agent/agent/tool_context.hpp"

#include <gtest/gtest.h>
#include <korvelith_agent_testing/run_fixture.hpp>

#include "korvelith_agent/agent.hpp"

using namespace run_fixture;
using korvelith_agent::agent::LocalCalendar;
using korvelith_agent::agent::tool_context;
using korvelith_search::SearchConfig;

namespace {

// Builds the host and the agent for the tests below. The calendar, search settings and roots are
// in place before open() creates the agent's view of them, and passing false leaves the host
// without a calendar. The search settings have a URL in their second field, which the tests on
// search rely on.
struct Contexts {
  World w;
  explicit Contexts(bool host_calendar = true) {
    if (host_calendar) w.host->calendar = std::make_shared<EmptyLocalCalendar>();
    w.host->search = SearchConfig{{}, "http://127.0.0.1:9/searx", std::nullopt};
    w.roots = {{"/data/notes"}};
    w.open();
  }
};

// Passes a result budget and nothing else, so what comes back is the agent's own state. Comparing
// addresses shows that memory, organizer and jobs are shared with the agent, not rebuilt for the
// context.
TEST(ToolContext, TakesTheAgentsStateLessWhatIsLeftOut) {
  Contexts x;
  const auto& agent = *x.w.agent;
  const auto all = tool_context(agent, {.result_budget = 300});
  ASSERT_EQ(all.roots.size(), 1u);
  EXPECT_EQ(all.roots[0].path, "/data/notes");
  EXPECT_EQ(all.memory, &agent.memory());
  EXPECT_EQ(all.skills_dir, agent.skills_dir());
  // Checked for null before the comparison below, because two null handles would compare equal and
  // prove nothing.
  ASSERT_NE(all.organizer, nullptr);
  EXPECT_EQ(all.organizer, agent.organizer_handle());
  ASSERT_NE(all.jobs, nullptr);
  EXPECT_EQ(all.jobs, agent.jobs());
  EXPECT_EQ(all.search, x.w.host->search);
  EXPECT_TRUE(all.emit);
  EXPECT_EQ(all.result_budget, 300u);
  // No account list was given, so the field stays unset, which differs from an empty list.
  EXPECT_FALSE(all.allowed_accounts);

  const auto bare = tool_context(agent, {.without_organizer = true,
                                         .without_jobs = true,
                                         .without_search = true,
                                         .without_events = true});
  // Memory has no flag among the four set above, so it must survive while the organizer, jobs,
  // search and events go.
  EXPECT_EQ(bare.memory, &agent.memory());
  EXPECT_EQ(bare.organizer, nullptr);
  EXPECT_EQ(bare.jobs, nullptr);
  EXPECT_FALSE(bare.search);
  EXPECT_FALSE(bare.emit);
}

TEST(ToolContext, SearchSettingsOnlyWithAnActiveEngine) {
  Contexts x;
  // The settings object is present but has no URL, and that alone is enough to leave search out of
  // the context.
  x.w.host->search = SearchConfig{{}, std::nullopt, std::nullopt};
  EXPECT_FALSE(tool_context(*x.w.agent, {}).search);
  // Both changes are made after open(), so the context must read the host's settings when it is
  // built.
  x.w.host->search.reset();
  EXPECT_FALSE(tool_context(*x.w.agent, {}).search);
}

TEST(ToolContext, TheComputersCalendarAsAsked) {
  // The test host never lets a run read its calendar on its own.
  struct Case {
    bool host_calendar;
    LocalCalendar asked;
    // read means the context carries the calendar; withheld means the host has one that the
    // context does not carry.
    bool read, withheld;
  };
  // With no host calendar both results are false, even for Withheld, since there is nothing to
  // hold back. With one, exactly one of the two is true: AsHostAllows gives read false and
  // withheld true on this host.
  for (const auto& c : std::vector<Case>{{true, LocalCalendar::AsHostAllows, false, true},
                                         {true, LocalCalendar::Read, true, false},
                                         {true, LocalCalendar::Withheld, false, true},
                                         {false, LocalCalendar::Read, false, false},
                                         {false, LocalCalendar::Withheld, false, false}}) {
    Contexts x(c.host_calendar);
    const auto ctx = tool_context(*x.w.agent, {.local_calendar = c.asked});
    EXPECT_EQ(ctx.local_calendar != nullptr, c.read) << static_cast<int>(c.asked) << c.host_calendar;
    EXPECT_EQ(ctx.local_calendar_withheld, c.withheld) << static_cast<int>(c.asked) << c.host_calendar;
  }
}

TEST(ToolContext, GivenFoldersAccountsAndTimeReplaceTheAgents) {
  Contexts x;
  const auto& agent = *x.w.agent;
  const auto now = clock::LocalTime::now();
  const auto ctx = tool_context(agent, {.now = now,
                                        .roots = std::vector<tools::workspace::Root>{{"/granted"}},
                                        .allowed_accounts = std::vector<std::string>{"ann@example.com"}});
  // A size of one proves replacement: had the given folder been added to the agent's, /data/notes
  // would make it two.
  ASSERT_EQ(ctx.roots.size(), 1u);
  EXPECT_EQ(ctx.roots[0].path, "/granted");
  EXPECT_EQ(ctx.allowed_accounts, std::vector<std::string>{"ann@example.com"});
  EXPECT_EQ(ctx.now.instant, now.instant);
}

}  // namespace
