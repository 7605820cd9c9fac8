// The mail and calendar mirrors as a new owner drives them with korvelithctl: the real
// vault (its key in a file), the Google stand-in on loopback, a home of the test's own.

#include "korvelith_testing/ctl_session.hpp"
#include "korvelith_testing/testing.hpp"

#include <google_standin/google_standin.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <algorithm>
#include <map>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace {

namespace fs = std::filesystem;
using google_standin::GoogleStandin;
using korvelith_testing::CtlSession;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kNotOpened = "path is not inside a folder you have opened in Korvelith";

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// An instant `days` from now, as Google writes one.
std::string days_from_now(int days) {
  const auto at = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + days * 24h);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", at);
}

google_standin::Json message(int n) {
  return {{"id", fmt::format("m{}", n)},
          {"threadId", fmt::format("t{}", n)},
          {"labelIds", {"INBOX"}},
          {"internalDate", "1700000000000"},
          {"snippet", "Hi"},
          {"headers", {{"From", "bob@example.com"}, {"Subject", fmt::format("Note {}", n)}}},
          {"text", "plain body"}};
}

google_standin::Json fixture() {
  google_standin::Json many = google_standin::Json::array();
  for (int n = 0; n < 40; ++n) many.push_back(message(100 + n));
  google_standin::Json event = {{"id", "ev1"},
                                {"status", "confirmed"},
                                {"summary", "Standup"},
                                {"start", {{"dateTime", days_from_now(1)}}},
                                {"end", {{"dateTime", days_from_now(2)}}}};
  return {{"client_id", "cid"},
          {"client_secret", "cs"},
          {"accounts",
           {{{"email", "ann@example.com"},
             {"refresh_tokens", {"r-ann"}},
             {"history_id", 1000},
             {"messages", {message(1), message(2)}},
             {"calendars", {{{"id", "ann@example.com"}, {"summary", "Ann"}, {"primary", true}, {"accessRole", "owner"}}}},
             {"events", {{"ann@example.com", {event}}}}},
            {{"email", "bob@example.com"}, {"refresh_tokens", {"r-bob"}}, {"history_id", 50}, {"messages", many}}}}};
}

// Names, sizes and change times of everything below a folder.
std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> snapshot(const fs::path& dir) {
  std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    out[entry.path().lexically_relative(dir).string()] = {
        static_cast<std::uintmax_t>(st.st_size), st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
  }
  return out;
}

class MirrorCommands : public ::testing::Test {
 protected:
  std::vector<std::string> env() const {
    auto e = CtlSession::home_env(home.path());
    e.push_back("KORVELITH_VAULT_KEY_STORE=file");
    e.push_back("KORVELITH_GOOGLE_BASE=" + standin.base());
    e.push_back("GOOGLE_OAUTH_CLIENT_ID=cid");
    e.push_back("GOOGLE_OAUTH_CLIENT_SECRET=cs");
    e.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");
    return e;
  }
  // What the page stores after a sign-in.
  static Json record(const std::string& access, std::int64_t expires_at, const std::string& refresh) {
    return {{"access_token", access}, {"refresh_token", refresh}, {"expires_at", expires_at}};
  }
  static void store(CtlSession& s, const std::string& id, const Json& tokens) {
    EXPECT_EQ(s.ok("secrets_set", {{"store", "gmail-tokens"}, {"id", id}, {"value", tokens.dump()}}), nullptr);
  }
  static Json sync_args(const std::string& id, const std::string& email) {
    return {{"accountId", id}, {"email", email}};
  }

  GoogleStandin standin{fixture()};
  TempDir home;
  fs::path integrations = home / ".config/korvelith/integrations";
  fs::path gmail = integrations / "gmail";
  fs::path calendar = integrations / "calendar";
};

