// The organizer, Google account and mail index commands as the window drives them:
// korvelithctl's shell on a home of its own, with the vault's key in a file beside it and the assistant
// opened on a model that is never asked (or, for reply drafts, a scripted model server of
// this test process and a mirror synced from the Google stand-in).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <thread>
#include <string>
#include <vector>

#include "korvelith_agent/clock.hpp"
#include "korvelith_build_paths.h"
#include "korvelith_agent/organizer.hpp"
#include "korvelith_agent/tools/google/accounts.hpp"
#include "korvelith_agent/tools/google_tools.hpp"
#include "korvelith_agent_testing/run_fixture.hpp"
#include "korvelith_lib/secrets/secrets.hpp"
#include "korvelith_testing/command.hpp"
#include "korvelith_testing/ctl_session.hpp"
#include "korvelith_testing/testing.hpp"

#include <google_standin/google_standin.hpp>

namespace {

using korvelith_testing::CtlSession;
using korvelith_testing::read_file;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;
namespace fs = std::filesystem;

// Built from the source directory the build was configured with, so the fixture is found whatever
// directory the test binary runs in. It is read and copied into a test's state folder; the
// deletions in that test happen to the copy.
const fs::path kMailFixture = fs::path(KORVELITH_SOURCE_DIR) / "libs/korvelith-agent/tests/data/mail/mail-index.json";
using Json = nlohmann::json;

// gtest makes a new fixture object for each test, so tests share no vault, inbox or mail index.
// The sessions are locals of the test bodies and end before the fixture's `home` is destroyed, so
// no shell outlives its folder.
class OrganizerCommands : public ::testing::Test {
 protected:
  // The state folder lies under `home`, which lets a test place files there before the shell
  // starts and read them back from disk afterwards. Both tracking bases point at the loopback
  // interface, so a check made with a stored key stays on this machine.
  std::vector<std::string> env() const {
    // Watches with a stored key are checked on the ticks: never against the real services.
    std::vector<std::string> vars = {"KORVELITH_ASSISTANT_STATE_DIR=" + (home / "state").string(),
                                     "KORVELITH_VAULT_KEY_STORE=file",
                                     "KORVELITH_AFTERSHIP_BASE=https://127.0.0.1:9/tracking/2026-07",
                                     "KORVELITH_FLIGHTAWARE_BASE=https://127.0.0.1:9/aeroapi/flights/"};
    for (auto& v : CtlSession::home_env(home.path())) vars.push_back(v);
    return vars;
  }
  // Waits for an inbox event with the given change. A key that is missing reads as an empty string
  // and so fails to match, which lets events of other types pass by without an exception.
  static Json inbox_event(CtlSession& s, const std::string& change) {
    return s.event("assistant:event",
                   [&](const Json& e) { return e.value("type", "") == "inbox" && e.value("change", "") == change; });
  }
  // The preferences go in before the opening, with the heartbeat off so that it starts no run
  // during a test. The parentheses round the expected Json keep the commas inside its braces from
  // splitting the macro's arguments.
  static void open(CtlSession& s) {
    // A model that no command here asks.
    s.ok("assistant_configure",
       {{"prefs",
         {{"model", {{"kind", "remote"}, {"provider_id", "p"}, {"base_url", "http://127.0.0.1:9/v1"}, {"model", "m"}}},
          {"heartbeat_every", "off"}}}});
    EXPECT_EQ(s.ok("assistant_open"), (Json{{"state", "open"}}));
  }

  fs::path mail_file() const { return home / "state" / "mail-index.json"; }
  // The shell's environment with Google's client and hosts those of the stand-in.
  std::vector<std::string> google_env(const google_standin::GoogleStandin& google) const {
    auto vars = env();
    // The literals are wrapped in std::string because a braced list needs one element type before
    // a range-for can deduce it. Its elements are const, so each is copied into `v` and the copy
    // is moved on.
    for (std::string v : {"KORVELITH_GOOGLE_BASE=" + google.base(), std::string("GOOGLE_OAUTH_CLIENT_ID=cid"),
                          std::string("GOOGLE_OAUTH_CLIENT_SECRET=cs"),
                          std::string("DBUS_SESSION_BUS_ADDRESS=disabled:")})
      vars.push_back(std::move(v));
    return vars;
  }
  // Ann's signed-in account "acct-ann" as the window's sign-in leaves its tokens in the vault.
  static void store_ann_tokens(CtlSession& s, google_standin::GoogleStandin& google) {
    const Json tokens = {{"access_token", google.issue_access_token("ann@example.com")},
                         {"refresh_token", "r-ann"},
                         {"expires_at", std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                                            .count()}};
    // The value is JSON text inside a JSON string, since the credential store takes strings. A
    // stored secret is answered with null.
    EXPECT_EQ(s.ok("secrets_set", {{"store", "gmail-tokens"}, {"id", "acct-ann"}, {"value", tokens.dump()}}), nullptr);
  }

