// The assistant's mail reading tools as the window and the local server reach them:
// korvelithctl's shell on a home of its own with two accounts synced from the Google
// stand-in and shared, their mirrors summarised into the mail index by a scripted model
// server of this test process (which then drives a run that searches and reads a thread)
// and embedded by the embeddings stand-in.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "korvelith_agent_testing/run_fixture.hpp"
#include "korvelith_testing/command.hpp"
#include "korvelith_testing/ctl_session.hpp"
#include "korvelith_testing/testing.hpp"

#include <embed_standin/embed_standin.hpp>
#include <google_standin/google_standin.hpp>

namespace {

namespace fs = std::filesystem;
namespace rf = run_fixture;
using korvelith_testing::CtlSession;
using korvelith_testing::TempDir;
using Json = nlohmann::json;
using std::chrono::seconds;

constexpr const char* kAnn = "ann@example.com";
constexpr const char* kBob = "bob@example.com";

// The text doubles as the snippet, and the internal date is the same for every message, so only
// the Date header orders them in time. The sender is always Carol, which leaves the To header as
// the one place where an account's own address appears.
google_standin::Json mail(const std::string& id, const std::string& thread, const std::string& to,
                          const std::string& subject, const std::string& date, const std::string& text) {
  return {{"id", id},
          {"threadId", thread},
          {"labelIds", {"INBOX"}},
          {"internalDate", "1700000000000"},
          {"snippet", text},
          {"headers", {{"From", "carol@example.com"}, {"To", to}, {"Subject", subject}, {"Date", date}}},
          {"text", text}};
}

// Ann: a two-message thread about a Lisbon flight and a garden note; Bob: his payroll.
google_standin::Json standin_fixture() {
  const google_standin::Json labels = {{{"id", "INBOX"}, {"name", "INBOX"}, {"type", "system"}},
                                       {{"id", "Label_9"}, {"name", "Travel Plans"}, {"type", "user"}}};
  // The client id and secret must equal those in the fixture's environment, and the refresh tokens
  // those handed to store_tokens. Ann's three messages form threads tA (two) and tC (one), Bob's
  // single message is tB, and together they make the four summaries awaited later. Bob's label
  // list is empty on purpose of the label check, which expects an empty array back for him.
  return {{"client_id", "cid"},
          {"client_secret", "cs"},
          {"accounts",
           {{{"email", kAnn},
             {"refresh_tokens", {"r-ann"}},
             {"history_id", 1000},
             {"labels", labels},
             {"messages",
              {mail("a1", "tA", kAnn, "Lisbon flight", "Fri, 1 Mar 2024 09:00:00 +0000", "Your flight to Lisbon is booked."),
               mail("a2", "tA", kAnn, "Re: Lisbon flight", "Sat, 2 Mar 2024 09:00:00 +0000", "Seat 12A confirmed."),
               mail("a3", "tC", kAnn, "Garden note", "Sun, 3 Mar 2024 09:00:00 +0000", "The roses need water.")}}},
            {{"email", kBob},
             {"refresh_tokens", {"r-bob"}},
             {"history_id", 2000},
             {"labels", google_standin::Json::array()},
             {"messages",
              {mail("b1", "tB", kBob, "Payroll secret", "Mon, 4 Mar 2024 09:00:00 +0000", "Bob's payroll figures.")}}}}}};
}

// The local server's port and key.
struct Served {
  // The base has no trailing slash, because post appends a path that begins with one.
  std::string base, key;
};

// A POST to the daemon with its key: the status and the body's text.
std::pair<int, std::string> post(const Served& at, const std::string& path, const Json& body) {
  auto reply = korvelith_testing::keyed_request(at.key, "POST", at.base + path, "application/json", body.dump());
  return {reply.status, std::move(reply.text)};
}

// The match is case sensitive. An answer without content reads as an empty string and so holds no
// text.
bool has(const Json& answer, std::string_view text) {
  return answer.value("content", "").find(text) != std::string::npos;
}

// Nothing of Bob's mail: neither his address in a successful answer nor his message.
void shows_nothing_of_bob(const Json& answer, const std::string& what) {
  // The subject and a phrase of the body are looked for rather than the bare word Payroll, since a
  // search answer repeats the query in its heading, as the Lisbon checks show.
  EXPECT_FALSE(has(answer, "Payroll secret") || has(answer, "payroll figures")) << what << ": " << answer;
  // An error may name Bob, because some calls pass his address as an argument. An answer lacking
  // the flag is treated as an error here.
  if (answer.value("is_error", true) == false) EXPECT_FALSE(has(answer, kBob)) << what << ": " << answer;
}

class MailToolCommands : public ::testing::Test {
 protected:
  std::vector<std::string> env() const {
    std::vector<std::string> vars = {"KORVELITH_ASSISTANT_STATE_DIR=" + (home / "state").string(),
                                     "KORVELITH_VAULT_KEY_STORE=file",
                                     "KORVELITH_GOOGLE_BASE=" + google.base(),
                                     "GOOGLE_OAUTH_CLIENT_ID=cid",
                                     "GOOGLE_OAUTH_CLIENT_SECRET=cs",
                                     "DBUS_SESSION_BUS_ADDRESS=disabled:",
                                     "KORVELITH_SCHEDULER_TICK_SECS=1"};
    for (auto& v : CtlSession::home_env(home.path())) vars.push_back(v);
    return vars;
  }
  // A signed-in account's tokens as the window's sign-in leaves them in the vault.
  void store_tokens(CtlSession& s, const std::string& account, const std::string& email, const std::string& refresh) {
    const Json tokens = {{"access_token", google.issue_access_token(email)},
                         {"refresh_token", refresh},
                         {"expires_at", std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                                            .count()}};
    EXPECT_EQ(s.ok("secrets_set", {{"store", "gmail-tokens"}, {"id", account}, {"value", tokens.dump()}}), nullptr);
  }
  // Both accounts synced from the stand-in, shared, and their four messages summarised
  // into the mail index.
  void synced_and_indexed(CtlSession& s) {
    // The tokens must be in the vault before the sync that uses them. Each pass waits for its own
    // account's backfill to complete, matching on the address so that a late event of Ann's cannot
    // end the wait for Bob.
    for (const auto& [account, email, refresh] :
         {std::tuple{"acct-ann", kAnn, "r-ann"}, std::tuple{"acct-bob", kBob, "r-bob"}}) {
      store_tokens(s, account, email, refresh);
      s.ok("gmail_sync", {{"accountId", account}, {"email", email}});
      ASSERT_FALSE(s.event("gmail:sync-progress", [&](const Json& p) {
                      return p["backfill_complete"] == true && p.value("email", "") == email;
                    }).is_null())
          << email;
    }
    // One reply per message is queued before the assistant opens. All four are the same, so the
    // order in which messages are summarised does not matter. Heartbeat, orders and follow-ups are
    // switched off, as any other model request would use up a queued reply and upset the count of
    // four below.
    for (int i = 0; i < 4; ++i) model.push(rf::text("A summary."));
    s.ok("assistant_configure",
         {{"prefs",
           {{"model", {{"kind", "remote"}, {"provider_id", "p"}, {"base_url", model.base_url()}, {"model", "m"}}},
            {"embedding", {{"kind", "remote"}, {"base_url", embedder.base()}, {"model", "standin"}}},
            {"heartbeat_every", "off"},
            {"orders", false},
            {"follow_ups", false}}}});
    EXPECT_EQ(s.ok("assistant_open"), (Json{{"state", "open"}}));
    // Both accounts have to be shared for the wait below to end: Ann brings three messages and Bob
    // one.
    for (const auto& [account, email] : {std::pair{"acct-ann", kAnn}, std::pair{"acct-bob", kBob}})
      s.ok("assistant_google_share", {{"accountId", account}, {"email", email}, {"scopes", {"gmail.readonly"}}});
    const auto done = s.event(
        "assistant:event",
        [](const Json& e) {
          // The type is tested first because other assistant events need not carry busy or status,
          // and reading a missing key of a const Json with brackets is undefined. Waiting for busy
          // to be false as well as for four summaries means the indexer has finished its pass.
          return e.value("type", "") == "mail_index" && e["busy"] == false && e["status"]["summarized"] == 4;
        },
        seconds(60));
    ASSERT_FALSE(done.is_null());
    EXPECT_EQ(done["status"]["messages"], 4) << done;
    ASSERT_EQ(model.requests().size(), 4u);
  }
  // Without accounts the key is left out of the call altogether, whereas an empty list would be
  // sent as an empty list.
  Json tool(CtlSession& s, const std::string& name, const Json& args,
            const std::optional<std::vector<std::string>>& accounts = std::nullopt) {
    Json call = {{"name", name}, {"arguments", args}};
    if (accounts) call["accounts"] = *accounts;
    return s.ok("assistant_google_tool", call);
  }