TEST_F(MirrorCommands, SyncsIncrementallyRenewsOnceAndKeepsAStatusTextAsItsError) {
  CtlSession s(env());
  const std::string access = standin.issue_access_token("ann@example.com");
  store(s, "acct-ann", record(access, unix_now() + 3600, "r-ann"));

  // The first sync starts the download and answers at once; its progress reaches the page.
  EXPECT_EQ(s.ok("gmail_sync", sync_args("acct-ann", "Ann@Example.com")),
            (Json{{"added", 0}, {"deleted", 0}, {"downloading", true}}));
  EXPECT_EQ(s.last_text(), R"({"ok":{"added":0,"deleted":0,"downloading":true}})");
  auto done = s.event("gmail:sync-progress", [](const Json& p) { return p["backfill_complete"] == true; });
  ASSERT_FALSE(done.is_null());
  EXPECT_EQ(done["account_id"], "acct-ann");
  EXPECT_EQ(done["email"], "ann@example.com");
  EXPECT_EQ(done["held"], 2);
  for (const char* name : {"index.json", "labels.json", "sync-state.json", "messages/m1.json", "messages/m2.json"})
    EXPECT_TRUE(fs::is_regular_file(gmail / "acct-ann" / name)) << name;
  EXPECT_EQ(fs::status(gmail / "acct-ann").permissions() & fs::perms::all, fs::perms::owner_all);

  // The next one reads the mailbox history: one request.
  standin.add_message("ann@example.com", message(3));
  standin.clear_requests();
  EXPECT_EQ(s.ok("gmail_sync", {{"accountId", "acct-ann"}, {"email", "ann@example.com"}, {"force", nullptr},
                                {"skipIfRecentSecs", nullptr}}),
            (Json{{"added", 1}, {"deleted", 0}, {"downloading", false}}));
  EXPECT_EQ(standin.requests_of("history.list").size(), 1u);
  EXPECT_TRUE(standin.requests_of("messages.list").empty());
  EXPECT_TRUE(fs::is_regular_file(gmail / "acct-ann/messages/m3.json"));

  // The calendar mirror: its three files and its counts; a skipped sync is 0 and 0 with
  // no event (an announced sync sends its event before it answers).
  EXPECT_EQ(s.ok("calendar_sync", sync_args("acct-ann", "ann@example.com")), (Json{{"added", 1}, {"deleted", 0}}));
  for (const char* name : {"calendars.json", "events.json", "sync-state.json"})
    EXPECT_TRUE(fs::is_regular_file(calendar / "acct-ann" / name)) << name;
  for (Json p = s.event("calendar:sync-progress"); p["syncing"] != false; p = s.event("calendar:sync-progress"))
    ASSERT_FALSE(p.is_null());
  for (const auto& line :
       s.exchange("calendar_sync " + Json{{"accountId", "acct-ann"}, {"email", "ann@example.com"}, {"force", false},
                                          {"skipIfRecentSecs", 3600}}.dump())) {
    EXPECT_NE(line.value("event", ""), "calendar:sync-progress") << line;
    if (line.contains("ok")) EXPECT_EQ(line["ok"], (Json{{"added", 0}, {"deleted", 0}}));
  }

  // Google turns the token down before it expires: the status text is the sync's error and
  // its last_error, and nothing is retried or renewed.
  standin.revoke(access);
  standin.clear_requests();
  const std::string refused = s.err("gmail_sync", sync_args("acct-ann", "ann@example.com"));
  EXPECT_NE(refused.find("401"), std::string::npos) << refused;
  const auto state = Json::parse(korvelith_testing::read_file(gmail / "acct-ann/sync-state.json"));
  EXPECT_EQ(state["last_error"], refused);
  EXPECT_EQ(standin.requests_of("history.list").size(), 1u);
  EXPECT_TRUE(standin.requests_of("token").empty());

  // Once the record has expired, a mail and a calendar sync started together renew it once.
  store(s, "acct-ann", record(access, unix_now() - 10, "r-ann"));
  standin.clear_requests();
  standin.add_fault({.route = "token", .count = 1, .delay = 300ms});
  s.send("gmail_sync", sync_args("acct-ann", "ann@example.com").dump());
  s.send("calendar_sync", Json{{"accountId", "acct-ann"}, {"email", "ann@example.com"}, {"force", true}}.dump());
  for (int i = 0; i < 2; ++i) {
    auto reply = s.reply();
    EXPECT_TRUE(reply.contains("ok")) << reply;
  }
  EXPECT_EQ(standin.requests_of("token").size(), 1u);
  const auto renewed = Json::parse(korvelith_testing::read_file(gmail / "acct-ann/sync-state.json"));
  EXPECT_TRUE(renewed["last_error"].is_null()) << renewed;
}

