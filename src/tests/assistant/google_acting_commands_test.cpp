// Sending mail and adding calendar events as the owner meets them: korvelithctl's shell
// on a home of its own, a scripted model that asks for the call, the Google stand-in as
// Gmail and the Calendar API. Nothing reaches Google until the owner approves, and an
// approval runs its call once.

#include <gtest/gtest.h>

#include <google_standin/google_standin.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "korvelith_agent_testing/run_fixture.hpp"
#include "korvelith_testing/command.hpp"
#include "korvelith_testing/ctl_session.hpp"
#include "korvelith_testing/testing.hpp"

namespace {

namespace rf = run_fixture;
using korvelith_testing::CtlSession;
using korvelith_testing::TempDir;
using Json = nlohmann::json;
using google_standin::GoogleStandin;

constexpr const char* kAnn = "ann@example.com";
constexpr const char* kBob = "bob@example.com";
const std::string kScopes = "https://www.googleapis.com/auth/";

// Ann may send and write her calendars; Bob shared his only to be read.
google_standin::Json fixture() {
  // The client id and secret must match the ones env() passes, and the refresh tokens the ones
  // open() stores. Nothing here grants or withholds sending or calendar writing: that comes from
  // the scopes open() shares for each account.
  return {{"client_id", "cid"},
          {"client_secret", "cs"},
          {"accounts",
           {{{"email", kAnn},
             {"refresh_tokens", {"r-ann"}},
             {"calendars",
              {{{"id", kAnn}, {"summary", "Ann"}, {"primary", true}, {"accessRole", "owner"}},
               {{"id", "work-cal"}, {"summary", "Work"}, {"accessRole", "owner"}}}}},
            {{"email", kBob}, {"refresh_tokens", {"r-bob"}}}}}};
}

// A CtlSession is local to each test body, so the shell it talks to is done with before the home
// directory and the two servers below are destroyed.
class GoogleActingCommands : public ::testing::Test {
 protected:
  std::vector<std::string> env() const {
    std::vector<std::string> vars = {"KORVELITH_ASSISTANT_STATE_DIR=" + (home / "state").string(),
                                     "KORVELITH_VAULT_KEY_STORE=file", "KORVELITH_GOOGLE_BASE=" + google.base(),
                                     "GOOGLE_OAUTH_CLIENT_ID=cid", "GOOGLE_OAUTH_CLIENT_SECRET=cs",
                                     "DBUS_SESSION_BUS_ADDRESS=disabled:",
                                     // A zone away from UTC: an end worked out in this machine's
                                     // zone would show in the events sent.
                                     "TZ=America/New_York"};
    for (auto& v : CtlSession::home_env(home.path())) vars.push_back(v);
    return vars;
  }
  // The assistant open on the scripted model, Ann and Bob shared with their scopes.
  void open(CtlSession& s) {
    // One row feeds two steps: the id names the stored token and is then the accountId that is
    // shared, so the two cannot drift apart.
    struct Shared {
      const char *id, *email, *refresh;
      Json scopes;
    };
    // Bob's row has neither gmail.send nor calendar.events. The table's two read-only rows depend
    // on that to get their "was shared without" errors.
    const Shared accounts[] = {
        {"acct-ann", kAnn, "r-ann", {kScopes + "gmail.readonly", kScopes + "gmail.send", kScopes + "calendar.events"}},
        {"acct-bob", kBob, "r-bob", {kScopes + "gmail.readonly", kScopes + "calendar.readonly"}}};
    for (const auto& a : accounts) {
      const Json tokens = {{"access_token", google.issue_access_token(a.email)},
                           {"refresh_token", a.refresh},
                           {"expires_at", std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                                              .count()}};
      s.ok("secrets_set", {{"store", "gmail-tokens"}, {"id", a.id}, {"value", tokens.dump()}});
    }
    // The model's base URL is the scripted server, whose queue has replies only for the runs a
    // test starts. With the heartbeat, mail, orders and follow-ups off, they are not there to ask
    // the model as well and use up a reply.
    s.ok("assistant_configure",
         {{"prefs",
           {{"model", {{"kind", "remote"}, {"provider_id", "scripted"}, {"base_url", server.base_url()}, {"model", "m"}}},
            {"heartbeat_every", "off"},
            {"mail", false},
            {"orders", false},
            {"follow_ups", false}}}});
    // Tokens are stored and the preferences set before this point, and accounts are shared after
    // it. The extra parentheses keep the comma inside the braces from being read as a separator of
    // macro arguments.
    EXPECT_EQ(s.ok("assistant_open"), (Json{{"state", "open"}}));
    for (const auto& a : accounts)
      s.ok("assistant_google_share", {{"accountId", a.id}, {"email", a.email}, {"scopes", a.scopes}});
  }
  static Json event(CtlSession& s, const std::string& type, const std::function<bool(const Json&)>& want) {
    // The type is compared first, so the predicate runs only on events of that type and may index
    // fields that other types lack. Callers treat a null return as no such event having come.
    return s.event("assistant:event", [&](const Json& e) { return e.value("type", "") == type && want(e); });
  }
  // The model asks for one call in a session of its own (a long one would be compacted,
  // which asks the model too); the run ends with it held. Gives the pending approval.
  Json ask(CtlSession& s, const std::string& tool, const Json& args) {
    // A size of exactly one also means that no earlier approval was left undecided, so a test must
    // settle each call before it asks for the next. ASSERT cannot be used in a function that
    // returns a value; on an empty list the caller gets null and has to check for it.
    const auto pending = ask_for(s, tool, args);
    EXPECT_EQ(pending.size(), 1u) << pending;
    return pending.empty() ? Json() : pending[0];
  }
  // The same, giving every pending approval once the run has ended.
  Json ask_for(CtlSession& s, const std::string& tool, const Json& args) {
    // Two replies make one run: the first asks for the tool, the second is plain text that lets
    // the run end while the call is held. The counter makes the call id and the session key new
    // each time, c1 with g1, then c2 with g2. Both replies are pushed once, outside the retry
    // below, as a repeated push would leave spare replies for a later run.
    server.push(rf::calls({rf::call("c" + std::to_string(++asked), tool, args)}));
    server.push(rf::text("I asked the owner."));
    Json sent;
    // A send right after a run's last event can find the run's slot not yet let go.
    korvelith_testing::eventually([&] {
      s.send("assistant_send", Json{{"key", "g" + std::to_string(asked)}, {"content", "please do it"}}.dump());
      sent = s.reply();
      // Searching backwards from position 0 can only match at the start, so this is a prefix test.
      // Only the run_in_progress refusal is tried again; any other reply, an error included, ends
      // the loop.
      return sent.value("err", "").rfind("run_in_progress: ", 0) != 0;
    });
    const std::string run = sent["ok"].value("run_id", "");
    EXPECT_FALSE(run.empty()) << sent;
    // The approvals are read only after this very run has finished, matched by its id, so an end
    // event from another run cannot let the list be read too early.
    EXPECT_FALSE(event(s, "run_finished", [&](const Json& e) { return e.value("run_id", "") == run; }).is_null());
    return s.ok("assistant_approvals")["pending"];
  }
  // The owner approves; the run resumed after it ends before the next call is asked for.
  Json approve(CtlSession& s, const std::string& id) {
    // Approving resumes the work in a new run, which asks the model again, so its closing text has
    // to be in the queue before the approval is sent.
    server.push(rf::text("Done."));
    auto decided = s.ok("assistant_approve", {{"id", id}});
    // The resumed run has an id of its own that the test cannot know beforehand. It is found by
    // its origin, which carries the approval's id, and then that run's end is awaited.
    const std::string resumed = event(s, "run_started", [&](const Json& e) {
                                  return e["origin"].value("kind", "") == "approval_resume" &&
                                         e["origin"].value("id", "") == id;
                                }).value("run_id", "");
    EXPECT_FALSE(event(s, "run_finished", [&](const Json& e) { return e.value("run_id", "") == resumed; }).is_null());
    return decided;
  }