  // The servers belong to the fixture and the session is a local of each test, so the session is
  // destroyed first and never outlives the servers it talks to.
  TempDir home;
  google_standin::GoogleStandin google{standin_fixture()};
  rf::ScriptedServer model;
  embed_standin::EmbedStandin embedder;
};

}  // namespace

// Each of the four readers answers the window from the synced mirrors and the index they
// fed; limited to Ann, none shows Bob's mail, nor does the workspace route of a
// workspace holding Ann's mail only.
TEST_F(MailToolCommands, TheReadersAnswerFromTheSyncedMailAndKeepToTheAllowedAccounts) {
  // The shell takes the first word after the script as $0, here the log path, and the remaining
  // words as $@, the command to run. With exec that command replaces sh, and its standard error is
  // appended to the log.
  const auto log = home / "shell.log";
  CtlSession s(env(), {"sh", "-c", "exec \"$@\" 2>>\"$0\"", log.string()});
  // A destructor prints the log, so it also appears when an ASSERT leaves the test early. It is
  // declared after the session and therefore runs before the session is destroyed.
  struct ShowLog {
    fs::path path;
    ~ShowLog() {
      if (::testing::Test::HasFailure()) std::cerr << "shell's standard error:\n" << korvelith_testing::read_file(path) << "\n";
    }
  } show_log{log};
  // An ASSERT inside the helper returns only from the helper; this wrapper is what stops the test
  // as well.
  ASSERT_NO_FATAL_FAILURE(synced_and_indexed(s));

  const Json labels = tool(s, "list_email_labels", Json::object());
  ASSERT_EQ(labels["is_error"], false) << labels;
  // The tool's content is a string that itself holds JSON, hence the second parse. The system
  // label INBOX comes back as Inbox, while the user's label keeps its name.
  EXPECT_EQ(Json::parse(labels["content"].get<std::string>()),
            (Json{{"accounts",
                   {{{"account_id", kAnn},
                     {"labels", {{{"label_id", "Inbox"}, {"type", "system"}}, {{"label_id", "Travel Plans"}, {"type", "user"}}}}},
                    {{"account_id", kBob}, {"labels", Json::array()}}}}}));

  // Every listed message is mirrored: no metadata request.
  google.clear_requests();
  // The label is given in lower case and the heading names it as INBOX. Its three messages are a1,
  // a2 and a3.
  const Json listed = tool(s, "list_emails", {{"account_id", kAnn}, {"label_id", "inbox"}});
  ASSERT_EQ(listed["is_error"], false) << listed;
  EXPECT_TRUE(listed["content"].get<std::string>().starts_with("## ann@example.com — 3 message(s) matching `label:INBOX`\n"))
      << listed;
  EXPECT_TRUE(has(listed, "A summary.")) << listed;
  // The request log was cleared just before the listing, so the sync's own fetches are not counted
  // here.
  EXPECT_TRUE(google.requests_of("messages.get").empty());

  const Json thread = tool(s, "read_email_thread", {{"account_id", kAnn}, {"thread_id", "tA"}});
  ASSERT_EQ(thread["is_error"], false) << thread;
  // The thread goes by the subject of its later message, a2, with its Re: prefix, and counts both
  // a1 and a2.
  EXPECT_TRUE(thread["content"].get<std::string>().starts_with("Subject: Re: Lisbon flight\nMessages: 2\n")) << thread;
  EXPECT_TRUE(has(thread, "Seat 12A confirmed.")) << thread;
  EXPECT_TRUE(google.requests_of("threads.get").empty()) << "the mirror holds the thread";

  const Json found = tool(s, "search_emails", {{"query", "Lisbon"}});
  ASSERT_EQ(found["is_error"], false) << found;
  // The two matches are a1 and a2, which both have Lisbon in the subject.
  EXPECT_TRUE(found["content"].get<std::string>().starts_with("## 2 match(es) for `Lisbon`")) << found;
  // Both sides rank: the one garden note is first in both lists.
  const Json garden = tool(s, "search_emails", {{"query", "garden"}});
  EXPECT_TRUE(garden["content"].get<std::string>().starts_with("## ")) << garden;
  EXPECT_FALSE(has(garden, "(keywords only)")) << garden;
  EXPECT_TRUE(has(garden, "Garden note")) << garden;
  EXPECT_TRUE(has(garden, " · score 0.033")) << garden;
  // Bob's mail is in the index for a context that may see him.
  EXPECT_TRUE(has(tool(s, "search_emails", {{"query", "Payroll"}}), "Payroll secret"));

  const std::vector<std::string> ann_only = {kAnn};
  // The calls cover naming no account, naming Bob's, and asking for his thread with and without
  // his address. The unlimited Payroll search above found his message, so its absence here comes
  // from the limit and not from an empty index. The same list is replayed over HTTP below.
  const std::vector<std::pair<std::string, Json>> calls = {
      {"list_email_labels", Json::object()},
      {"list_emails", Json::object()},
      {"list_emails", {{"account_id", kBob}}},
      {"read_email_thread", {{"thread_id", "tB"}}},
      {"read_email_thread", {{"thread_id", "tB"}, {"account_id", kBob}}},
      {"search_emails", {{"query", "Payroll"}}},
      {"search_emails", {{"query", "Payroll"}, {"account_id", kBob}}},
  };
  for (const auto& [name, args] : calls) shows_nothing_of_bob(tool(s, name, args, ann_only), name + " " + args.dump());
  // The limit must not hide everything: Ann's three messages are still listed.
  EXPECT_TRUE(has(tool(s, "list_emails", Json::object(), ann_only), "## ann@example.com — 3 message(s)"));

  // Sent without waiting for the reply, so that the status events can be followed first; the reply
  // is collected after the loop.
  s.send("serve_configure", Json{{"enabled", true}, {"lan", false}}.dump());
  Json status;
  // Passes over statuses until the server has left starting and reports the assistant as
  // available. A missing assistant field reads as null, which is not true, so the loop goes on. If
  // no event comes, status is null and the check on its state fails.
  do status = s.event("serve:status");
  while (!status.is_null() && (status["state"] == "starting" || status["assistant"] != true));
  ASSERT_EQ(status["state"], "on") << status;
  (void)s.reply();
  const Served served{"http://127.0.0.1:" + std::to_string(status.value("port", 0)), status.value("api_key", "")};
  // These HTTP calls carry no accounts list; what they may see follows from the workspace named in
  // the path, so it has to be set before the first of them.
  EXPECT_EQ(s.ok("assistant_set_workspaces",
                 {{"workspaces", {{{"id", "w-ann"}, {"contexts", {{{"kind", "gmail"}, {"email", kAnn}}}}}}}}),
            nullptr);
  for (const auto& [name, args] : calls) {
    const auto [code, body] = post(served, "/assistant/workspaces/w-ann/tools/" + name, {{"arguments", args}});
    // A tool call that is turned down still answers 200, with the error told in the body, so the
    // status alone says nothing about what was shown.
    ASSERT_EQ(code, 200) << name << ": " << body;
    shows_nothing_of_bob(Json::parse(body), "workspace " + name + " " + args.dump());
  }
  const auto [code, body] = post(served, "/assistant/workspaces/w-ann/tools/search_emails", {{"arguments", {{"query", "Lisbon"}}}});
  EXPECT_EQ(code, 200);
  EXPECT_TRUE(has(Json::parse(body), "## 2 match(es) for `Lisbon`")) << body;
  // The route lists the workspace's own mail.
  const auto [listed_code, listed_body] =
      post(served, "/assistant/workspaces/w-ann/tools/list_emails", {{"arguments", Json::object()}});
  EXPECT_EQ(listed_code, 200);
  const Json ann_listed = Json::parse(listed_body);
  EXPECT_EQ(ann_listed.value("is_error", true), false) << listed_body;
  // With no label in the arguments the heading ends after the count, unlike the labelled listing
  // above.
  EXPECT_TRUE(ann_listed.value("content", "").starts_with("## ann@example.com — 3 message(s)\n")) << listed_body;
  EXPECT_TRUE(has(ann_listed, "Subject: Garden note")) << listed_body;
  EXPECT_EQ(s.end(), 0);
}

