// Workspace scopes: a workspace's sources as a scope, the context and tools of calls
// inside it, and its listing entry.

#include <gtest/gtest.h>
#include <korvelith_agent_testing/run_fixture.hpp>
#include <korvelith_testing/testing.hpp>

#include "korvelith_agent/calendar/view.hpp"
#include "korvelith_agent/workspace_scope/scope.hpp"

using namespace run_fixture;
using korvelith_testing::ScopedEnv;
namespace ws = korvelith_agent::workspace_scope;
using Ctx = ws::SnapshotContext;

namespace {

// Wraps each source in a context and keeps the order given, which the listing tests depend on when
// they compare whole JSON arrays. The sources are taken by value so that they can be moved in.
ws::WorkspaceSnapshot snapshot(std::string id, std::vector<Ctx::Value> sources) {
  ws::WorkspaceSnapshot s{std::move(id), {}};
  for (auto& v : sources) s.contexts.push_back({std::move(v)});
  return s;
}

// An agent whose mail and calendar tools are fakes, with /granted as the one folder the host has
// granted. The registry is filled before open(), while the Google roster is attached after it,
// because the agent does not exist earlier. The roster starts without accounts; tests add those
// they need.
struct Workspaces {
  World w;
  GoogleRoster roster;
  Workspaces() {
    w.host->granted = {"/granted"};
    // The built-in tools are taken out so that the fakes can go in under the same names.
    // list_email_labels and read_email_thread are not put back, so no test here sees them.
    w.registry = std::make_shared<tools::ToolRegistry>(builtin_except({"list_email_labels", "list_emails", "search_emails", "read_email_thread",
                                                                 "list_calendar_events"}));
    for (const char* name : {"list_emails", "list_calendar_events"})
      EXPECT_TRUE(w.registry->add(std::make_shared<FakeTool>(name, tools::ToolClass::ReadOnly)));
    // Registered as a tool that acts, so that the lists of specs can show it being left out of a
    // workspace.
    EXPECT_TRUE(w.registry->add(std::make_shared<FakeTool>("search_emails", tools::ToolClass::Acts)));
    w.open();
    w.agent->accounts().set_google(roster.accounts);
  }
  // Names of the tools a workspace offers, in the order the agent gives them. The scope is
  // unwrapped without a check, so the id must be in the host's current list.
  std::vector<std::string> specs(std::string_view id) {
    std::vector<std::string> out;
    const auto& tools = w.agent->workspace_tools();
    for (const auto& s : tools.workspace_tool_specs(tools.workspace_scope(id).value())) out.push_back(s.name);
    return out;
  }
};

using HostCalendar = EmptyLocalCalendar;

}  // namespace