  // Declared first and so destroyed last, after both servers.
  TempDir home;
  GoogleStandin google{fixture()};
  rf::ScriptedServer server;
  // Starts at 0 for every test, since googletest builds a new fixture object for each one.
  int asked = 0;
};

}  // namespace

TEST_F(GoogleActingCommands, AnApprovedEmailIsSentOnceAsWritten) {
  CtlSession s(env());
  open(s);
  // The stray blanks and mixed line ends are the point: the approval must show them untouched,
  // while the message that goes out must have them tidied.
  const Json args = {{"account_id", kAnn},
                     {"to", "  bob@example.com, cy@example.com "},
                     {"cc", "dee@example.com\nerin@example.com"},
                     {"subject", " Lunch on Thursday? "},
                     {"body", "Hi Bob,\nThursday at noon?\r\n\nAnn"}};
  const auto pending = ask(s, "send_email", args);
  ASSERT_FALSE(pending.is_null());
  // Both acting tools were offered; nothing reached Gmail on the model's word.
  std::vector<std::string> offered;
  // The first request the model got is enough to see which tools it was offered.
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& t : requests[0].tools) offered.push_back(t.name);
  for (const char* name : {"send_email", "create_calendar_event"})
    EXPECT_NE(std::find(offered.begin(), offered.end(), name), offered.end()) << name;
  EXPECT_TRUE(google.requests_of("messages.send").empty());
  EXPECT_EQ(pending["tool"], "send_email");
  // The summary keeps the arguments' own blanks, hence three spaces after "email": one is the
  // summary's and two are the recipient's. Trimming shows only in the sent message and the result.
  EXPECT_EQ(pending["summary"], "email   bob@example.com, cy@example.com  \u2014  Lunch on Thursday? ");
  EXPECT_EQ(pending["args"], args) << "the card has every argument";

  const std::string id = pending["id"];
  const auto approved = approve(s, id);
  EXPECT_EQ(approved["outcome"], "approved");
  // An assertion that stops the test, because a failed call gives plain text as its result and the
  // parse on the next line would throw on it.
  ASSERT_EQ(approved["result_is_error"], false) << approved;
  const auto result = Json::parse(approved["result"].get<std::string>());
  // The message id is made at run time, so it is copied from the result and the comparison covers
  // everything else; a later check makes sure it is not empty.
  const Json reported = {{"from", kAnn},
                         {"message_id", result.value("message_id", "")},
                         {"sent", true},
                         {"subject", "Lunch on Thursday?"},
                         {"to", "bob@example.com, cy@example.com"}};
  EXPECT_EQ(approved["result"], reported.dump()) << "one compact line, its keys in order";
  EXPECT_FALSE(result.value("message_id", "").empty());
  const auto sent = google.sent(kAnn);
  ASSERT_EQ(sent.size(), 1u);
  // To and Subject are trimmed, and the line break inside Cc becomes a space, so the second
  // address stays in the same header. In the body a lone \n becomes \r\n while an existing \r\n is
  // kept as it is: "noon?\r\n\nAnn" goes out as "noon?\r\n\r\nAnn".
  EXPECT_EQ(sent[0],
            "From: ann@example.com\r\nTo: bob@example.com, cy@example.com\r\nCc: dee@example.com erin@example.com\r\n"
            "Subject: Lunch on Thursday?\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=\"UTF-8\"\r\n"
            "Content-Transfer-Encoding: 8bit\r\n\r\nHi Bob,\r\nThursday at noon?\r\n\r\nAnn");

  // A second approval finds nothing to run.
  EXPECT_EQ(s.err("assistant_approve", {{"id", id}}),
            "approval_not_pending: no pending approval \"" + id + "\" (already decided, or expired)");
  // The error text alone would not show that nothing ran, so the mailbox is counted again. The
  // refused approval adds no resolved entry either.
  EXPECT_EQ(google.sent(kAnn).size(), 1u);
  EXPECT_EQ(s.ok("assistant_approvals", {{"query", {{"state", "resolved"}}}})["resolved"].size(), 1u);

  // A blank Cc adds no header.
  const auto plain =
      ask(s, "send_email", {{"account_id", kAnn}, {"to", kBob}, {"cc", "  "}, {"subject", "Hi"}, {"body", ""}});
  ASSERT_FALSE(plain.is_null());
  // An empty body is accepted and the message ends at the blank line after its headers. Leaving
  // `body` out is a different case, refused in the table test.
  EXPECT_EQ(approve(s, plain["id"])["result_is_error"], false);
  ASSERT_EQ(google.sent(kAnn).size(), 2u);
  EXPECT_EQ(google.sent(kAnn)[1],
            "From: ann@example.com\r\nTo: bob@example.com\r\nSubject: Hi\r\nMIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=\"UTF-8\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n");
  // The window's direct tool surface runs no acting tool.
  EXPECT_EQ(s.err("assistant_google_tool", {{"name", "send_email"}, {"arguments", {{"to", kBob}}}}),
            "bad_tool: send_email is not a tool this surface may run");
  EXPECT_EQ(s.err("assistant_google_tool", {{"name", "create_calendar_event"}, {"arguments", Json::object()}}),
            "bad_tool: create_calendar_event is not a tool this surface may run");
  // Nor does a device's workspace tool route of the local server.
  s.send("serve_configure", Json{{"enabled", true}, {"lan", false}}.dump());
  Json status;
  // The server reports its state in several events, so this reads on until it has left "starting"
  // and the assistant is available. A null status ends the loop too and then fails the state
  // check. The reply to serve_configure is still unread here and is taken just after.
  do status = s.event("serve:status");
  while (!status.is_null() && (status["state"] == "starting" || status["assistant"] != true));
  ASSERT_EQ(status["state"], "on") << status;
  (void)s.reply();
  EXPECT_EQ(s.ok("assistant_set_workspaces",
                 {{"workspaces", {{{"id", "w-ann"}, {"contexts", {{{"kind", "gmail"}, {"email", kAnn}}}}}}}}),
            nullptr);
  // The two approved sends above did reach Google, so the record is emptied for the final check to
  // speak only of the calls below.
  google.clear_requests();
  const std::string base = "http://127.0.0.1:" + std::to_string(status.value("port", 0));
  // The workspace holds Ann's Gmail account and the arguments name her, so the refusal is about
  // the tool and not about an account outside the workspace.
  for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
           {"send_email", {{"account_id", kAnn}, {"to", kBob}, {"subject", "Hi"}, {"body", "x"}}},
           {"create_calendar_event", {{"account_id", kAnn}, {"title", "Trip"}, {"start", "2026-10-20"}}}}) {
    // curl is told to print the status code on a line of its own after the body, as in {...}\n400.
    // Splitting at the last line break separates the two even if the body has breaks itself.
    auto run = korvelith_testing::run_program(
        "curl", {"-s", "-X", "POST", "-H", "Authorization: Bearer " + status.value("api_key", ""), "-H",
                 "Content-Type: application/json", "--data-binary", Json{{"arguments", args}}.dump(), "-w",
                 "\n%{http_code}", base + "/assistant/workspaces/w-ann/tools/" + name});
    const auto nl = run.out.rfind('\n');
    ASSERT_NE(nl, std::string::npos) << run.out;
    EXPECT_EQ(run.out.substr(nl + 1), "400") << name << ": " << run.out;
    const auto body = Json::parse(run.out.substr(0, nl), nullptr, false);
    EXPECT_EQ(body["error"]["code"], "bad_tool") << run.out;
    EXPECT_EQ(body["error"]["message"], name + " is not a tool this surface may run");
  }
  // No request of any kind was made, not even a read, so the refusal comes before Google is
  // involved.
  EXPECT_TRUE(google.requests().empty());
  EXPECT_EQ(google.sent(kAnn).size(), 2u);
  EXPECT_EQ(s.end(), 0);
}

