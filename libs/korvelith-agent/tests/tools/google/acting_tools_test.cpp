// The two Google tools that act for the owner: what the model is told of them, which
// runs are offered them, and that a call's own arguments are judged before any account
// or network is used. Their approved runs against the Google stand-in are tested from
// korvelithctl's shell (src/tests/assistant).

#include <gtest/gtest.h>

#include <google_standin/google_standin.hpp>
#include <korvelith_agent/api/approvals.hpp>
#include <korvelith_agent/state/approvals.hpp>
#include <korvelith_agent/tools/google_tools.hpp>
#include <korvelith_agent_testing/local_zone.hpp>
#include <korvelith_agent_testing/run_fixture.hpp>
#include <korvelith_core/runtime.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace gt = korvelith_agent::tools::google_tools;
namespace rt = korvelith_core::rt;
using korvelith_agent::run::Origin;
using korvelith_agent::tools::ToolClass;
using korvelith_agent::tools::ToolContext;
using korvelith_core::SecretString;
using run_fixture::Json;

// Names, descriptions and parameter schemas are compared as exact text, so any change to the
// wording the model reads must be made here too.
TEST(ActingGoogleTools, WhatTheModelIsToldOfThem) {
  const gt::SendEmail send;
  const gt::CreateCalendarEvent create;
  // A braced list needs one element type before the loop can deduce it, so both pointers are cast
  // to the shared Tool base. The tools themselves stay on the stack and outlive the loop.
  for (const korvelith_agent::tools::Tool* tool : {static_cast<const korvelith_agent::tools::Tool*>(&send),
                                                   static_cast<const korvelith_agent::tools::Tool*>(&create)}) {
    EXPECT_EQ(tool->tool_class(), ToolClass::Acts) << tool->spec().name;
    // Acts and sends_out are separate answers: a tool that acts for the owner still reports false
    // here, so neither can be derived from the other.
    EXPECT_FALSE(tool->sends_out());
  }
  const auto mail = send.spec();
  EXPECT_EQ(mail.name, "send_email");
  EXPECT_EQ(mail.description,
            "Send a plain-text email from a shared Gmail account. The owner approves every send; tell them who it goes "
            "to and what it says. Needs an account shared with send permission.");
  // The schema is checked in its serialized form. Object keys come out in alphabetical order,
  // while the `required` array keeps the order it was written in: to, subject, body. The raw
  // string pieces join with nothing between them, so a space at a break belongs to the expected
  // text.
  EXPECT_EQ(mail.parameters.dump(),
            R"({"additionalProperties":false,"properties":{"account_id":{"description":"Email address of the shared )"
            R"(account to send from. Optional for the sole one.","type":"string"},"body":{"description":"Plain text.",)"
            R"("type":"string"},"cc":{"description":"Optional Cc address(es).","type":"string"},"subject":{"type":)"
            R"("string"},"to":{"description":"Recipient address(es), comma-separated.","type":"string"}},"required":)"
            R"(["to","subject","body"],"type":"object"})");
  const auto event = create.spec();
  EXPECT_EQ(event.name, "create_calendar_event");
  EXPECT_EQ(event.description,
            "Add an event to a shared Google Calendar. The owner approves every event; say when and what. Times are "
            "ISO 8601 with offset (e.g. \"2026-10-20T14:00:00+01:00\"), or YYYY-MM-DD with `all_day` true. Needs an "
            "account shared with calendar write permission.");
  // Only title and start are required. The promised default for `end`, one hour or one day after
  // start, is what the span table in the next test works through with numbers.
  EXPECT_EQ(event.parameters.dump(),
            R"({"additionalProperties":false,"properties":{"account_id":{"description":"Email address of the shared )"
            R"(account. Optional for the sole one.","type":"string"},"all_day":{"type":"boolean"},"attendees":)"
            R"({"description":"Email addresses to invite.","items":{"type":"string"},"type":"array"},"calendar_id":)"
            R"({"description":"Calendar display name. Optional: the primary calendar.","type":"string"},)"
            R"("description":{"type":"string"},"end":{"description":"ISO 8601 timestamp, or YYYY-MM-DD (exclusive) )"
            R"(when all_day. Defaults to one hour (or one day) after start.","type":"string"},"location":{"type":)"
            R"("string"},"start":{"description":"ISO 8601 timestamp, or YYYY-MM-DD when all_day.","type":"string"},)"
            R"("title":{"type":"string"}},"required":["title","start"],"type":"object"})");
}