  TempDir home;
};

// Walks one item through create, snooze and delete, and checks each reply against the event that
// announces the same change. The refusals in between must leave the item as it was, because the
// delete that follows still has to find it.
TEST_F(OrganizerCommands, EntriesAreCreatedActedOnAndDeletedWithTheirAnnouncements) {
  CtlSession s(env());
  // These run before open() on purpose: the session is up but no assistant is, and each command
  // has to say so in the same words.
  for (const std::string command : {"assistant_inbox_list", "assistant_google_list", "assistant_mail_clear"})
    EXPECT_EQ(s.err(command), "the assistant is not open on this computer");
  EXPECT_EQ(s.err("assistant_inbox_action", {{"id", "x"}, {"action", {{"action", "complete"}}}}),
            "the assistant is not open on this computer");
  open(s);

  // With a fresh state folder there are no items, and with no tracking key stored both providers
  // read false.
  EXPECT_EQ(s.ok("assistant_inbox_list"),
            (Json{{"items", Json::array()}, {"providers", {{"aftership", false}, {"flightaware", false}}}}));
  // The blanks round the title are there to be trimmed: " Call mum " is kept as "Call mum".
  auto item = s.ok("assistant_inbox_create", {{"input", {{"title", " Call mum "}, {"watch", {{"kind", "commitment"}}}}}});
  EXPECT_EQ(item["title"], "Call mum");
  EXPECT_EQ(inbox_event(s, "created")["id"], item["id"]);
  const std::string id = item["id"];

  // A day ahead, so the snooze ends in the future however slowly the test runs.
  const auto tomorrow = korvelith_agent::clock::LocalTime::now().plus(std::chrono::hours(24)).rfc3339();
  auto snoozed =
      s.ok("assistant_inbox_action", {{"id", id}, {"action", {{"action", "snooze"}, {"until", tomorrow}}}});
  // The reply to an action carries the whole list, and the snooze is the item's first counted
  // change, so its revision is 1.
  EXPECT_EQ(snoozed["items"][0]["revision"], 1);
  auto changed = inbox_event(s, "changed");
  EXPECT_EQ(changed["id"], id);
  // The event brings the item exactly as the reply shows it, so a listener can redraw the card
  // without listing the inbox again.
  EXPECT_EQ(changed["item"], snoozed["items"][0]);
  EXPECT_FALSE(changed.contains("session"));

  // Two different refusals: the first id names no item, while the second names a real one that was
  // created by hand and so has no proposal to accept.
  EXPECT_EQ(s.err("assistant_inbox_action", {{"id", "item-none"}, {"action", {{"action", "complete"}}}}),
            "inbox_action: No such inbox item");
  EXPECT_EQ(s.err("assistant_inbox_action", {{"id", id}, {"action", {{"action", "accept"}}}}),
            "inbox_action: This item is not a proposal");
  // A malformed action is refused by the argument reader, naming the key.
  EXPECT_EQ(s.err("assistant_inbox_action", {{"id", id}, {"action", {{"action", "remind"}}}}).rfind(
                "invalid args `action` for command `assistant_inbox_action`: ", 0),
            0u);

  EXPECT_EQ(s.ok("assistant_inbox_action", {{"id", id}, {"action", {{"action", "delete"}}}})["items"], Json::array());
  // A deletion is announced by id alone, as there is no item left to send along.
  auto deleted = inbox_event(s, "deleted");
  EXPECT_EQ(deleted["id"], id);
  EXPECT_FALSE(deleted.contains("item")) << deleted;
  // An empty title falls below the lower bound of one character. The message names both limits,
  // for the title and for the notes, although just the title breaks one.
  EXPECT_EQ(s.err("assistant_inbox_create", {{"input", {{"title", ""}, {"watch", {{"kind", "commitment"}}}}}}),
            "inbox_create: Use a title of 1\u2013240 characters and notes under 16000 characters");
  // The refused commands above are answers, not failures of the shell, so the session still has to
  // end with 0.
  EXPECT_EQ(s.end(), 0);
}

// One command both stores and forgets a key, depending on its value, and the providers map of the
// inbox list shows the outcome. No reply checked here repeats the key itself.
TEST_F(OrganizerCommands, TrackingKeysAreStoredForgottenAndRefused) {
  CtlSession s(env());
  open(s);
  auto key = [&](const std::string& provider, const std::string& value) {
    return Json{{"provider", provider}, {"input", {{"key", value}}}};
  };
  // Blanks round a key are accepted: " fa-key " counts as a key and turns its own provider on,
  // leaving the other one false.
  EXPECT_EQ(s.ok("assistant_tracking_key", key("flightaware", " fa-key ")), (Json{{"configured", true}}));
  EXPECT_EQ(s.ok("assistant_inbox_list")["providers"], (Json{{"aftership", false}, {"flightaware", true}}));
  // A value of nothing but blanks is the way to forget a key, so it succeeds with configured false
  // where one might expect an error.
  EXPECT_EQ(s.ok("assistant_tracking_key", key("flightaware", "   ")), (Json{{"configured", false}}));
  EXPECT_EQ(s.ok("assistant_inbox_list")["providers"]["flightaware"], false);
  // A line break is treated differently from a blank: "fa-key" followed by one is refused
  // outright, not trimmed and stored.
  EXPECT_EQ(s.err("assistant_tracking_key", key("flightaware", "fa-key\n")), "tracking_key: Invalid API key");
  EXPECT_EQ(s.err("assistant_tracking_key", key("fedex", "k")), "tracking_key: Unknown tracking provider");
  EXPECT_EQ(s.end(), 0);
}

// Covers a share from the window's stored tokens to the assistant's own copy and back again. The
// failing accounts come first, so that the empty account list after them shows a refused share
// leaves nothing behind.
TEST_F(OrganizerCommands, SharingReadsTheSignedInAccountsTokensFromTheVault) {
  CtlSession s(env());
  open(s);
  auto store = [&](const std::string& id, const std::string& value) {
    EXPECT_EQ(s.ok("secrets_set", {{"store", "gmail-tokens"}, {"id", id}, {"value", value}}), nullptr);
  };
  // Three entries that fail or pass at different steps: text cut off in the middle of an object,
  // which does not parse; an object whose refresh token is empty; and a usable one.
  store("acct-bad", "{\"refresh_token\": ");
  store("acct-empty", R"({"access_token":"at","refresh_token":""})");
  store("acct-ok", R"({"access_token":"at","refresh_token":"rt-1"})");
  // For shares that must fail: err() hands back the message, and the account id is the one thing
  // that varies between the calls.
  auto share = [&](const std::string& account) {
    return s.err("assistant_google_share",
               {{"accountId", account}, {"email", "ann@example.com"}, {"scopes", {"gmail.readonly"}}});
  };
  EXPECT_EQ(share("acct-none"), "bad_google_share: that account has no stored Google credentials");
  const auto bad = share("acct-bad");
  EXPECT_EQ(bad.rfind("bad_google_share: ", 0), 0u) << bad;
  EXPECT_NE(bad.find("line 1"), std::string::npos) << bad;
  EXPECT_EQ(share("acct-empty"),
            "bad_google_share: this account has no refresh token; sign in again from Settings \u2192 Google");
  // An empty id is turned down by the credential store before any tokens are read, so the message
  // is the store's and lacks the bad_google_share code.
  EXPECT_EQ(share(""), "Secure credential storage: invalid credential id");
  EXPECT_EQ(s.ok("assistant_google_list")["accounts"], Json::array());

  // Shared: the roster file names the account without its token, which the assistant's
  // own vault namespace holds under the account's secret name.
  const Json shared = s.ok("assistant_google_share", {{"accountId", "acct-ok"},
                                                      {"email", " Ann@Example.com"},
                                                      {"scopes", {"gmail.readonly"}}});
  // The reply goes to the window, so the refresh token must not show up anywhere in it; searching
  // the dumped text covers nested fields too.
  EXPECT_EQ(shared.dump().find("rt-1"), std::string::npos) << shared.dump();
  const fs::path roster = home / "state" / "google-accounts.json";
  const auto file = Json::parse(read_file(roster));
  // An ASSERT, as the next lines index the first account and would mean nothing on an empty list.
  ASSERT_EQ(file["accounts"].size(), 1u) << file.dump();
  EXPECT_EQ(file["accounts"][0]["email"], "ann@example.com");
  EXPECT_EQ(file["accounts"][0]["scopes"], (Json{"gmail.readonly"}));
  EXPECT_EQ(read_file(roster).find("rt-1"), std::string::npos);
  // Opens the vault from the test process instead of asking the shell. The three variables repeat
  // the shell's home, data folder and key store, without which this process would look at a
  // different vault.
  auto vault_token = [&]() -> std::optional<std::string> {
    korvelith_testing::ScopedEnv home_var("HOME", home.path().string());
    korvelith_testing::ScopedEnv data_var("XDG_DATA_HOME", (home / "data").string());
    korvelith_testing::ScopedEnv store_var("KORVELITH_VAULT_KEY_STORE", "file");
    // A failed read and a missing entry both come back as nullopt, but the failed read also fails
    // the EXPECT_TRUE below. A vault that cannot be opened therefore does not pass for a token
    // that was removed.
    auto got = korvelith_lib::secrets::VaultSecretStore().get(korvelith_agent::tools::google::secret_name("ann@example.com"));
    EXPECT_TRUE(got) << got.error().message;
    if (!got || !*got) return std::nullopt;
    // Copied into a string of its own, because the view points into `got`, which ends with the
    // lambda.
    return std::string((*got)->view());
  };
  EXPECT_EQ(vault_token(), "rt-1");
  EXPECT_EQ(s.ok("assistant_google_list")["accounts"][0]["email"], "ann@example.com");
  // Unshared: both go.
  s.ok("assistant_google_unshare", {{"email", "ANN@example.com"}});
  // Unsharing the last account leaves the roster file in place with an empty list. The address was
  // typed in yet another case, so the match does not depend on case.
  EXPECT_EQ(Json::parse(read_file(roster)), (Json{{"accounts", Json::array()}}));
  EXPECT_EQ(vault_token(), std::nullopt);
  // A second unshare is an error, and it repeats the address as it was typed, not in its stored
  // lower-case form.
  EXPECT_EQ(s.err("assistant_google_unshare", {{"email", "Ann@Example.com"}}),
            "google_not_shared: Ann@Example.com is not shared");
  // Forgetting, unlike unsharing, succeeds for an address that is not shared, so it can be used
  // after the share has already gone.
  EXPECT_EQ(s.ok("assistant_google_forget", {{"email", "Ann@Example.com"}}), (Json{{"forgotten", "Ann@Example.com"}}));
  // Cleared twice: the second call finds nothing to remove and must answer in the same way as the
  // first.
  EXPECT_TRUE(s.ok("assistant_mail_clear").contains("mail_index"));
  EXPECT_TRUE(s.ok("assistant_mail_clear").contains("mail_index"));
  EXPECT_EQ(s.end(), 0);
}

// Separates two kinds of failure. A tool that is not on offer makes the command itself fail, while
// a tool that runs and cannot help returns an ordinary reply whose is_error is true, which is why
// that one is read with ok().
TEST_F(OrganizerCommands, TheGoogleToolRunsOnlyRegisteredReaders) {
  CtlSession s(env());
  EXPECT_EQ(s.err("assistant_google_tool", {{"name", "list_emails"}, {"arguments", nullptr}}),
            "the assistant is not open on this computer");
  open(s);
  EXPECT_EQ(s.err("assistant_google_tool", {{"name", "send_email"}, {"arguments", Json::object()}}),
            "bad_tool: send_email is not a tool this surface may run");
  // The mail readers are registered: with no account shared they say so.
  EXPECT_EQ(s.ok("assistant_google_tool",
               {{"name", "list_emails"}, {"arguments", nullptr}, {"budgetTokens", 50000}, {"accounts", nullptr}}),
            (Json{{"content", "Error: no Google account is shared with the assistant — the owner shares one under "
                              "Settings → Context"},
                  {"is_error", true}}));
  EXPECT_EQ(s.end(), 0);
}

// The local server turned on, loopback only: its port and key.
struct Served {
  // `base` ends at the port with no slash, so the paths given to call() have to start with one.
  std::string base, key;
};
// The status the local server settles on after a restart (one that hosts the assistant
// when `assistant` is set).
Served settled(CtlSession& s, bool assistant = false) {
  Json status;
  // Reads statuses until the server is past "starting" and, if asked, hosts the assistant. A null
  // status means that no event came; it ends the loop, so a server that never starts fails the
  // check below instead of being waited for again and again.
  do status = s.event("serve:status");
  while (!status.is_null() && (status["state"] == "starting" || (assistant && status["assistant"] != true)));
  EXPECT_EQ(status["state"], "on") << status;
  // If the status was null, the lookup of "state" above has turned it into an object, so these
  // defaults apply: a base ending in ":0" and an empty key. A port of 8123 would give a base
  // ending in ":8123".
  return {"http://127.0.0.1:" + std::to_string(status.value("port", 0)), status.value("api_key", "")};
}
Served serve_on(CtlSession& s) {
  // Sent without waiting for the answer: the status events are read first, and the reply is taken
  // afterwards so that it is not left over for the next command. The server's port and key come
  // from the status, not from the reply.
  s.send("serve_configure", Json{{"enabled", true}, {"lan", false}}.dump());
  auto served = settled(s);
  (void)s.reply();
  return served;
}

// curl to the daemon with its key: the status and the body's text.
std::pair<int, std::string> call(const Served& at, const std::string& method, const std::string& path,
                                 const std::string& body = "") {
  // The content type is named just when there is a body, so a GET goes out without one.
  auto reply = korvelith_testing::keyed_request(at.key, method, at.base + path,
                                               body.empty() ? "" : "application/json", body);
  return {reply.status, std::move(reply.text)};
}

// A watch is parsed by the fields of its own kind, and this has to hold on both ways in, the
// shell's command and the local server's route.
TEST_F(OrganizerCommands, WatchesAreReadInFullAndRefusedByTheirOwnFields) {
  auto vars = env();
  // Pins the shell's time zone, as the test compares the departure's text with its offset and the
  // machine's own zone could be any.
  vars.push_back("TZ=Europe/Berlin");
  CtlSession s(vars);
  open(s);
  const auto served = serve_on(s);
  EXPECT_EQ(s.ok("assistant_tracking_key", {{"provider", "flightaware"}, {"input", {{"key", "fa-key"}}}}),
            (Json{{"configured", true}}));
  const auto berlin = *korvelith_agent::clock::Zone::named("Europe/Berlin");
  // Built from the instant and the Berlin zone together, thirty days on, so the expected text
  // carries Berlin's offset for the departure and not whatever offset this machine has today.
  const auto departure = korvelith_agent::clock::LocalTime::at(
      korvelith_agent::clock::LocalTime::now().instant + std::chrono::hours(24 * 30), berlin);
  // The same instant written at offset zero: a departure of 14:00 at +02:00 is sent as 12:00 UTC.
  // The item has to come back in the shell's zone, so the time is converted while the moment stays
  // the same.
  auto utc = departure;
  utc.offset = std::chrono::seconds(0);
  Json watch = {{"kind", "flight"}, {"ident", "TP1234"}, {"departure_at", utc.rfc3339()}, {"destination", "LIS"}};
  auto item = s.ok("assistant_inbox_create", {{"input", {{"title", "Lisbon"}, {"watch", watch}}}});
  EXPECT_EQ(item["watch"], (Json{{"kind", "flight"},
                                 {"ident", "TP1234"},
                                 {"departure_at", departure.rfc3339()},
                                 {"destination", "LIS"}}));
  // Guards the comparison above: if both texts were equal, an unconverted departure would pass as
  // well.
  EXPECT_NE(departure.rfc3339(), utc.rfc3339());

  // The rest of the watch is the one accepted a moment ago, so the extra field is the sole cause
  // of the refusal. The message lists the fields a flight may have.
  watch["gate"] = "B4";
  const auto refused = s.err("assistant_inbox_create", {{"input", {{"title", "Lisbon"}, {"watch", watch}}}});
  EXPECT_NE(refused.find("unknown field `gate`, expected one of `ident`, `departure_at`, `destination`"),
            std::string::npos)
      << refused;

  // The same rule over HTTP with another kind of watch, so the expected list is that of a package.
  // Here the unknown field turns the request into a 422 whose text begins with the extractor's own
  // prefix.
  auto [status, body] = call(served, "POST", "/assistant/inbox",
                             R"({"title":"Boots","watch":{"kind":"package","tracking_id":"trk_1","box":1}})");
  // The body extractor's refusal, before the agent is asked.
  EXPECT_EQ(status, 422) << body;
  EXPECT_EQ(body.rfind("Failed to deserialize the JSON body into the target type: ", 0), 0u) << body;
  EXPECT_NE(body.find("unknown field `box`, expected one of `tracking_id`, `away_from`, `away_until`"),
            std::string::npos)
      << body;
  EXPECT_EQ(s.end(), 0);
}

// The same item is compared at four points: as created, as listed after reopening, as stored on
// disk and as served over HTTP.
TEST_F(OrganizerCommands, TheInboxIsKeptInItsFileAcrossOpenings) {
  CtlSession s(env());
  open(s);
  (void)serve_on(s);
  auto item = s.ok("assistant_inbox_create", {{"input", {{"title", "Call mum"}, {"watch", {{"kind", "commitment"}}}}}});
  // "AB" has two letters, one short of the smallest airport code allowed. The refused item must
  // not reach the file, and the count of one after reopening depends on that.
  EXPECT_EQ(s.err("assistant_inbox_create",
                  {{"input",
                    {{"title", "Flight"},
                     {"watch",
                      {{"kind", "flight"},
                       {"ident", "TP1"},
                       {"departure_at", korvelith_agent::clock::LocalTime::now().rfc3339()},
                       {"destination", "AB"}}}}}}),
            "inbox_create: Use a three- or four-letter destination airport code");

  EXPECT_EQ(s.ok("assistant_close"), nullptr);
  // The agent lets go of its folder once its tasks have ended.
  EXPECT_TRUE(korvelith_testing::eventually([&] { return s.ok("assistant_state") == Json{{"state", "closed"}}; }));
  EXPECT_EQ(s.ok("assistant_open"), (Json{{"state", "open"}}));
  // The port and key are read anew here, and the request further down uses these and not the ones
  // from the first start.
  const auto hosting = settled(s, true);  // the local server takes the assistant in again
  auto listed = s.ok("assistant_inbox_list")["items"];
  ASSERT_EQ(listed.size(), 1u) << listed;
  // Equal as a whole, so no field may be lost, defaulted or reformatted on the way through the
  // file.
  EXPECT_EQ(listed[0], item);

  const auto file = home / "state/inbox.json";
  auto stored = korvelith_agent::organizer::read_inbox(file);
  ASSERT_TRUE(stored) << stored.error();
  // Reading the file and writing it out again has to give the same bytes, so the shell's output
  // and the library's text form cannot drift apart unnoticed.
  EXPECT_EQ(korvelith_testing::read_file(file), korvelith_agent::organizer::inbox_text(*stored));
  // The first eight characters are a bracket, a line break, two blanks, a brace, a line break and
  // two blanks: a list indented for people to read, not packed on one line.
  EXPECT_EQ(korvelith_testing::read_file(file).substr(0, 8), "[\n  {\n  ");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type. What is left must be read and
  // write for the owner and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto [status, text] = call(hosting, "GET", "/assistant/inbox");
  EXPECT_EQ(status, 200) << text;
  const auto body = Json::parse(text, nullptr, false);
  ASSERT_EQ(body["items"].size(), 1u) << body;
  EXPECT_EQ(body["items"][0], item);
  EXPECT_EQ(s.end(), 0);
}

// The proposals are put into the file by the library before the shell starts, as no mail is read
// here. Accepting one and dismissing the other must then both survive a close and a reopening.
TEST_F(OrganizerCommands, ProposalsFromMailAreListedNoticedAndActedOnAcrossOpenings) {
  namespace org = korvelith_agent::organizer;
  const auto now = korvelith_agent::clock::LocalTime::now();
  // The day is cut from the local wall clock, so "tomorrow" is the owner's next calendar day and
  // not the next UTC day.
  const auto tomorrow = std::chrono::floor<std::chrono::days>(now.wall()) + std::chrono::days(1);
  std::string order_id, reply_id;
  {
    // The store exists just within this block, so the test has let go of the inbox before the
    // shell opens the same file.
    auto store = org::Organizer::open(home / "state/inbox.json", nullptr);
    ASSERT_TRUE(store) << store.error();
    // The expected day is passed through sys_days merely to get a calendar date out of the day
    // count; no time zone is applied on the way.
    auto order = (*store)->propose_order({.merchant = "Acme",
                                          .items = {"Tent"},
                                          .summary = "Your tent ships today.",
                                          .account = "ann@example.com",
                                          .message_id = "m1",
                                          .thread_id = "t1",
                                          .subject = "Shipped",
                                          .expected_from = org::Date{std::chrono::year_month_day(
                                              std::chrono::sys_days(tomorrow.time_since_epoch()))}},
                                         now);
    ASSERT_TRUE(order) << order.error();
    // std::get throws if the outcome is anything but a new proposal, so the test stops here
    // instead of going on with an empty id.
    order_id = std::get<org::ProposalOutcome::Proposed>(order->value).item.id;
    auto reply = (*store)->propose_follow_up({.title = "Answer Bob",
                                              .why = "Bob asks about the lease.",
                                              .subject = "Lease",
                                              .account = "ann@example.com",
                                              .message_id = "m2",
                                              .thread_id = "t2",
                                              .kind = org::FollowUpKind::Reply},
                                             now);
    ASSERT_TRUE(reply) << reply.error();
    reply_id = std::get<org::ProposalOutcome::Proposed>(reply->value).item.id;
  }
  auto vars = env();
  // A tick each second, so that the notice awaited below comes within the time the session waits
  // for events.
  vars.push_back("KORVELITH_SCHEDULER_TICK_SECS=1");
  CtlSession s(vars);
  open(s);
  // A missing id is recorded as a failure with the whole list printed, and the null handed back
  // lets the caller's lookup of a field yield null instead of crashing.
  auto in = [](const Json& items, const std::string& id) {
    for (const auto& item : items)
      if (item["id"] == id) return item;
    ADD_FAILURE() << id << " is not in " << items;
    return Json();
  };
  auto status_of = [&](const std::string& id) { return in(s.ok("assistant_inbox_list")["items"], id); };
  EXPECT_EQ(status_of(order_id)["status"], "Proposed");
  EXPECT_EQ(status_of(reply_id)["status"], "Proposed");

  const auto notice = s.event("assistant:event", [](const Json& e) { return e.value("type", "") == "notice"; });
  ASSERT_TRUE(notice.is_object());
  EXPECT_EQ(notice["title"], "Acme order");
  // Compared by its beginning, up to and including the line break after the summary; what the
  // notice adds below that is left open here.
  EXPECT_EQ(notice.value("body", "").rfind("Order from Acme: Your tent ships today.\n", 0), 0u) << notice;

  auto accepted = s.ok("assistant_inbox_action", {{"id", order_id}, {"action", {{"action", "accept"}, {"track", true}}}});
  EXPECT_EQ(inbox_event(s, "accepted")["id"], order_id);
  // Checked at once: with no parcel-tracking key it is followed by its expected day.
  const std::string arriving =
      "Arriving tomorrow (" + org::Date{std::chrono::year_month_day(std::chrono::sys_days(tomorrow.time_since_epoch()))}.text() + ")";
  EXPECT_EQ(in(accepted["items"], order_id)["status"], arriving);
  // The wish to track is kept on the watch even though there is no key to act on it, and it is
  // looked for once more after the reopening.
  EXPECT_EQ(in(accepted["items"], order_id)["watch"]["track_wanted"], true);
  auto dismissed = s.ok("assistant_inbox_action", {{"id", reply_id}, {"action", {{"action", "dismiss"}}}});
  EXPECT_EQ(inbox_event(s, "dismissed")["id"], reply_id);
  // Dismissing is not deleting: the card stays in the list under its new status, and after the
  // reopening it counts as done.
  EXPECT_EQ(in(dismissed["items"], reply_id)["status"], "Dismissed");

  EXPECT_EQ(s.ok("assistant_close"), nullptr);
  EXPECT_TRUE(korvelith_testing::eventually([&] { return s.ok("assistant_state") == Json{{"state", "closed"}}; }));
  EXPECT_EQ(s.ok("assistant_open"), (Json{{"state", "open"}}));
  // Read through a fresh opening, so these values come from the file and not from what the
  // assistant held in memory. An accepted order is no longer marked as proposed.
  const auto order = status_of(order_id);
  EXPECT_EQ(order["status"], arriving);
  EXPECT_EQ(order["watch"]["track_wanted"], true);
  EXPECT_EQ(order["proposed"], false);
  const auto reply = status_of(reply_id);
  EXPECT_EQ(reply["status"], "Dismissed");
  EXPECT_EQ(reply["done"], true);
  EXPECT_EQ(s.end(), 0);
}

// Three items cover the stages: a reply already overdue, a deadline a week off, and one with
// nothing due until a reminder is set. The file is watched as well as the events, because a notice
// counts as done once its acknowledgement is stored.
TEST_F(OrganizerCommands, FollowUpsAreStagedNoticedAndAcknowledgedByTheTick) {
  namespace org = korvelith_agent::organizer;
  using korvelith_agent::clock::LocalTime;
  const auto now = LocalTime::now();
  // Makes an item that is already Open, so the ticks treat it as accepted and no proposal has to
  // be acted on first.
  auto follow_up = [&](std::string id, std::string title, org::FollowUpKind kind, LocalTime created) {
    org::Item it;
    it.id = std::move(id);
    it.title = std::move(title);
    it.watch = {org::ItemKind::FollowUp{.follow_up = kind, .account = "ann@example.com", .thread_id = "t1"}};
    it.created_at = created;
    it.status = "Open";
    return it;
  };
  // Created 96 hours ago, which is four days and thus past the three-day mark the notice speaks
  // of.
  auto reply = follow_up("item-r", "Answer Bob", org::FollowUpKind::Reply, now.plus(-std::chrono::hours(96)));
  auto deadline = follow_up("item-d", "Send the report", org::FollowUpKind::Deadline, now);
  // Noon six days on: six days ahead of today, seven of the working day before 08:00.
  const auto noon = std::chrono::floor<std::chrono::days>(now.wall()) + std::chrono::days(6) + std::chrono::hours(12);
  // `noon` is wall time, so the offset is taken off to reach the instant: 12:00 at +02:00 is 10:00
  // UTC.
  deadline.due_at = LocalTime::at(korvelith_agent::clock::Instant(noon.time_since_epoch()) - now.offset);
  // Nothing due: it waits until the owner sets a reminder, which the ticks then deliver.
  org::Item keys;
  keys.id = "item-c";
  keys.title = "Pick up the keys";
  keys.watch = {org::ItemKind::Commitment{}};
  keys.created_at = now;
  keys.status = "Open";
  const auto inbox = home / "state/inbox.json";
  // The order matters: the checks below take the reply as element 0, the deadline as 1 and the
  // keys as 2, and the loop over notices expects the first two in this order.
  ASSERT_TRUE(org::write_inbox(inbox, {reply, deadline, keys}));

  auto vars = env();
  vars.push_back("KORVELITH_SCHEDULER_TICK_SECS=1");
  // The shell's own log, shown when the test fails.
  const auto log = home / "shell.log";
  // The command line that follows these words becomes "$@", while the log's path takes the place
  // of $0. exec replaces sh with the shell under test, so the session talks to that process
  // directly and just its standard error goes to the file.
  CtlSession s(vars, {"sh", "-c", "exec \"$@\" 2>>\"$0\"", log.string()});
  struct ShowLog {
    std::filesystem::path path;
    // Placed in a destructor so that the log is also printed when an ASSERT leaves the test early.
    ~ShowLog() {
      if (::testing::Test::HasFailure()) std::cerr << "shell's standard error:\n" << korvelith_testing::read_file(path) << "\n";
    }
  } show_log{log};
  open(s);
  const std::string owed = "Still owed: Answer Bob \u2014 three days without a reply";
  const std::string week = "Deadline in a week: Send the report (due " + org::month_day(*deadline.due_at) + ")";
  // Each item gives a pair, first the notice with its text and then the "noticed" change with its
  // id. Item-c has nothing to say yet, so it is not expected here.
  for (const auto& [id, text] : {std::pair{std::string("item-r"), owed}, std::pair{std::string("item-d"), week}}) {
    const auto notice = s.event("assistant:event", [](const Json& e) { return e.value("type", "") == "notice"; });
    EXPECT_EQ(notice["body"], text) << notice;
    EXPECT_EQ(inbox_event(s, "noticed")["id"], id);
  }
  Json messages;
  // The notices are also written into the main conversation. That is polled for up to ten seconds,
  // since the events do not show that the messages are already there.
  EXPECT_TRUE(korvelith_testing::eventually([&] {
    messages = s.ok("assistant_messages", {{"key", "main"}, {"after", nullptr}})["messages"];
    std::vector<std::string> texts;
    for (const auto& m : messages) texts.push_back(m.value("content", ""));
    return std::find(texts.begin(), texts.end(), owed) != texts.end() &&
           std::find(texts.begin(), texts.end(), week) != texts.end();
  }, std::chrono::seconds(10))) << messages;

  auto stored = org::read_inbox(inbox);
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_EQ(stored->size(), 3u);
  EXPECT_EQ((*stored)[0].status, "Waiting on your reply for 3 days");
  // The fingerprint records the stage last announced, which is how a later tick can tell that this
  // one has been said. The reply has no due date, hence None, and its stage is owed3.
  EXPECT_EQ((*stored)[0].fingerprint, "stage|None|owed3");
  EXPECT_EQ((*stored)[1].status, "Due " + org::month_day(*deadline.due_at));
  // For the deadline the middle part is the due time in whole Unix seconds: a due time of
  // 1773572400 gives "stage|Some(1773572400)|week".
  EXPECT_EQ((*stored)[1].fingerprint,
            "stage|Some(" +
                std::to_string(std::chrono::floor<std::chrono::seconds>(deadline.due_at->instant.time_since_epoch()).count()) +
                ")|week");
  for (size_t i = 0; i < 2; ++i) {
    const auto& it = (*stored)[i];
    EXPECT_FALSE(it.pending_notice) << it.id << " is acknowledged";
    EXPECT_TRUE(it.notified_at) << it.id;
    // Staging the notice and acknowledging it leave the item at revision 1, not 2.
    EXPECT_EQ(it.revision, 1u) << it.id;
  }
  // Acknowledged, nothing is left to say: the ticks that follow do not rewrite the file.
  struct stat before{};
  ASSERT_EQ(::stat(inbox.c_str(), &before), 0);
  // Two and a half seconds at one tick a second leave room for two ticks that could have touched
  // the file.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  struct stat after{};
  ASSERT_EQ(::stat(inbox.c_str(), &after), 0);
  // The inode shows a file that was replaced by a new one, and the two parts of the modification
  // time show one written in place; together they catch either way of rewriting.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  // Later ticks still run: a reminder set now is delivered by one of them.
  const auto soon = LocalTime::now().plus(std::chrono::seconds(2)).rfc3339();
  s.ok("assistant_inbox_action", {{"id", "item-c"}, {"action", {{"action", "remind"}, {"at", soon}}}});
  // Matched by title as well, so that a notice for one of the other items cannot be taken for the
  // reminder.
  const auto reminder = s.event("assistant:event", [](const Json& e) {
    return e.value("type", "") == "notice" && e.value("title", "") == "Pick up the keys";
  }, std::chrono::seconds(20));
  EXPECT_EQ(reminder["body"], "Reminder: Pick up the keys") << reminder;
  // The file is read while the shell may be changing it, so a failed read or a different count
  // just means another try. The reminder is finished once it has a notification time and nothing
  // pending.
  EXPECT_TRUE(korvelith_testing::eventually([&] {
    auto now_stored = org::read_inbox(inbox);
    return now_stored && now_stored->size() == 3 && (*now_stored)[2].notified_at && !(*now_stored)[2].pending_notice;
  }, std::chrono::seconds(10)));
  auto later = org::read_inbox(inbox);
  ASSERT_TRUE(later) << later.error();
  ASSERT_EQ(later->size(), 3u);
  // Delivering the third item's reminder must not count as a change to the other two, nor announce
  // them again.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ((*later)[i].revision, 1u) << (*later)[i].id;
    EXPECT_EQ((*later)[i].fingerprint, (*stored)[i].fingerprint) << (*later)[i].id;
    EXPECT_EQ((*later)[i].notified_at->instant, (*stored)[i].notified_at->instant) << (*later)[i].id;
    EXPECT_FALSE((*later)[i].pending_notice) << (*later)[i].id;
  }
  EXPECT_EQ(s.end(), 0);
}