// The window mirrors Ann's mailbox: the message the owner let the assistant send is in
// the mirror at once, not only at the next scheduled sync.
TEST_F(GoogleActingCommands, AnApprovedSendSyncsTheSendersMirror) {
  CtlSession s(env());
  open(s);
  // The first download is started by hand and must finish before the send, so that the mirror's
  // starting point is known.
  EXPECT_EQ(s.ok("gmail_sync", {{"accountId", "acct-ann"}, {"email", kAnn}})["downloading"], true);
  auto downloaded = s.event("gmail:sync-progress", [](const Json& p) {
    return p["backfill_complete"] == true && p["downloading"] == false;
  });
  // The default of -1 makes a missing count fail instead of passing as zero. Starting from an
  // empty mirror means the later wait for one held message can be met only by the mail just sent.
  ASSERT_EQ(downloaded.value("held", -1), 0) << downloaded;
  const auto pending = ask(s, "send_email", {{"account_id", kAnn}, {"to", kBob}, {"subject", "Hi"}, {"body", "x"}});
  ASSERT_FALSE(pending.is_null());
  ASSERT_EQ(approve(s, pending["id"])["result_is_error"], false);
  // The test asks for no sync after the approval, so this progress event has to follow from the
  // send.
  auto synced = s.event("gmail:sync-progress", [](const Json& p) { return p.value("held", 0) == 1; });
  ASSERT_FALSE(synced.is_null());
  EXPECT_EQ(synced["account_id"], "acct-ann");
  // The mirror's index lies under .config in the test's home, not under the assistant's state
  // directory. Its single entry is taken by position, whatever its key is.
  const auto index = Json::parse(korvelith_testing::read_file(home / ".config/korvelith/integrations/gmail/acct-ann/index.json"));
  ASSERT_EQ(index.size(), 1u) << index;
  EXPECT_EQ(index.begin().value()["label_ids"], Json::array({"SENT"}));
  EXPECT_EQ(s.end(), 0);
}