// The arguments alone decide these answers: a context without any roster reaches none.
TEST(ActingGoogleTools, ArgumentsAreJudgedBeforeAnyAccount) {
  // A row that expects no_account shows its arguments were accepted, because the missing account
  // was the first thing left to fail. The other rows must stop earlier, with their own message.
  struct Case {
    std::shared_ptr<const korvelith_agent::tools::Tool> tool;
    Json args;
    std::string want;
  };
  const auto send = std::make_shared<gt::SendEmail>();
  const auto create = std::make_shared<gt::CreateCalendarEvent>();
  const std::string no_account = "Error: " + std::string(gt::kNoAccount);
  // A null body counts as missing, but an empty one is accepted. The day 2026-02-30 does not
  // exist, so it fails as a timestamp, or as a date once all_day is true. The string "yes" does
  // not switch all_day on. In that row the trailing newline is dropped from the message and the
  // stray quote is escaped. "tomorrow" passes when an end is given, since start is read as a time
  // only to work out a missing end. A bare 9999-12-31 passes without one.
  const Case cases[] = {
      {send, Json::object(), "Error: `to`, `subject` and `body` are required"},
      {send, {{"to", "a@b"}, {"subject", "s"}, {"body", nullptr}}, "Error: `to`, `subject` and `body` are required"},
      {send, {{"to", "a@b"}, {"subject", "s"}, {"body", ""}}, no_account},
      {create, {{"title", "t"}}, "Error: `title` and `start` are required"},
      {create, {{"title", "t"}, {"start", "tomorrow"}},
       "Error: start \"tomorrow\" is not an ISO 8601 timestamp with offset"},
      {create, {{"title", "t"}, {"start", "2026-02-30"}}, "Error: start \"2026-02-30\" is not an ISO 8601 timestamp with offset"},
      {create, {{"title", "t"}, {"start", "2026-02-30"}, {"all_day", true}},
       "Error: all-day start \"2026-02-30\" is not YYYY-MM-DD"},
      {create, {{"title", "t"}, {"start", "2026-10-20T14:00:00+01:00\"\n"}, {"all_day", "yes"}},
       "Error: start \"2026-10-20T14:00:00+01:00\\\"\" is not an ISO 8601 timestamp with offset"},
      {create, {{"title", "t"}, {"start", "tomorrow"}, {"end", "later"}}, no_account},
      {create, {{"title", "t"}, {"start", "9999-12-31"}}, no_account},
      // A time past what the clock reads has no hour after it to end at.
      {create, {{"title", "t"}, {"start", "9999-12-31T23:30:00Z"}},
       "Error: start \"9999-12-31T23:30:00Z\" is not an ISO 8601 timestamp with offset"},
  };
  const ToolContext none;
  for (const auto& c : cases) {
    auto got = rt::block_on(c.tool->call(none, c.args));
    EXPECT_TRUE(got.is_error);
    // The whole message is compared, not a part of it, because this text is the answer the tool
    // call gives back.
    EXPECT_EQ(got.text, c.want) << c.args;
  }
  // The spans the API is sent, where only the arguments decide them. This machine's zone
  // is set away from UTC: no end may be worked out in it.
  const run_fixture::LocalZone zone("America/New_York");
  // The expected start is the caller's own text, while a computed end is written in one normal
  // form, so the two can differ in style within a row.
  struct Span {
    Json args;
    bool all_day;
    std::string start, end;
  };
  // No row passes all_day: a bare date alone makes it true. 2028-02-28 ends on the leap day, and
  // 9999-12-31 ends on itself, having no later four-digit date. Timed ends keep the start's
  // offset: 15:00Z gives 16:00+00:00, where New York's zone would give 12:00-04:00. 23:30-04:00
  // rolls into the next date. Lower-case t and z survive in start, but the end is written with T
  // and +00:00 and keeps the half second. A blank end counts as none.
  const Span spans[] = {
      {{{"title", "t"}, {"start", "9999-12-31"}}, true, "9999-12-31", "9999-12-31"},
      {{{"title", "t"}, {"start", "2028-02-28"}}, true, "2028-02-28", "2028-02-29"},
      {{{"title", "t"}, {"start", "2026-03-29T01:30:00+01:00"}}, false, "2026-03-29T01:30:00+01:00",
       "2026-03-29T02:30:00+01:00"},
      {{{"title", "t"}, {"start", "2026-10-20t14:00:00.5z"}}, false, "2026-10-20t14:00:00.5z",
       "2026-10-20T15:00:00.5+00:00"},
      {{{"title", "t"}, {"start", "2026-10-20T14:00:00-00:00"}}, false, "2026-10-20T14:00:00-00:00",
       "2026-10-20T15:00:00+00:00"},
      {{{"title", "t"}, {"start", "2026-10-20"}, {"end", " "}}, true, "2026-10-20", "2026-10-21"},
      {{{"title", "t"}, {"start", "2026-10-20T15:00:00Z"}}, false, "2026-10-20T15:00:00Z", "2026-10-20T16:00:00+00:00"},
      {{{"title", "t"}, {"start", "2026-10-20T23:30:00-04:00"}}, false, "2026-10-20T23:30:00-04:00",
       "2026-10-21T00:30:00-04:00"},
      // Near the last instant the clock reads, the hour on is still written out.
      {{{"title", "t"}, {"start", "2262-04-10T23:30:00+01:00"}}, false, "2262-04-10T23:30:00+01:00",
       "2262-04-11T00:30:00+01:00"},
  };
  for (const auto& s : spans) {
    auto got = gt::event_span(s.args);
    // This must stop the test on failure, because the checks below read through `got`, which holds
    // no span when event_span returns an error.
    ASSERT_TRUE(got) << s.args << ": " << got.error().text;
    EXPECT_EQ(got->all_day, s.all_day) << s.args;
    EXPECT_EQ(got->start, s.start);
    EXPECT_EQ(got->end, s.end);
  }
}