// Accepting a card that owes Bob a reply, through the shell and through the local server,
// has the model draft it from the thread as the mirror synced it; the draft lands on the
// card with one "updated".
TEST_F(OrganizerCommands, AnAcceptedReplyFollowUpIsDraftedFromTheSyncedMirror) {
  namespace org = korvelith_agent::organizer;
  // Both messages share a thread and an internalDate; the Date headers, 9 and 10 March, are what
  // sets them apart in time.
  auto mail = [](const std::string& id, const std::string& from, const std::string& date, const std::string& text) {
    return google_standin::Json{{"id", id},
                                {"threadId", "t1"},
                                {"labelIds", {"INBOX"}},
                                {"internalDate", "1700000000000"},
                                {"snippet", text},
                                {"headers", {{"From", from}, {"To", "ann@example.com"}, {"Subject", "Lunch"}, {"Date", date}}},
                                {"text", text}};
  };
  // The client id and secret must be those of google_env(), and the refresh token the one
  // store_ann_tokens() keeps, or the shell could not sign in here.
  google_standin::GoogleStandin google{
      {{"client_id", "cid"},
       {"client_secret", "cs"},
       {"accounts",
        {{{"email", "ann@example.com"},
          {"refresh_tokens", {"r-ann"}},
          {"history_id", 1000},
          {"messages",
           {mail("m1", "bob@example.com", "Mon, 9 Mar 2026 09:00:00 +0000", "Lunch on Thursday?"),
            mail("m2", "bob@example.com", "Tue, 10 Mar 2026 09:00:00 +0000", "Or Friday, if that suits you better.")}}}}}}};
  run_fixture::ScriptedServer model;
  const auto now = korvelith_agent::clock::LocalTime::now();
  std::vector<org::Item> cards;
  // Two cards for the same message and thread, alike but for their ids: one is accepted through
  // the shell, the other over HTTP.
  for (const char* id : {"item-shell", "item-served"}) {
    org::Item it;
    it.id = id;
    it.title = "Answer Bob about lunch";
    it.notes = "Bob asked which day suits.";
    it.watch = {org::ItemKind::FollowUp{
        .follow_up = org::FollowUpKind::Reply, .account = "ann@example.com", .message_id = "m2", .thread_id = "t1"}};
    // Accepting works on proposals, so cards written straight to the file have to be marked as
    // such.
    it.proposed = true;
    it.status = "Proposed";
    it.created_at = now;
    cards.push_back(std::move(it));
  }
  ASSERT_TRUE(org::write_inbox(home / "state/inbox.json", cards));

  CtlSession s(google_env(google));
  // The tokens must be in the vault before the sync, and the sync must be complete before a card
  // is accepted, because the draft is made from the mirror.
  store_ann_tokens(s, google);
  s.ok("gmail_sync", {{"accountId", "acct-ann"}, {"email", "ann@example.com"}});
  ASSERT_FALSE(s.event("gmail:sync-progress", [](const Json& p) { return p["backfill_complete"] == true; }).is_null());
  // Only the drafts ask the model: the mail index and the detectors stay off.
  s.ok("assistant_configure",
       {{"prefs",
         {{"model", {{"kind", "remote"}, {"provider_id", "p"}, {"base_url", model.base_url()}, {"model", "m"}}},
          {"heartbeat_every", "off"},
          {"mail", false},
          {"orders", false},
          {"follow_ups", false}}}});
  EXPECT_EQ(s.ok("assistant_open"), (Json{{"state", "open"}}));
  // The cards' account is shared with the assistant, as the mail its cards come from is.
  s.ok("assistant_google_share", {{"accountId", "acct-ann"},
                                  {"email", "ann@example.com"},
                                  {"scopes", {"https://www.googleapis.com/auth/gmail.readonly"}}});

  // Returns null for an unknown id without recording a failure itself; the comparison at the call
  // then fails, as null equals no draft.
  auto card_of = [](const Json& items, const std::string& id) {
    for (const auto& item : items)
      if (item["id"] == id) return item;
    return Json();
  };
  // The answer is queued before the accept, which sets off the draft request. It comes inside a
  // code fence, and the draft on the card must be the text without the fence lines.
  model.push(run_fixture::text("```\nHi Bob,\n\nThursday works for me.\n```"));
  s.ok("assistant_inbox_action", {{"id", "item-shell"}, {"action", {{"action", "accept"}}}});
  const auto updated = inbox_event(s, "updated");
  EXPECT_EQ(updated["id"], "item-shell");
  EXPECT_EQ(updated["item"]["draft"], "Hi Bob,\n\nThursday works for me.") << updated;
  EXPECT_EQ(card_of(s.ok("assistant_inbox_list")["items"], "item-shell")["draft"], "Hi Bob,\n\nThursday works for me.");
  // Exactly one request, checked before the first is indexed. Its second message is the one that
  // carries the thread.
  ASSERT_EQ(model.requests().size(), 1u);
  const std::string shown = model.requests()[0].messages.at(1).content;
  const auto first = shown.find("Lunch on Thursday?");
  EXPECT_NE(first, std::string::npos) << shown;
  EXPECT_GT(shown.find("Or Friday, if that suits you better."), first) << shown;  // oldest first

  s.send("serve_configure", Json{{"enabled", true}, {"lan", false}}.dump());
  // The server starts while the assistant is already open, so the wait goes on until the status
  // says it hosts the assistant; before that, the inbox route could not be relied on.
  const auto served = settled(s, true);
  (void)s.reply();
  // This answer has no fence, so it has to land on the card unchanged.
  model.push(run_fixture::text("Friday it is."));
  // Over HTTP the id is in the path and the action is the body itself, where the shell's command
  // nests it under "action".
  auto [status, text] = call(served, "PATCH", "/assistant/inbox/item-served", R"({"action":"accept"})");
  EXPECT_EQ(status, 200) << text;
  const auto served_update = inbox_event(s, "updated");
  EXPECT_EQ(served_update["id"], "item-served") << served_update;
  EXPECT_EQ(card_of(s.ok("assistant_inbox_list")["items"], "item-served")["draft"], "Friday it is.");
  // One draft each: the accept and the draft are the cards' two changes.
  EXPECT_EQ(model.requests().size(), 2u);
  for (const auto& item : s.ok("assistant_inbox_list")["items"]) EXPECT_EQ(item["revision"], 2) << item;
  EXPECT_EQ(s.end(), 0);
}