// Each held call approved in turn: what reaches the Calendar API, or the text the
// approval's result gives and the stand-in untouched.
TEST_F(GoogleActingCommands, ApprovedEventsAndFailedCallsOverTables) {
  using Body = google_standin::Json;
  // Rows fill these in order and may stop early, so the defaults describe the common case: an
  // event on Ann's own calendar whose result has a link.
  struct Case {
    const char* name;
    std::string tool;
    Json args;
    std::string error;  // empty: a success
    std::string calendar = kAnn;  // where the event lands
    // Rows that expect an error leave this null, and it is then not compared.
    Body body = nullptr;          // the event as sent
    std::function<void(GoogleStandin&)> before = {};
    Json link = "https://calendar.example/event?eid=";  // the prefix, or null
  };
  auto timed = [](std::string start, std::string end) {
    return Body{{"summary", "Review"}, {"start", {{"dateTime", start}}}, {"end", {{"dateTime", end}}}};
  };
  // Google's end date for an all-day event is exclusive, so a one-day trip on the 20th ends on the
  // 21st. The rows give no end, which makes this the end worked out by the tool.
  const Body day = {{"summary", "Trip"}, {"start", {{"date", "2026-10-20"}}}, {"end", {{"date", "2026-10-21"}}}};
  const std::string google_500 = google_standin::google_error(500, "Backend Error", "backendError", "INTERNAL");
  // The returned function runs long after this call has ended, so it captures its route, status
  // and body by copy; references would dangle.
  auto fault = [](std::string route, int status, std::string body) {
    return [=](GoogleStandin& g) {
      google_standin::Fault f;
      f.route = route;
      f.status = status;
      f.body = body;
      g.add_fault(std::move(f));
    };
  };
  // Without an end, a timed event lasts one hour in the start's own offset: 23:30:00.250-05:00
  // ends at 00:30:00.250-05:00 the next day, and a start at Z gets an end written +00:00. That sum
  // needs a start with an offset, so "2026-10-20 14:00" alone is refused, yet the same text with
  // an end given is trimmed and sent as it stands.
  const Case cases[] = {
      {"a date alone", "create_calendar_event", {{"title", "Trip"}, {"start", "2026-10-20"}}, "", kAnn, day},
      {"a date with all_day false", "create_calendar_event", {{"title", " Trip "}, {"start", " 2026-10-20 "}, {"all_day", false}},
       "", kAnn, day},
      {"an hour at +01:00", "create_calendar_event", {{"title", "Review"}, {"start", "2026-10-20T14:00:00+01:00"}}, "",
       kAnn, timed("2026-10-20T14:00:00+01:00", "2026-10-20T15:00:00+01:00")},
      {"an hour at Z", "create_calendar_event", {{"title", "Review"}, {"start", "2026-10-20T14:00:00Z"}}, "", kAnn,
       timed("2026-10-20T14:00:00Z", "2026-10-20T15:00:00+00:00")},
      {"an hour over midnight, with a fraction", "create_calendar_event",
       {{"title", "Review"}, {"start", "2026-10-20T23:30:00.250-05:00"}}, "", kAnn,
       timed("2026-10-20T23:30:00.250-05:00", "2026-10-21T00:30:00.250-05:00")},
      {"no T and no offset", "create_calendar_event", {{"title", "Review"}, {"start", "2026-10-20 14:00"}},
       "Error: start \"2026-10-20 14:00\" is not an ISO 8601 timestamp with offset"},
      {"no T and no offset, with an end", "create_calendar_event",
       {{"title", "Review"}, {"start", "2026-10-20 14:00"}, {"end", " 2026-10-20 15:00 "}}, "", kAnn,
       timed("2026-10-20 14:00", "2026-10-20 15:00")},
      {"all_day with a time", "create_calendar_event",
       {{"title", "Trip"}, {"start", "2026-10-20T14:00:00+01:00"}, {"all_day", true}},
       "Error: all-day start \"2026-10-20T14:00:00+01:00\" is not YYYY-MM-DD"},
      {"a calendar by its name", "create_calendar_event",
       {{"title", "Trip"}, {"start", "2026-10-20"}, {"calendar_id", "work"}}, "", "work-cal", day},
      {"a calendar by its name with blanks", "create_calendar_event",
       {{"title", "Trip"}, {"start", "2026-10-20"}, {"calendar_id", " WORK "}}, "", "work-cal", day},
      {"an unknown calendar", "create_calendar_event",
       {{"title", "Trip"}, {"start", "2026-10-20"}, {"calendar_id", " Holidays"}}, "Error: calendar \" Holidays\" not found"},
      {"primary named", "create_calendar_event", {{"title", "Trip"}, {"start", "2026-10-20"}, {"calendar_id", "primary"}},
       "Error: calendar \"primary\" not found"},
      {"attendees, notes and a place", "create_calendar_event",
       {{"title", "Review"},
        {"start", "2026-10-20T14:00:00Z"},
        {"end", "2026-10-20T14:30:00Z"},
        {"attendees", {1, "", "dee@example.com"}},
        {"description", " Bring the plan\n"},
        {"location", ""}},
       "", kAnn,
       {{"summary", "Review"},
        {"start", {{"dateTime", "2026-10-20T14:00:00Z"}}},
        {"end", {{"dateTime", "2026-10-20T14:30:00Z"}}},
        {"attendees", {{{"email", ""}}, {{"email", "dee@example.com"}}}},
        {"description", " Bring the plan\n"},
        {"location", ""}}},
      {"a reply without a link", "create_calendar_event", {{"title", "Trip"}, {"start", "2026-10-21"}}, "", kAnn,
       {{"summary", "Trip"}, {"start", {{"date", "2026-10-21"}}}, {"end", {{"date", "2026-10-22"}}}},
       [](GoogleStandin& g) { g.set_insert_links(false); }, nullptr},
      // The failures: nothing is sent.
      {"an event from a read-only account", "create_calendar_event",
       {{"title", "Trip"}, {"start", "2026-10-20"}, {"account_id", kBob}},
       "Error: bob@example.com was shared without calendar write permission; share it again from the app"},
      {"mail from a read-only account", "send_email",
       {{"to", kAnn}, {"subject", "Hi"}, {"body", "x"}, {"account_id", "Bob@Example.com"}},
       "Error: bob@example.com was shared without send permission; share it again from the app with send access"},
      {"no title", "create_calendar_event", {{"title", " "}, {"start", "2026-10-20"}},
       "Error: `title` and `start` are required"},
      {"no start", "create_calendar_event", {{"title", "Trip"}, {"start", 20261020}},
       "Error: `title` and `start` are required"},
      {"no body", "send_email", {{"to", kBob}, {"subject", "Hi"}}, "Error: `to`, `subject` and `body` are required"},
      {"a blank subject", "send_email", {{"to", kBob}, {"subject", "\t"}, {"body", "x"}},
       "Error: `to`, `subject` and `body` are required"},
      {"a sent reply without an id", "send_email", {{"to", kBob}, {"subject", "Hi"}, {"body", "x"}, {"account_id", kAnn}},
       "Error: send_email failed: send: error decoding response body for url (" + google.gmail_base() +
           "/messages/send): missing field `id` at line 1 column 2",
       kAnn, nullptr,
       fault("messages.send", 200, "{}")},
      {"a send the server fails", "send_email", {{"to", kBob}, {"subject", "Hi"}, {"body", "y"}, {"account_id", kAnn}},
       "Error: send_email failed: send: HTTP 500 Internal Server Error " + google_500, kAnn, nullptr,
       fault("messages.send", 500, google_500)},
      {"a created event without an id", "create_calendar_event",
       {{"title", "Trip"}, {"start", "2026-10-20"}, {"account_id", kAnn}},
       "Error: create_calendar_event failed: create event: no id in response", kAnn, nullptr,
       fault("events.insert", 200, "{\"summary\": \"Trip\"}")},
      {"an event the server fails", "create_calendar_event",
       {{"title", "Trip"}, {"start", "2026-10-23"}, {"account_id", kAnn}},
       "Error: create_calendar_event failed: create event: HTTP 500 Internal Server Error " + google_500, kAnn, nullptr,
       fault("events.insert", 500, google_500)},
  };
  CtlSession s(env());
  open(s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    google.clear_requests();
    google.clear_faults();
    google.set_insert_links(true);
    // Runs after the resets above; the other way round, clear_faults would remove the fault this
    // row has just set.
    if (c.before) c.before(google);
    // Counts taken before the call let each row check only its own effect, whatever the rows
    // before it left behind.
    const auto held_sends = google.sent(kAnn).size();
    const auto held_events = google.inserted_events(kAnn, c.calendar).size();
    // Two accounts are shared: a call names Ann's unless it names another.
    Json args = c.args;
    if (!args.contains("account_id")) args["account_id"] = kAnn;
    const auto pending = ask(s, c.tool, args);
    // ask() has already recorded the failure, so only this row is given up and the rest still run.
    if (pending.is_null()) continue;
    // This holds for the faulty rows too: a call without a title, or with an unknown calendar, is
    // still put to the owner, and its error appears only once it is approved.
    EXPECT_TRUE(google.requests().empty()) << "nothing before the approval";
    const auto decided = approve(s, pending["id"]);
    // The outcome tells what the owner decided, not how the call went, so it is "approved" even in
    // rows where the call then fails.
    ASSERT_EQ(decided["outcome"], "approved") << decided;
    if (!c.error.empty()) {
      EXPECT_EQ(decided["result"], c.error);
      EXPECT_EQ(decided["result_is_error"], true);
      EXPECT_EQ(google.sent(kAnn).size(), held_sends);
      EXPECT_EQ(google.sent(kBob).size(), 0u);
      EXPECT_EQ(google.inserted_events(kBob, kBob).size(), 0u);
      EXPECT_EQ(google.inserted_events(kAnn, c.calendar).size(), held_events);
      continue;
    }
    ASSERT_EQ(decided["result_is_error"], false) << decided;
    const auto inserted = google.inserted_events(kAnn, c.calendar);
    ASSERT_EQ(inserted.size(), held_events + 1);
    // Both sides pass through text into the same Json type, where the order of keys does not
    // count. In the attendees row the number 1 is dropped while the empty string is kept as an
    // empty address, and an empty location is sent, not left out.
    EXPECT_EQ(Json::parse(inserted.back().dump()), Json::parse(c.body.dump()));
    const auto result = Json::parse(decided["result"].get<std::string>());
    EXPECT_EQ(result["calendar_id"], c.calendar == kAnn ? "primary" : c.calendar) << result;
    EXPECT_EQ(result["created"], true);
    EXPECT_TRUE(result["event_id"].is_string());
    if (c.link.is_null())
      EXPECT_TRUE(result["link"].is_null()) << result;
    else
      EXPECT_EQ(result["link"].get<std::string>().rfind(c.link.get<std::string>(), 0), 0u) << result;
  }

  // Two accounts shared and none named: the model is told why, and nothing waits for the
  // owner to approve a call without its sender.
  google.clear_requests();
  // The account " me " counts as naming none. Unlike the failures in the table, this one is
  // settled before any approval is made, so ask_for() is used here: ask() would insist on one
  // pending call.
  EXPECT_TRUE(ask_for(s, "send_email", {{"to", kBob}, {"subject", "Hi"}, {"body", "x"}, {"account_id", " me "}}).empty());
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  const auto& messages = requests.back().messages;
  // The last request to the model carries the whole exchange, so the search goes from the end to
  // find the newest tool message, the one holding this call's error.
  const auto told = std::find_if(messages.rbegin(), messages.rend(),
                                 [](const auto& m) { return m.role == korvelith_agent::oai::Role::Tool; });
  ASSERT_NE(told, messages.rend());
  EXPECT_EQ(told->content, "Error: more than one account is shared; pass account_id: ann@example.com, bob@example.com");
  EXPECT_TRUE(google.requests().empty());
  EXPECT_EQ(s.end(), 0);
}