// A heartbeat that may not ask for writes is never offered either tool; an attended run,
// or a heartbeat that may ask, is offered both while some account granted their scopes.
TEST(ActingGoogleTools, AHeartbeatThatMayNotAskForWritesIsNeverOfferedThem) {
  google_standin::GoogleStandin standin;
  korvelith_agent::config::GoogleConfig google;
  google.client_id_setting = "cid";
  // Pointing api_base at standin keeps the tools' Google calls on this machine, so standin has to
  // exist before the config is filled in.
  google.api_base = standin.base();
  struct Case {
    Origin origin;
    bool may_request_writes;
    bool offered;
  };
  // The first row shows that may_request_writes limits heartbeats only: a run from the app is
  // offered both tools with the flag off. The other two rows differ in the flag alone.
  const Case cases[] = {{Origin::app(), false, true},
                        {Origin::heartbeat(), false, false},
                        {Origin::heartbeat(), true, true}};
  for (const auto& c : cases) {
    // Each case gets a fresh world, so the count of exactly one request below cannot include a
    // request from an earlier case.
    run_fixture::World w;
    w.registry =
        std::make_shared<korvelith_agent::tools::ToolRegistry>(korvelith_agent::tools::ToolRegistry::builtin());
    auto cfg = run_fixture::no_heartbeat();
    cfg.may_request_writes = c.may_request_writes;
    w.open(cfg);
    run_fixture::GoogleRoster roster(google);
    // Both scopes are granted in every case, so a tool missing from the offer can only be due to
    // the run's origin and the flag, not to the account.
    ASSERT_TRUE(roster->add("ann@example.com", SecretString("r-ann"),
                            {std::string(gt::kGmailSendScope), std::string(gt::kCalendarEventsScope)},
                            korvelith_agent::clock::LocalTime::now()));
    w.agent->accounts().set_google(roster.accounts);
    // The reply is queued before the run starts. Being plain text with no tool call, it ends the
    // run after a single request to the model.
    w.client->push(run_fixture::text("Nothing to do."));
    w.run("check", c.origin);
    const auto requests = w.client->requests();
    // The size is asserted first because requests[0] is read next.
    ASSERT_EQ(requests.size(), 1u);
    std::vector<std::string> names;
    for (const auto& t : requests[0].tools) names.push_back(t.name);
    // Comparing the search result with c.offered lets one check cover both directions: present
    // when offered, absent when not.
    for (const char* name : {"send_email", "create_calendar_event"})
      EXPECT_EQ(std::find(names.begin(), names.end(), name) != names.end(), c.offered)
          << name << " in a run from " << (c.origin.attended() ? "the app" : "a heartbeat");
  }
}