TEST_F(OrganizerCommands, TheMailIndexFileShowsInTheStatusAndClearingRemovesIt) {
  // Put in place before the session starts, so that opening the assistant finds an index on disk.
  write_file(mail_file(), read_file(kMailFixture));
  CtlSession s(env());
  // No model: the mail loop leaves the pending entry as it is (with a model it would drop
  // it, as no mirror holds its message).
  s.ok("assistant_configure", {{"prefs", {{"heartbeat_every", "off"}}}});
  EXPECT_EQ(s.ok("assistant_open"), (Json{{"state", "open"}}));
  // The numbers come from the fixture: two messages, one summarized and one still pending. The
  // preferences above do not mention mail, so enabled being true shows that it is on unless
  // switched off.
  EXPECT_EQ(s.ok("assistant_status")["mail_index"],
            (Json{{"enabled", true},
                  {"limit", 3000},
                  {"messages", 2},
                  {"summarized", 1},
                  {"pending", 1},
                  {"unembedded", 0},
                  {"target", 2},
                  {"downloading", nullptr}}));
  // Forgetting the address of the withheld entry deletes it from the file.
  ASSERT_NE(read_file(mail_file()).find("bob@example.com"), std::string::npos);
  // The address is given in mixed case and the file holds it in lower case, so forgetting has to
  // match regardless of case.
  s.ok("assistant_google_forget", {{"email", "Bob@Example.com"}});
  EXPECT_EQ(read_file(mail_file()).find("bob@example.com"), std::string::npos);

  EXPECT_EQ(s.ok("assistant_mail_clear")["mail_index"]["messages"], 0);
  // Clearing removes the file itself instead of leaving an empty index, and the status must then
  // read zero without it.
  EXPECT_FALSE(fs::exists(mail_file()));
  EXPECT_EQ(s.ok("assistant_status")["mail_index"]["messages"], 0);
  EXPECT_EQ(s.end(), 0);
}