// A run whose model searches the mail and then reads the thread it found keeps both
// answers in the conversation as tool rows.
TEST_F(MailToolCommands, ARunSearchesThenReadsAThreadAndKeepsBothAnswers) {
  CtlSession s(env());
  ASSERT_NO_FATAL_FAILURE(synced_and_indexed(s));
  // Queued after indexing has used up the four summaries, so the run receives these three in
  // order: search, read, final text. Together they make the seven requests checked at the end. The
  // thread id is scripted, not taken from the search answer, which is why the first tool row is
  // checked for it separately.
  model.push(rf::calls({rf::call("c1", "search_emails", {{"query", "Lisbon flight"}})}));
  model.push(rf::calls({rf::call("c2", "read_email_thread", {{"thread_id", "tA"}, {"account_id", kAnn}})}));
  model.push(rf::text("Your seat is 12A."));
  const auto sent = s.ok("assistant_send", {{"key", "mail"}, {"content", "which seat do I have to Lisbon?"}});
  ASSERT_TRUE(sent.contains("run_id")) << sent;
  ASSERT_FALSE(s.event("assistant:event", [&](const Json& e) {
                  // Matching on the run id keeps the end of some other run from being taken for
                  // this one.
                  return e.value("type", "") == "run_finished" && e.value("run_id", "") == sent["run_id"];
                }, seconds(60)).is_null());
  Json read;
  // The conversation is polled until it no longer reports running, instead of relying on the event
  // alone. The last answer stays in read, declared outside the lambda, for the checks below.
  EXPECT_TRUE(korvelith_testing::eventually([&] {
    read = s.ok("assistant_messages", {{"key", "mail"}, {"after", nullptr}});
    return read["running"] == false;
  }));
  std::vector<std::string> tool_rows;
  for (const auto& m : read["messages"])
    if (m.value("role", "") == "tool") tool_rows.push_back(m.value("content", ""));
  // The rows are indexed next, so a wrong count must stop the test. They stand in the order of the
  // calls, the search first.
  ASSERT_EQ(tool_rows.size(), 2u) << read;
  EXPECT_TRUE(tool_rows[0].starts_with("## 2 match(es) for `Lisbon flight`")) << tool_rows[0];
  EXPECT_NE(tool_rows[0].find("thread_id=tA"), std::string::npos) << tool_rows[0];
  EXPECT_TRUE(tool_rows[1].starts_with("Subject: Re: Lisbon flight\nMessages: 2\n")) << tool_rows[1];
  EXPECT_NE(tool_rows[1].find("Seat 12A confirmed."), std::string::npos) << tool_rows[1];
  EXPECT_EQ(read["messages"].back()["content"], "Your seat is 12A.");
  // The model saw both answers.
  ASSERT_EQ(model.requests().size(), 7u);
  EXPECT_EQ(s.end(), 0);
}