// A call is held with the stored address of the account its run would choose, whether it
// named none or named one in its own spelling, so the owner approves a sender by name: if that account is gone by the approval, nothing goes
// out from whichever account is shared then. Nor does one held without an account (as
// calls were once held when several accounts were shared): the owner never saw a sender.
TEST(ActingGoogleTools, TheAccountIsChosenWhenTheCallIsHeld) {
  constexpr const char* kAnn = "ann@example.com";
  constexpr const char* kCarl = "carl@example.com";
  // Both accounts have working tokens here although the roster shares one at a time. A call that
  // wrongly moved to Carl could therefore really go out, which gives the empty checks on his
  // account their meaning.
  google_standin::GoogleStandin standin(google_standin::Json{
      {"client_id", "cid"},
      {"client_secret", "cs"},
      {"accounts",
       {{{"email", kAnn}, {"refresh_tokens", {"r-ann"}}}, {{"email", kCarl}, {"refresh_tokens", {"r-carl"}}}}}});
  korvelith_agent::config::GoogleConfig google;
  google.client_id_setting = "cid";
  google.client_secret_setting = SecretString("cs");
  google.api_base = standin.base();
  const std::vector<std::string> scopes = {std::string(gt::kGmailSendScope), std::string(gt::kCalendarEventsScope)};

  run_fixture::World w;
  w.registry = std::make_shared<korvelith_agent::tools::ToolRegistry>(korvelith_agent::tools::ToolRegistry::builtin());
  w.open(run_fixture::no_heartbeat());
  run_fixture::GoogleRoster roster(google);
  const auto now = korvelith_agent::clock::LocalTime::now();
  ASSERT_TRUE(roster->add(kAnn, SecretString("r-ann"), scopes, now));
  w.agent->accounts().set_google(roster.accounts);
  w.client->push(run_fixture::calls(
      {run_fixture::call("c1", "send_email", {{"to", "bob@example.com"}, {"subject", "Hi"}, {"body", "x"}}),
       run_fixture::call("c2", "create_calendar_event", {{"account_id", " me "}, {"title", "Trip"}, {"start", "2026-10-20"}}),
       run_fixture::call("c3", "send_email",
                         {{"account_id", " ANN@Example.com "}, {"to", "bob@example.com"}, {"subject", "Hello"}, {"body", "z"}})}));
  w.client->push(run_fixture::text("asked"));
  w.run("do it");
  auto held = w.agent->approvals().pending();
  ASSERT_EQ(held.size(), 3u);
  // The first call carried no account_id at all, so finding one here shows that the held arguments
  // were filled in, not just copied from the model.
  for (const auto& a : held) EXPECT_EQ(a.args["account_id"], kAnn) << a.tool << " " << a.args;
  EXPECT_TRUE(standin.sent(kAnn).empty());

  // Ann's share is replaced by Carl's before the owner decides.
  ASSERT_TRUE(roster->remove(kAnn));
  ASSERT_TRUE(roster->add(kCarl, SecretString("r-carl"), scopes, now));
  // Approving a call sets the session running again, so a model reply is queued first. The helper
  // then waits for that run to end, so that the next decision does not overlap it. A decision that
  // fails comes back as an object with an `error` key.
  auto decide = [&](const std::string& id) {
    w.client->push(run_fixture::text("noted"));
    auto decided =
        rt::block_on(korvelith_agent::api::decide(w.agent, id, korvelith_agent::approvals::Outcome::Approved, "owner"));
    EXPECT_TRUE(run_fixture::eventually([&] { return !w.main_session->running(); }));
    return decided ? *decided : Json{{"error", decided.error().message}};
  };
  // The approval itself goes through; it is the tool's run that fails. Even the call that named no
  // account reports Ann's address as not shared, because that address was stored when the call was
  // held.
  for (const auto& a : held) {
    const auto decided = decide(a.id);
    EXPECT_EQ(decided["result"], "Error: account_id \"ann@example.com\" is not shared; shared accounts: carl@example.com")
        << a.tool;
    EXPECT_EQ(decided["result_is_error"], true);
  }
  EXPECT_TRUE(standin.sent(kCarl).empty());
  EXPECT_TRUE(standin.inserted_events(kCarl, kCarl).empty());

  // Enqueuing directly skips the step that picks an account, so these arguments have no
  // account_id. Carl is the sole shared account by now, so a tool that chose at approval time
  // would find him and send.
  auto old = w.agent->approvals().enqueue(w.main_session->key().str(), "run-old", "send_email",
                                          Json{{"to", "bob@example.com"}, {"subject", "Old"}, {"body", "y"}},
                                          Origin::app(), now);
  ASSERT_TRUE(old);
  const auto decided = decide(old->id);
  EXPECT_EQ(decided["result"],
            "Error: this call was held without an account to act from, so it did not run; ask for it again");
  EXPECT_EQ(decided["result_is_error"], true);
  EXPECT_TRUE(standin.sent(kCarl).empty());
}