TEST_F(MirrorCommands, RefusesUnusableIdsAndTrashesOnlyAForgottenAccountsFolder) {
  CtlSession s(env());
  for (const char* id : {"..", "a/b", "a\\b", "", "."}) {
    SCOPED_TRACE(id);
    const std::string quoted = Json(id).dump();
    EXPECT_EQ(s.err("gmail_sync", sync_args(id, "ann@example.com")), "unusable account id " + quoted);
    EXPECT_EQ(s.err("calendar_sync", sync_args(id, "ann@example.com")), "unusable account id " + quoted);
    for (const char* command : {"gmail_sync_cancel", "gmail_mailbox_forget", "calendar_sync_cancel", "calendar_forget"})
      EXPECT_EQ(s.ok(command, {{"accountId", id}}), nullptr) << command;
  }
  EXPECT_FALSE(fs::exists(home / ".config/korvelith/integrations"));
  for (const char* command : {"gmail_sync_cancel", "gmail_mailbox_forget", "calendar_sync_cancel", "calendar_forget"})
    EXPECT_EQ(s.ok(command, {{"accountId", "never-synced"}}), nullptr) << command;
  EXPECT_TRUE(s.err("gmail_sync", {{"accountId", 7}, {"email", "x"}}).starts_with("invalid args `accountId`"));

  // Forgetting during the download ends it: no further request, no further write.
  store(s, "acct-bob", record(standin.issue_access_token("bob@example.com"), unix_now() + 3600, "r-bob"));
  standin.add_fault({.route = "messages.get", .count = 1000, .delay = 100ms});
  EXPECT_EQ(s.ok("gmail_sync", sync_args("acct-bob", "bob@example.com"))["downloading"], true);
  auto listed = s.event("gmail:sync-progress", [](const Json& p) { return p["total"] == 40; });
  ASSERT_FALSE(listed.is_null());
  ASSERT_TRUE(korvelith_testing::eventually([&] { return fs::exists(gmail / "acct-bob/messages/m102.json"); }));
  EXPECT_EQ(s.ok("gmail_mailbox_forget", {{"accountId", "acct-bob"}}), nullptr);
  const auto asked = standin.requests_of("messages.get").size();
  const auto left = snapshot(gmail / "acct-bob");
  // The fetch in flight at the forget has long come back after a second.
  std::this_thread::sleep_for(1s);
  EXPECT_LE(standin.requests_of("messages.get").size(), asked + 1) << "the download ended";
  EXPECT_EQ(snapshot(gmail / "acct-bob"), left);
  EXPECT_LT(std::ranges::count_if(left, [](const auto& e) { return e.first.starts_with("messages/"); }), 40);

  // The page then trashes the folder; nothing else under integrations/ goes that way.
  fs::create_directories(calendar / "acct-bob");
  const fs::path beside = write_file(gmail / "notes.txt", "x");
  fs::create_directories(gmail / "acct-ann");
  fs::create_symlink(gmail / "acct-ann", gmail / "link");
  fs::create_directories(integrations / "other/acct-bob");
  // Links under the right names: an account folder of the other mirror, and parents that
  // lead into the mirror folder (one of them under the mirror's own names).
  fs::create_symlink(gmail / "acct-ann", calendar / "acct-ann");
  fs::create_directories(home / "x/integrations");
  fs::create_symlink(gmail, home / "x/alias");
  fs::create_symlink(gmail, home / "x/integrations/gmail");
  for (const fs::path& refused :
       {beside, gmail, calendar, integrations, gmail / "link", gmail / "link/", integrations / "other/acct-bob",
        gmail / "acct-ann/../acct-ann/..", calendar / "acct-ann", calendar / "acct-ann/", home / "x/alias/acct-ann",
        home / "x/integrations/gmail/acct-ann"}) {
    EXPECT_EQ(s.err("move_to_trash", {{"path", refused.string()}}), kNotOpened) << refused;
    EXPECT_TRUE(fs::exists(refused)) << refused;
  }
  EXPECT_TRUE(fs::is_directory(gmail / "acct-ann"));
  for (const fs::path& account : {gmail / "acct-bob", calendar / "acct-bob"}) {
    EXPECT_EQ(s.ok("move_to_trash", {{"path", account.string()}}), nullptr) << account;
    EXPECT_FALSE(fs::exists(account));
  }
  std::set<std::string> trashed;
  for (const auto& e : fs::directory_iterator(home / "data/Trash/files")) trashed.insert(e.path().filename().string());
  EXPECT_EQ(trashed.size(), 2u);
  EXPECT_TRUE(trashed.contains("acct-bob"));
}

