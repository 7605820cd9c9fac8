// The mail index as the window sees it: korvelithctl's shell on a state folder that holds
// an index file, its counts in the status, clearing it, forgetting an address, and a
// damaged file that no longer keeps the assistant shut.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "korvelith_build_paths.h"
#include "korvelith_testing/ctl_session.hpp"
#include "korvelith_testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
using korvelith_testing::CtlSession;
using korvelith_testing::read_file;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;
using Json = nlohmann::json;

// Runs the shell against a state folder prepared on disk, then compares what its commands answer
// with what is left in that folder. Each test writes the index file before starting the session,
// so the assistant meets it when it opens. The fixture supplies the environment that points the
// shell at the folder, and the configure and open calls that come before the first status.
const fs::path kFixture = fs::path(KORVELITH_SOURCE_DIR) / "libs/korvelith-agent/tests/data/mail/mail-index.json";

class MailIndexCommands : public ::testing::Test {
 protected:
  std::vector<std::string> env() const {
    std::vector<std::string> vars = {"KORVELITH_ASSISTANT_STATE_DIR=" + state().string(),
                                     "KORVELITH_VAULT_KEY_STORE=file"};
    for (auto& v : CtlSession::home_env(home.path())) vars.push_back(v);
    return vars;
  }
  fs::path state() const { return home / "state"; }
  fs::path file() const { return state() / "mail-index.json"; }
  static void open(CtlSession& s) {
    s.ok("assistant_configure",
         {{"prefs",
           {{"model", {{"kind", "remote"}, {"provider_id", "p"}, {"base_url", "http://127.0.0.1:9/v1"}, {"model", "m"}}},
            {"heartbeat_every", "off"}}}});
    EXPECT_EQ(s.ok("assistant_open"), (Json{{"state", "open"}}));
  }

  TempDir home;
};

TEST_F(MailIndexCommands, StatusShowsTheFileAndClearingRemovesIt) {
  write_file(file(), read_file(kFixture));
  CtlSession s(env());
  open(s);
  // The whole object is compared, so a field added to the status has to be added here too. The
  // fixture's two messages split into one summarized and one pending.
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
  ASSERT_NE(read_file(file()).find("bob@example.com"), std::string::npos);
  // The file spells the address in lower case and the command does not, so forgetting has to
  // ignore case. The file is read straight after the reply, so the deletion must be on disk by
  // then.
  s.ok("assistant_google_forget", {{"email", "Bob@Example.com"}});
  EXPECT_EQ(read_file(file()).find("bob@example.com"), std::string::npos);

  EXPECT_EQ(s.ok("assistant_mail_clear")["mail_index"]["messages"], 0);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(s.ok("assistant_status")["mail_index"]["messages"], 0);
  EXPECT_EQ(s.end(), 0);
}

TEST_F(MailIndexCommands, ADamagedFileIsSetAsideAndTheAssistantOpens) {
  // This parses as JSON; the damage is in its shape, an entry holding nothing but an account.
  const std::string damaged = "{\"messages\": {\"1\": {\"account\": \"a\"}}}";
  write_file(file(), damaged);
  CtlSession s(env());
  open(s);
  EXPECT_EQ(s.ok("assistant_status")["mail_index"]["messages"], 0);
  EXPECT_FALSE(fs::exists(file()));
  std::vector<fs::path> aside;
  // Only the start of the new name is fixed here, so the folder is searched by prefix. Exactly one
  // copy must exist, byte for byte the same as the damaged file.
  for (const auto& e : fs::directory_iterator(state()))
    if (e.path().filename().string().starts_with("mail-index.json.unreadable-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), damaged);
  EXPECT_EQ(s.end(), 0);
}

}  // namespace