// The shared account's synced mail is summarised by the scripted model in one announced
// pass, counted in the status; switching mail off empties the index with one event.
TEST_F(OrganizerCommands, SharedMailIsSummarisedAndSwitchingMailOffEmptiesTheIndex) {
  google_standin::Json messages = google_standin::Json::array();
  // Three messages in threads of their own, dated 01:00, 02:00 and 03:00 on the same day, so m3 is
  // the newest.
  for (int i = 1; i <= 3; ++i)
    messages.push_back({{"id", "m" + std::to_string(i)},
                        {"threadId", "t" + std::to_string(i)},
                        {"labelIds", {"INBOX"}},
                        {"internalDate", "1700000000000"},
                        {"snippet", "Note " + std::to_string(i)},
                        {"headers",
                         {{"From", "bob@example.com"},
                          {"To", "ann@example.com"},
                          {"Subject", "Note " + std::to_string(i)},
                          {"Date", "Mon, 9 Mar 2026 0" + std::to_string(i) + ":00:00 +0000"}}},
                        {"text", "The text of note " + std::to_string(i)}});
  google_standin::GoogleStandin google{
      {{"client_id", "cid"},
       {"client_secret", "cs"},
       {"accounts", {{{"email", "ann@example.com"}, {"refresh_tokens", {"r-ann"}}, {"history_id", 1000}, {"messages", messages}}}}}};
  run_fixture::ScriptedServer model;
  // The model hands out its answers in the order they were queued, and the pass starts with the
  // newest message. So "Third note." comes first and must end up on m3, which is checked in the
  // stored file.
  for (const char* summary : {"Third note.", "Second note.", "First note."}) model.push(run_fixture::text(summary));

  auto vars = env();
  for (std::string v : {"KORVELITH_GOOGLE_BASE=" + google.base(), std::string("GOOGLE_OAUTH_CLIENT_ID=cid"),
                        std::string("GOOGLE_OAUTH_CLIENT_SECRET=cs"), std::string("DBUS_SESSION_BUS_ADDRESS=disabled:"),
                        std::string("KORVELITH_SCHEDULER_TICK_SECS=1")})
    vars.push_back(std::move(v));
  CtlSession s(vars);
  const Json tokens = {{"access_token", google.issue_access_token("ann@example.com")},
                       {"refresh_token", "r-ann"},
                       {"expires_at", std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                                          .count()}};
  EXPECT_EQ(s.ok("secrets_set", {{"store", "gmail-tokens"}, {"id", "acct-ann"}, {"value", tokens.dump()}}), nullptr);
  s.ok("gmail_sync", {{"accountId", "acct-ann"}, {"email", "ann@example.com"}});
  ASSERT_FALSE(s.event("gmail:sync-progress", [](const Json& p) { return p["backfill_complete"] == true; }).is_null());
  Json prefs = {{"model", {{"kind", "remote"}, {"provider_id", "p"}, {"base_url", model.base_url()}, {"model", "m"}}},
                {"heartbeat_every", "off"},
                {"orders", false},
                {"follow_ups", false}};
  s.ok("assistant_configure", {{"prefs", prefs}});
  EXPECT_EQ(s.ok("assistant_open"), (Json{{"state", "open"}}));
  s.ok("assistant_google_share", {{"accountId", "acct-ann"}, {"email", "ann@example.com"}, {"scopes", {"gmail.readonly"}}});

  // `want` runs after the type has matched, so the predicates below may read "busy" and "status"
  // without checking that the event has them.
  auto mail_event = [&](const std::function<bool(const Json&)>& want) {
    return s.event("assistant:event", [&](const Json& e) { return e.value("type", "") == "mail_index" && want(e); });
  };
  EXPECT_FALSE(mail_event([](const Json& e) { return e["busy"] == true; }).is_null());
  // Waits for the end of the pass and not merely for an idle moment: busy has to be false with all
  // three messages summarized.
  const auto done = mail_event([](const Json& e) { return e["busy"] == false && e["status"]["summarized"] == 3; });
  ASSERT_FALSE(done.is_null());
  EXPECT_EQ(done["status"]["messages"], 3);
  EXPECT_EQ(done["status"]["pending"], 0);
  const auto status = s.ok("assistant_status")["mail_index"];
  EXPECT_EQ(status["summarized"], 3) << status;
  // One request for each message; a fourth would mean that something was summarised twice.
  EXPECT_EQ(model.requests().size(), 3u);
  const auto stored = Json::parse(read_file(mail_file()));
  EXPECT_EQ(stored["messages"]["m3"]["summary"], "Third note.") << stored;

  // Off: emptied and announced once; off again says nothing, so the next event is that of
  // switching it on.
  prefs["mail"] = false;
  s.ok("assistant_configure", {{"prefs", prefs}});
  // (The pass's own events, not taken above, all show three messages.)
  const auto off = mail_event([](const Json& e) { return e["status"]["messages"] == 0; });
  EXPECT_EQ(off["busy"], false);
  EXPECT_EQ(off["status"]["enabled"], false);
  EXPECT_EQ(off["status"]["messages"], 0);
  EXPECT_FALSE(fs::exists(mail_file()));
  // The same preferences once more, which is no change and should be silent.
  s.ok("assistant_configure", {{"prefs", prefs}});
  prefs["mail"] = true;
  s.ok("assistant_configure", {{"prefs", prefs}});
  // An announcement of the second switch-off would also show zero messages and would be taken here
  // first, with enabled false. Finding true therefore proves that it said nothing.
  EXPECT_EQ(mail_event([](const Json& e) { return e["status"]["messages"] == 0; })["status"]["enabled"], true);
  EXPECT_EQ(s.end(), 0);
}