// Follows one workspace from the host's snapshot to a scope, to the tools offered, and to the
// context a single call gets.
TEST(WorkspaceScope, ScopesFromTheHostsSnapshots) {
  Workspaces x;
  EXPECT_EQ(x.w.agent->workspace_tools().workspace_scope("w1").error(), ws::ScopeError::NotReady);
  // An empty list is an answer and no list is none: the same id gives NotReady before the host has
  // sent a list, and NotFound once it has sent an empty one.
  x.w.host->workspace_list = std::vector<ws::WorkspaceSnapshot>{};
  EXPECT_EQ(x.w.agent->workspace_tools().workspace_scope("w1").error(), ws::ScopeError::NotFound);

  x.w.host->workspace_list = {
      snapshot("w1", {Ctx::Folder{"/granted/a"}, Ctx::Gmail{"ann@example.com"}, Ctx::Folder{"/elsewhere"},
                      Ctx::Calendar{"cal@example.com"}, Ctx::MacCalendar{}}),
      snapshot("w1", {Ctx::Folder{"/granted/second"}}),
      snapshot("only-ungranted", {Ctx::Folder{"/elsewhere/x"}}),
  };
  auto scope = x.w.agent->workspace_tools().workspace_scope("w1").value();
  ASSERT_EQ(scope.roots.size(), 1u) << "the first of two snapshots with one id wins";
  // Of the two folders in the first snapshot only the one under /granted is kept; /elsewhere is
  // dropped without an error.
  EXPECT_EQ(scope.roots[0].path, "/granted/a");
  EXPECT_EQ(scope.gmail, std::vector<std::string>{"ann@example.com"});
  EXPECT_EQ(scope.calendars, std::vector<std::string>{"cal@example.com"});
  EXPECT_TRUE(scope.mac_calendar);
  EXPECT_EQ(x.w.agent->workspace_tools().workspace_scope("nope").error(), ws::ScopeError::NotFound);

  // A workspace whose one folder is not granted is still found. Its scope simply has no roots, and
  // so it offers no tools.
  auto bare = x.w.agent->workspace_tools().workspace_scope("only-ungranted").value();
  EXPECT_TRUE(bare.roots.empty());
  EXPECT_TRUE(x.specs("only-ungranted").empty());
  // Only folder tools appear although the snapshot names mail and calendar accounts, because the
  // roster holds no accounts and the host has no calendar.
  EXPECT_EQ(x.specs("w1"), (std::vector<std::string>{"list_folder", "read_file", "read_files", "search_files",
                                                     "search_in_files"}));

  // The context of a call: the scope's accounts for the tool, a capped budget, nothing of
  // the agent's own runs.
  auto mail = x.w.agent->workspace_tools().workspace_context("list_emails", scope, 50'000, nullptr);
  EXPECT_EQ(mail.allowed_accounts, std::vector<std::string>{"ann@example.com"});
  // The caller asked for 50,000 and gets the cap of 12,000. The calendar context further down asks
  // for 100, which is under the cap and passes unchanged.
  EXPECT_EQ(mail.result_budget, 12'000u);
  EXPECT_EQ(mail.origin, run::Origin::app());
  EXPECT_TRUE(mail.attended);
  EXPECT_FALSE(mail.jobs || mail.organizer || mail.search || mail.emit);
  EXPECT_EQ(mail.google, x.roster.accounts);
  // A read that changed whether the mail index is saved tells the settings all the same.
  ASSERT_TRUE(mail.mail_changed);
  // Subscribed before the callback runs, so that its event is there to be read.
  auto sub = x.w.agent->subscribe();
  mail.mail_changed();
  std::size_t announced = 0;
  // Drains the queue without waiting and counts one type only, so other events neither fail the
  // test nor hide a second announcement.
  while (auto e = sub.try_recv())
    if (Json::parse(e->to_line())["type"] == "mail_index") ++announced;
  EXPECT_EQ(announced, 1u);
  // The same scope gives a different account list here, since the tool's name decides whether the
  // mail or the calendar addresses apply.
  auto cal = x.w.agent->workspace_tools().workspace_context("list_calendar_events", scope, 100, nullptr);
  EXPECT_EQ(cal.allowed_accounts, std::vector<std::string>{"cal@example.com"});
  EXPECT_EQ(cal.result_budget, 100u);
}

// Checks the listing entry, the tools offered and the computer's calendar against one another
// while the state of the accounts and the host changes.
TEST(WorkspaceScope, AccountsAndTheComputersCalendar) {
  Workspaces x;
  ASSERT_TRUE(x.roster->add("Ann@Example.com", korvelith_core::SecretString("r"), {}, x.w.host->now()));
  ASSERT_TRUE(x.roster->add("cy@example.com", korvelith_core::SecretString("r"), {}, x.w.host->now()));
  // The account stays in the roster but can't be used until it is shared again, which is what
  // turns its usable flags false below.
  x.roster->mark_needs_reshare("cy@example.com");
  x.w.host->workspace_list = {
      snapshot("mail", {Ctx::Gmail{"ann@example.com"}, Ctx::Gmail{"cy@example.com"}, Ctx::Calendar{"CY@example.com"},
                        Ctx::MacCalendar{}}),
      snapshot("mac", {Ctx::MacCalendar{}}),
  };
  // Reads the host's list and builds the entry on each call, so a later use sees the calendar
  // added in between.
  auto entry = [&](size_t i) { return x.w.agent->workspace_tools().workspace_entry(x.w.host->workspace_list->at(i)); };
  EXPECT_EQ(entry(0), Json({{"id", "mail"},
                            {"folders", Json::array()},
                            {"gmail", {{{"email", "ann@example.com"}, {"usable", true}},
                                       {{"email", "cy@example.com"}, {"usable", false}}}},
                            {"calendars", {{{"kind", "google"}, {"email", "CY@example.com"}, {"usable", false}},
                                           {{"kind", "mac"}, {"usable", false}}}}}));
  auto calendar_tool = [&](std::string_view id) {
    const auto& tools = x.w.agent->workspace_tools();
    auto scope = tools.workspace_scope(id).value();
    return tools.workspace_tool_usable("list_calendar_events",
                                       tools.workspace_context("list_calendar_events", scope, 1, nullptr));
  };
  // A mail tool is usable for an address that differs only in letter case; one that
  // would act never is offered.
  EXPECT_EQ(x.specs("mail"), (std::vector<std::string>{"list_emails", "list_calendar_events"}));
  EXPECT_FALSE(calendar_tool("mac"));
  EXPECT_TRUE(x.specs("mac").empty());

  // Set after open(), and the listing, the usability check and the specs all follow at once.
  x.w.host->calendar = std::make_shared<HostCalendar>();
  EXPECT_EQ(entry(1)["calendars"], Json::array({{{"kind", "mac"}, {"usable", true}}}));
  EXPECT_TRUE(calendar_tool("mac"));
  EXPECT_EQ(x.specs("mac"), std::vector<std::string>{"list_calendar_events"});
  auto scope = x.w.agent->workspace_tools().workspace_scope("mac").value();
  // The host still has its calendar, so clearing the flag on this copy of the scope makes the
  // context report it as withheld, not as absent.
  scope.mac_calendar = false;
  auto withheld = x.w.agent->workspace_tools().workspace_context("list_calendar_events", scope, 1, nullptr);
  EXPECT_TRUE(withheld.local_calendar_withheld);
  EXPECT_FALSE(withheld.local_calendar);
}

TEST(WorkspaceScope, FoldersAreShownFromHome) {
  ScopedEnv home("HOME", "/home/ann");
  struct Case {
    const char* path;
    const char* shown;
  } cases[] = {
      {"/home/ann", "~"},
      {"/home/ann/", "~"},
      {"/home/ann/docs/2025", "~/docs/2025"},
      {"/home/anna/docs", "/home/anna/docs"},
      {"/srv/share", "/srv/share"},
  };
  // /home/anna/docs begins with the text /home/ann but lies in another directory, so the match has
  // to end at a path separator. A trailing slash on the home folder itself still gives a bare ~.
  for (const auto& c : cases) EXPECT_EQ(ws::home_relative(c.path), c.shown) << c.path;
  {
    // Without HOME there is nothing to shorten against and the path comes back as it was. The
    // override ends with this block, and the entries below need /home/ann in force again.
    ScopedEnv unset("HOME", std::nullopt);
    EXPECT_EQ(ws::home_relative("/home/ann/docs"), "/home/ann/docs");
  }

  Workspaces x;
  x.w.host->granted = {"/home/ann"};
  x.w.host->workspace_list = {snapshot("w", {Ctx::Folder{"/home/ann/Projects"}, Ctx::Folder{"/home/ann"}})};
  // The name is the last part of the real path, so the home folder is called ann even though its
  // path is shown as ~.
  EXPECT_EQ(x.w.agent->workspace_tools().workspace_entry(x.w.host->workspace_list->at(0))["folders"],
            Json::array({{{"name", "Projects"}, {"path", "~/Projects"}}, {{"name", "ann"}, {"path", "~"}}}));
}