// Arguments that are no object name no account, so they are refused, never held as given.
TEST(ActingGoogleTools, ArgumentsThatAreNoObjectAreNeverHeld) {
  // An address inside an array or given as a bare string is still not read as an account: only an
  // object can carry account_id.
  for (const Json& args : {Json::array({"ann@example.com"}), Json("ann@example.com"), Json(nullptr)}) {
    const auto held = gt::with_chosen_account(ToolContext{}, args);
    // error() may be read only when there is no value, so this check has to stop the test before
    // the next line.
    ASSERT_FALSE(held.has_value()) << args;
    EXPECT_TRUE(held.error().is_error) << args;
  }
}

// A call whose account the run cannot choose (several shared and none named, or the named
// one not shared) is refused with why: it never waits for an approval that would choose
// one later.
TEST(ActingGoogleTools, ACallWhoseAccountCannotBeChosenIsNeverHeld) {
  constexpr const char* kAnn = "ann@example.com";
  constexpr const char* kCarl = "carl@example.com";
  google_standin::GoogleStandin standin(google_standin::Json{
      {"client_id", "cid"},
      {"client_secret", "cs"},
      {"accounts",
       {{{"email", kAnn}, {"refresh_tokens", {"r-ann"}}}, {{"email", kCarl}, {"refresh_tokens", {"r-carl"}}}}}});
  korvelith_agent::config::GoogleConfig google;
  google.client_id_setting = "cid";
  google.client_secret_setting = SecretString("cs");
  google.api_base = standin.base();
  const std::vector<std::string> scopes = {std::string(gt::kGmailSendScope), std::string(gt::kCalendarEventsScope)};

  run_fixture::World w;
  w.registry = std::make_shared<korvelith_agent::tools::ToolRegistry>(korvelith_agent::tools::ToolRegistry::builtin());
  w.open(run_fixture::no_heartbeat());
  run_fixture::GoogleRoster roster(google);
  const auto now = korvelith_agent::clock::LocalTime::now();
  ASSERT_TRUE(roster->add(kAnn, SecretString("r-ann"), scopes, now));
  ASSERT_TRUE(roster->add(kCarl, SecretString("r-carl"), scopes, now));
  w.agent->accounts().set_google(roster.accounts);
  const Json mail = {{"to", "bob@example.com"}, {"subject", "Hi"}, {"body", "x"}};
  const Json event = {{"title", "Trip"}, {"start", "2026-10-20"}};
  // `args` is taken by value, so each use changes its own copy and `mail` and `event` stay without
  // an account for the other rows.
  auto with = [](Json args, const char* key, const char* value) {
    args[key] = value;
    return args;
  };
  const std::string several = "Error: more than one account is shared; pass account_id: ann@example.com, carl@example.com";
  struct Case {
    const char* tool;
    Json args;
    std::string want;
  };
  // The alias " ME " resolves when one account is shared, as in the test above, but with two it is
  // as open as naming none and gets the same answer. An address outside the roster gets a
  // different one, which repeats the address and lists what is shared.
  const Case cases[] = {
      {"send_email", mail, several},
      {"create_calendar_event", with(event, "account_id", " ME "), several},
      {"send_email", with(mail, "account_id", "zed@example.com"),
       "Error: account_id \"zed@example.com\" is not shared; shared accounts: ann@example.com, carl@example.com"},
  };
  std::vector<korvelith_agent::oai::ToolCall> asked;
  // Ids are built from the row index, c0 to c2, so that each answer can be traced back to its case
  // further down.
  for (size_t i = 0; i < std::size(cases); ++i)
    asked.push_back(run_fixture::call("c" + std::to_string(i), cases[i].tool, cases[i].args));
  // All three calls arrive in one model reply, so a refusal of the first must not keep the others
  // from being answered.
  w.client->push(run_fixture::calls(asked));
  w.client->push(run_fixture::text("I need to know which account."));
  w.run("do it");
  EXPECT_TRUE(w.agent->approvals().pending().empty());
  const auto rows = w.rows();
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Answers are found by role and call id, so the check does not depend on where in the
    // conversation the rows were stored.
    const auto answer = std::find_if(rows.begin(), rows.end(), [&](const auto& row) {
      return row.role == korvelith_agent::oai::Role::Tool && row.tool_call_id == "c" + std::to_string(i);
    });
    ASSERT_NE(answer, rows.end()) << i;
    EXPECT_EQ(answer->content, cases[i].want) << cases[i].tool << " " << cases[i].args;
  }
  // Not even a token request was made: the account is judged from the roster alone, before Google
  // is contacted.
  EXPECT_TRUE(standin.requests().empty());
}
