// The read-only tools that the owner's surfaces run outside any run: the desktop's Google
// tools and a device's workspace tools, through the agent API on an agent opened on a
// temporary state folder, with stand-in tools under the Google tools' names.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvelith_agent/api/accounts.hpp"
#include "korvelith_agent_testing/run_fixture.hpp"

namespace {

using namespace run_fixture;
namespace api = korvelith_agent::api;
namespace ws = korvelith_agent::workspace_scope;

// The note comes on top of the cut text and is not counted in the budget: with a budget of 0 the
// content is the note alone.
const std::string kNote = "\n\n(Note: result exceeded the run's context budget and was truncated.)";

// A reader that is never available, as the mail search is while the mail index is off.
struct UnavailableTool : FakeTool {
  using FakeTool::FakeTool;
  bool available(const tools::ToolContext&) const override { return false; }
};

struct Surfaces : ::testing::Test {
  void SetUp() override {
    w.registry = std::make_shared<tools::ToolRegistry>(builtin_except({"list_email_labels", "list_emails", "search_emails", "read_email_thread",
                                                                 "list_calendar_events", "send_email"}));
    for (const auto& t : {list_emails, calendar, send, search, labels}) EXPECT_TRUE(w.registry->add(t));
    w.open(no_heartbeat());
    // The accounts can be set only once the agent exists. It gets the roster's shared accounts, so
    // an account added during a test counts from then on.
    w.agent->accounts().set_google(roster.accounts);
  }
  // Runs the call to its end on this thread. Leaving out `budget` gives the default one, leaving
  // out `accounts` applies no filter, and `local` says whether the computer's own calendars may be
  // read.
  api::Result google(std::string name, Json args = Json::object(), std::optional<uint64_t> budget = std::nullopt,
                     std::optional<std::vector<std::string>> accounts = std::nullopt, bool local = false) {
    return korvelith_core::rt::block_on(
        api::google_tool(w.agent, std::move(name), std::move(args), budget, std::move(accounts), local));
  }
  void share(const std::string& email) {
    ASSERT_TRUE(roster->add(email, korvelith_core::SecretString("rt"), {}, w.host->now()));
  }

  World w;
  GoogleRoster roster;
  std::shared_ptr<FakeTool> list_emails = std::make_shared<FakeTool>("list_emails", tools::ToolClass::ReadOnly);
  std::shared_ptr<FakeTool> calendar = std::make_shared<FakeTool>("list_calendar_events", tools::ToolClass::ReadOnly);
  std::shared_ptr<FakeTool> send = std::make_shared<FakeTool>("send_email", tools::ToolClass::Acts);
  std::shared_ptr<FakeTool> search = std::make_shared<UnavailableTool>("search_emails", tools::ToolClass::ReadOnly);
  // Registered as an acting tool under a reader's name, so that the check of a tool's class can be
  // tested apart from the check of its name.
  std::shared_ptr<FakeTool> labels = std::make_shared<FakeTool>("list_email_labels", tools::ToolClass::Acts);
};

TEST_F(Surfaces, TheGoogleToolRefusesWhatThisSurfaceMayNotRunBeforeAnyLookup) {
  // The rows meet three checks in turn. send_email is registered but its name is not allowed, and
  // names are case-sensitive; read_email_thread passes the name check and fails the lookup;
  // list_email_labels passes both and fails on its class.
  struct Row {
    std::string name;
    std::string message;
  };
  for (const auto& [name, message] : std::vector<Row>{
           {"send_email", "send_email is not a tool this surface may run"},
           {"read_file", "read_file is not a tool this surface may run"},
           {"List_emails", "List_emails is not a tool this surface may run"},
           {"read_email_thread", "unknown tool: read_email_thread"},
           {"list_email_labels", "list_email_labels is not read-only"},
       }) {
    auto r = google(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), api::ApiError(api::codes::bad_tool, message));
  }
  EXPECT_EQ(send->calls + labels->calls, 0);
}

TEST_F(Surfaces, WithNothingToServeTheCallTheToolIsNotRun) {
  // Having no account is an answer with "is_error" set, not an API error, so the result holds a
  // value that can be read directly.
  const std::string no_account =
      "Error: no Google account is shared with the assistant \u2014 the owner shares one under Settings \u2192 Context";
  EXPECT_EQ(*google("list_emails"), (Json{{"content", no_account}, {"is_error", true}}));
  share("ann@example.com");
  // A filter that names only other addresses leaves no account.
  EXPECT_EQ(*google("list_emails", Json::object(), std::nullopt, std::vector<std::string>{"bob@example.com"}),
            (Json{{"content", no_account}, {"is_error", true}}));
  EXPECT_EQ(list_emails->calls, 0);
  EXPECT_EQ(*google("list_emails", Json::object(), std::nullopt, std::vector<std::string>{"ANN@example.com"}),
            (Json{{"content", "ok"}, {"is_error", false}}));
  EXPECT_EQ(list_emails->calls, 1);

  // The mail search while the index is off is an answer, not an error.
  EXPECT_EQ(*google("search_emails"),
            (Json{{"content",
                   "The mail index is off (Settings \u2192 Assistant), so there is nothing to search. Use list_emails "
                   "with a Gmail query instead."},
                  {"is_error", false}}));
  EXPECT_EQ(search->calls, 0);
}