// A mail index that cannot be read must neither block the opening nor be lost: the assistant
// starts with an empty one and the old file is kept under another name.
TEST_F(OrganizerCommands, ADamagedMailIndexIsSetAsideAndTheAssistantOpens) {
  // This is well-formed JSON, but its one message has an account and nothing else, so it is the
  // shape of the entry that is refused and not the syntax.
  const std::string damaged = "{\"messages\": {\"1\": {\"account\": \"a\"}}}";
  write_file(mail_file(), damaged);
  CtlSession s(env());
  open(s);
  EXPECT_EQ(s.ok("assistant_status")["mail_index"]["messages"], 0);
  EXPECT_FALSE(fs::exists(mail_file()));
  std::vector<fs::path> aside;
  // The name is matched by its beginning, as what follows it is not fixed. Exactly one such file
  // may exist, and it must still hold the damaged text byte for byte.
  for (const auto& e : fs::directory_iterator(home / "state"))
    if (e.path().filename().string().starts_with("mail-index.json.unreadable-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), damaged);
  EXPECT_EQ(s.end(), 0);
}

}  // namespace

// The calendar events tool from the window's chat: after a calendar sync and a share, it
// lists the mirrored events without asking Google, and reads live a window the mirror
// does not hold.
TEST_F(OrganizerCommands, TheCalendarToolReadsTheSyncedMirrorAndGoogleBeyondIt) {
  // An hour from now, so the event falls inside the "next_7_days" range asked for below.
  const auto soon = korvelith_agent::clock::LocalTime::now().plus(std::chrono::hours(1));
  auto event = [](const std::string& id, const std::string& summary, const korvelith_agent::clock::LocalTime& at) {
    return google_standin::Json{{"id", id},
                                {"status", "confirmed"},
                                {"summary", summary},
                                {"start", {{"dateTime", at.rfc3339()}}},
                                {"end", {{"dateTime", at.plus(std::chrono::minutes(30)).rfc3339()}}}};
  };
  // The events are filed under their calendar's id, which for this primary calendar is the
  // account's address.
  google_standin::GoogleStandin google{
      {{"client_id", "cid"},
       {"client_secret", "cs"},
       {"accounts",
        {{{"email", "ann@example.com"},
          {"refresh_tokens", {"r-ann"}},
          {"calendars", {{{"id", "ann@example.com"}, {"summary", "Ann"}, {"primary", true}, {"accessRole", "owner"}}}},
          {"events", {{"ann@example.com", {event("e1", "Dentist", soon)}}}}}}}}};
  CtlSession s(google_env(google));
  store_ann_tokens(s, google);
  // The single event goes into the mirror here, before the assistant is opened or anything is
  // shared.
  EXPECT_EQ(s.ok("calendar_sync", {{"accountId", "acct-ann"}, {"email", "ann@example.com"}}),
            (Json{{"added", 1}, {"deleted", 0}}));
  open(s);
  // Syncing alone gives the assistant nothing to read: until the account is shared, the tool
  // answers with its own message about a missing calendar, even though the mirror already holds
  // the event.
  EXPECT_EQ(s.ok("assistant_google_tool", {{"name", "list_calendar_events"}, {"arguments", Json::object()}}),
            (Json{{"content", "Error: " + std::string(korvelith_agent::tools::google_tools::kNoCalendar)},
                  {"is_error", true}}))
      << "nothing shared yet";
  s.ok("assistant_google_share",
       {{"accountId", "acct-ann"}, {"email", "ann@example.com"}, {"scopes", {"https://www.googleapis.com/auth/calendar"}}});
  // Drops the requests made by the sync and the share, so the empty list checked below speaks for
  // the tool call alone.
  google.clear_requests();
  const Json listed =
      s.ok("assistant_google_tool", {{"name", "list_calendar_events"}, {"arguments", {{"range", "next_7_days"}}}});
  EXPECT_EQ(listed["is_error"], false) << listed;
  EXPECT_NE(listed["content"].get<std::string>().find("Dentist"), std::string::npos) << listed;
  EXPECT_TRUE(google.requests().empty()) << "the mirror holds the window";
  const Json live = s.ok("assistant_google_tool",
                         {{"name", "list_calendar_events"}, {"arguments", {{"from", "2035-01-01"}, {"to", "2035-01-02"}}}});
  EXPECT_NE(live["content"].get<std::string>().find("Events: 0"), std::string::npos) << live;
  EXPECT_FALSE(google.requests_of("events.list").empty());
  EXPECT_EQ(s.end(), 0);
}