// With no home folder at all (no HOME, a user the system does not know) the mirrors live
// in the temporary folder and the commands behave as usual.
TEST_F(MirrorCommands, WithoutAHomeTheTemporaryFolderHoldsTheMirrors) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming a user without a passwd entry takes root";
  TempDir tmp;
  fs::permissions(tmp.path(), fs::perms::all);
  CtlSession s({"HOME=", "TMPDIR=" + tmp.path().string(), "KORVELITH_VAULT_KEY_STORE=file",
                "KORVELITH_GOOGLE_BASE=" + standin.base()},
               {"setpriv", "--reuid=48157", "--regid=48157", "--clear-groups"});
  // An id no folder may take is refused before the shared folder is touched.
  for (const char* command : {"gmail_sync", "calendar_sync"})
    EXPECT_EQ(s.err(command, sync_args("..", "ann@example.com")), "unusable account id \"..\"") << command;
  EXPECT_TRUE(fs::is_empty(tmp.path())) << "no mirror root made for a refused id";
  EXPECT_EQ(s.ok("gmail_sync", sync_args("acct-1", "ann@example.com"))["downloading"], true);
  auto failed = s.event("gmail:sync-progress", [](const Json& p) { return !p["last_error"].is_null(); });
  EXPECT_TRUE(failed["last_error"].get<std::string>().starts_with("Secure credential storage: ")) << failed;
  EXPECT_TRUE(fs::is_regular_file(tmp / "korvelith-integrations-gmail/acct-1/sync-state.json"));
  EXPECT_EQ(fs::symlink_status(tmp / "korvelith-integrations-gmail").permissions(), fs::perms::owner_all)
      << "made owner-only in the shared folder";
  EXPECT_EQ(s.ok("gmail_mailbox_forget", {{"accountId", "acct-1"}}), nullptr);
  const std::string refused = s.err("calendar_sync", sync_args("acct-1", "ann@example.com"));
  EXPECT_TRUE(refused.starts_with("Secure credential storage: ")) << refused;
  EXPECT_TRUE(fs::is_regular_file(tmp / "korvelith-integrations-calendar/acct-1/sync-state.json"));
}

// The temporary folder is every user's: a root there that is a link, another user's, or
// open to others is refused, and nothing is written through it.
TEST_F(MirrorCommands, WithoutAHomeATemporaryRootNotTheUsersOwnIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming a user without a passwd entry takes root";
  constexpr uid_t kUser = 48157;
  TempDir tmp;
  fs::permissions(tmp.path(), fs::perms::all);
  const fs::path mail_root = tmp / "korvelith-integrations-gmail", cal_root = tmp / "korvelith-integrations-calendar";
  const fs::path elsewhere = tmp / "elsewhere";
  fs::create_directories(elsewhere);
  ASSERT_EQ(::chown(elsewhere.c_str(), kUser, kUser), 0);
  fs::create_directory_symlink(elsewhere, mail_root);
  fs::create_directories(cal_root);
  fs::permissions(cal_root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  ASSERT_EQ(::chown(cal_root.c_str(), kUser, kUser), 0);
  CtlSession s({"HOME=", "TMPDIR=" + tmp.path().string(), "KORVELITH_VAULT_KEY_STORE=file",
                "KORVELITH_GOOGLE_BASE=" + standin.base()},
               {"setpriv", "--reuid=48157", "--regid=48157", "--clear-groups"});
  EXPECT_EQ(s.err("gmail_sync", sync_args("acct-1", "ann@example.com")),
            mail_root.string() + " is refused as the mirror folder: it is a link");
  EXPECT_EQ(s.err("calendar_sync", sync_args("acct-1", "ann@example.com")),
            cal_root.string() + " is refused as the mirror folder: other users may open it");
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_TRUE(fs::is_empty(cal_root));

  // Another user's folder, private as it may be, is refused too; the user's own private
  // one is used.
  fs::remove(mail_root);
  fs::create_directory(mail_root);
  fs::permissions(mail_root, fs::perms::owner_all);
  EXPECT_EQ(s.err("gmail_sync", sync_args("acct-1", "ann@example.com")),
            mail_root.string() + " is refused as the mirror folder: it belongs to another user");
  EXPECT_TRUE(fs::is_empty(mail_root));
  fs::permissions(cal_root, fs::perms::owner_all);
  const std::string refused = s.err("calendar_sync", sync_args("acct-1", "ann@example.com"));
  EXPECT_TRUE(refused.starts_with("Secure credential storage: ")) << refused;
  EXPECT_TRUE(fs::is_regular_file(cal_root / "acct-1/sync-state.json"));
}

}  // namespace