TEST_F(Surfaces, TheCalendarToolReadsTheComputersCalendarOnlyWhenAskedTo) {
  const std::string none =
      "Error: no calendar to read: share a Google account, or add Calendars on this computer, under Settings "
      "\u2192 Context";
  const std::string off =
      "Error: This computer's calendars (the iCalendar files in the calendar folders you named) were not read "
      "\u2014 they aren't turned on here. To include them, add Calendars on this computer under Settings \u2192 "
      "Context and switch it on for the assistant (or add it to this workspace).";
  // Asking for the local calendar does not help while the host has none, so there is no source at
  // all.
  EXPECT_EQ((*google("list_calendar_events", Json::object(), std::nullopt, std::nullopt, true))["content"], none);
  // Now the host has a calendar and the flag decides. No Google account is shared in this test, so
  // the last call shows that the local calendar alone is enough.
  w.host->calendar = std::make_shared<EmptyLocalCalendar>();
  EXPECT_EQ((*google("list_calendar_events"))["content"], off);
  EXPECT_EQ(calendar->calls, 0);
  EXPECT_EQ(*google("list_calendar_events", Json::object(), std::nullopt, std::nullopt, true),
            (Json{{"content", "ok"}, {"is_error", false}}));
  EXPECT_EQ(calendar->calls, 1);
}

TEST_F(Surfaces, ResultsAreCutToABudgetOfAtMost12000Tokens) {
  share("ann@example.com");
  struct Row {
    std::string reply;
    std::optional<uint64_t> budget;
    std::string content;
  };
  // One character over the cap: 12,000 tokens at 4 characters each are 48,000. A reply of exactly
  // that length passes whole and without the note, and an empty reply gets no note even with a
  // budget of 0, since nothing was cut.
  const std::string big(48'001, 'x');
  for (const auto& [reply, budget, content] : std::vector<Row>{
           {big, 50'000, big.substr(0, 48'000) + kNote},
           {big, std::nullopt, big.substr(0, 48'000) + kNote},
           {big.substr(0, 48'000), std::nullopt, big.substr(0, 48'000)},
           {"some mail", 0, kNote},
           {"", 0, ""},
       }) {
    list_emails->reply = reply;
    EXPECT_EQ((*google("list_emails", Json::object(), budget))["content"], content) << reply.size();
  }
  // The tool itself was also given the capped figure: the first row asked for 50,000.
  EXPECT_EQ(list_emails->budgets.front(), 12'000u);
  // The registry's own checks still apply.
  EXPECT_EQ(*google("list_emails", Json::array()),
            (Json{{"content", "Error: list_emails: arguments must be a JSON object, got []"}, {"is_error", true}}));
}

TEST_F(Surfaces, TheWorkspaceToolChecksTheWorkspaceFirstThenTheName) {
  auto run = [&](std::string id, std::string name, api::WorkspaceToolCall call = {}) {
    return korvelith_core::rt::block_on(api::workspace_tool(w.agent, std::move(id), std::move(name), std::move(call)));
  };
  // write_file would be refused by name, so not_ready shows that the workspaces are looked at
  // first; the host has not given its list yet.
  EXPECT_EQ(run("w1", "write_file").error().code, "not_ready");
  // With a list present, an id that is not in it becomes a 404, still ahead of the refusal of the
  // name.
  w.host->workspace_list = std::vector<ws::WorkspaceSnapshot>{{"google-only", {{ws::SnapshotContext::Gmail{"ann@example.com"}}}}};
  auto unknown = run("w1", "write_file");
  EXPECT_EQ(unknown.error().code, "workspace_unknown");
  EXPECT_EQ(unknown.error().status, 404);
  for (const std::string name : {"write_file", "bash_exec", "send_email", "Read_file"})
    EXPECT_EQ(run("google-only", name).error(),
              api::ApiError(api::codes::bad_tool, name + " is not a tool this surface may run"));
  EXPECT_EQ(run("google-only", "read_email_thread").error().message, "unknown tool: read_email_thread");
  // read_file is allowed on this surface, though not on the Google one. The workspace holds just a
  // Gmail source, so the call is answered with an error text.
  EXPECT_EQ(*run("google-only", "read_file"),
            (Json{{"content",
                   "Error: read_file has nothing to read in this workspace: it has no such source on this computer, or "
                   "the account isn't shared with the assistant."},
                  {"is_error", true}}));
  // The workspace already names this address, but its mail can be read only once the account is
  // shared.
  share("ann@example.com");
  // A budget of 10 tokens leaves 40 characters, so the 41st is cut and the note added.
  list_emails->reply = std::string(41, 'm');
  EXPECT_EQ(*run("google-only", "list_emails", {Json::object(), 10}),
            (Json{{"content", std::string(40, 'm') + kNote}, {"is_error", false}}));
  // A budget under the cap reaches the tool unchanged.
  EXPECT_EQ(list_emails->budgets.back(), 10u);

  // Behind the surface's own check, the workspace and the Google runners judge the class of
  // the tool they run themselves: an acting tool under a reader's name is never run.
  const auto scope = w.agent->workspace_tools().workspace_scope("google-only");
  // The scope is needed to call the runner directly below, past the name check of workspace_tool.
  ASSERT_TRUE(scope);
  const auto& tools = w.agent->workspace_tools();
  EXPECT_EQ(korvelith_core::rt::block_on(tools.run_workspace_tool("list_email_labels", *scope, Json::object(), 100)).text,
            "Error: list_email_labels is not read-only");
  EXPECT_EQ(korvelith_core::rt::block_on(tools.run_read_tool("list_email_labels", Json::object(), 100, std::nullopt,
                                                            false))
                .text,
            "Error: list_email_labels is not read-only");
  // Both runners refused on the class alone, without calling the tool.
  EXPECT_EQ(labels->calls, 0);
}

}  // namespace
