/*
 * Runs the access rules against literal tables of inputs and expected verdicts: commands per
 * window, glob patterns, file paths, web addresses and opener targets. The window, glob, address
 * and opener tests only pass strings, while the FsScope tests build a home folder on disk, because
 * a path's verdict depends on the links found there. Refused rows sit beside granted ones, often
 * one detail apart, so a rule that grows too wide fails as surely as one that grows too narrow.
 * The table loops use non-fatal checks that print the row's input, so one run reports all the
 * wrong rows.
 */
#include "korvelith_lib/access/capabilities.hpp"

#include "korvelith_lib/ipc/command_table.hpp"
#include "korvelith_testing/testing.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace {

namespace cap = korvelith_lib::capabilities;
namespace fs = std::filesystem;
using korvelith_testing::ScopedEnv;
using korvelith_testing::TempDir;

// Grants belong to a window label, not to the app: the same command can be granted to one window
// and refused to another. An unknown label and an empty one get nothing, not even the event emit
// that both small windows have.
TEST(Capabilities, PluginGrantsPerWindow) {
  struct Case {
    const char* window;
    const char* command;
    bool granted;
  };
  const Case cases[] = {
      {"main", "plugin:fs|read_text_file", true},
      {"main", "plugin:http|fetch", true},
      {"main", "plugin:window|set_theme", true},
      {"main", "plugin:window|start_dragging", true},
      {"main", "plugin:window|hide", false},  // windows change only in the core
      {"main", "plugin:window|close", false},
      {"main", "plugin:window|set_size", false},
      {"main", "plugin:shell|spawn", false},
      {"main", "plugin:shell|execute", false},
      {"main", "plugin:opener|open_path", false},
      {"main", "plugin:fs|read_file", false},
      {"dictation-indicator", "plugin:event|listen", true},  // it follows events
      {"dictation-indicator", "plugin:event|emit", true},
      {"dictation-indicator", "plugin:window|start_dragging", true},  // and is its window's drag handle
      {"dictation-indicator", "plugin:window|set_theme", false},
      {"dictation-indicator", "plugin:notification|notify", false},
      {"dictation-indicator", "plugin:window|is_visible", false},
      {"dictation-indicator", "plugin:fs|write_text_file", false},
      {"dictation-indicator", "plugin:fs|remove", false},
      {"dictation-indicator", "plugin:http|fetch", false},
      {"dictation-indicator", "plugin:process|exit", false},
      {"meeting-prompt", "plugin:event|listen", true},
      {"meeting-prompt", "plugin:event|emit", true},
      {"meeting-prompt", "plugin:event|emit_to", true},
      {"meeting-prompt", "plugin:event|unlisten", true},
      {"meeting-prompt", "plugin:window|is_visible", false},
      {"meeting-prompt", "plugin:window|start_dragging", false},
      {"meeting-prompt", "plugin:fs|exists", false},
      {"meeting-prompt", "plugin:http|fetch", false},
      {"somewhere-else", "plugin:event|emit", false},
      {"", "plugin:app|version", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cap::plugin_granted(c.window, c.command), c.granted) << c.window << " " << c.command;

  // The set folds duplicates, so the size counts different commands, and a command listed twice
  // does not raise it. A grant added to or taken from the main window has to change this number
  // too. The begin and end come from two calls, so both must refer to the same underlying list.
  std::set<std::string_view> distinct(cap::main_capability().begin(), cap::main_capability().end());
  EXPECT_EQ(distinct.size(), 145u);
  // The text is compared whole: the command's name stands in it exactly as it was passed.
  EXPECT_EQ(cap::refused_text("plugin:window|hide"), "Command plugin:window|hide not allowed by ACL");
}

// The main window may call the whole command table, while the others get only what is named for
// them.
TEST(Capabilities, AppCommandsOnlyForTheWindowsThatUseThem) {
  std::size_t main_allowed = 0;
  // Each verdict adds 0 or 1, so the sum equals the table's size only when no command is refused.
  // A command newly added to the table is covered without a change here.
  for (const auto& spec : korvelith_lib::ipc::command_table()) main_allowed += cap::app_command_allowed("main", spec.name);
  EXPECT_EQ(main_allowed, korvelith_lib::ipc::command_table().size());
  EXPECT_TRUE(cap::app_command_allowed("meeting-prompt", "meeting_prompt_current"));
  for (const char* window : {"meeting-prompt", "dictation-indicator", "other"}) {
    for (const char* command : {"bash_exec", "secrets_get", "read_text_file", "move_to_trash", "llama_load"})
      EXPECT_FALSE(cap::app_command_allowed(window, command)) << window << " " << command;
  }
  // Being a small window is not enough: the command allowed to the meeting prompt above is refused
  // to the indicator.
  EXPECT_FALSE(cap::app_command_allowed("dictation-indicator", "meeting_prompt_current"));
}

TEST(Capabilities, GlobMatching) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // A single star needs its surrounding text: in "prefs.json.tmp" nothing is left for ".tmp" once
  // "prefs.json." has matched. The double star matches at any depth below a folder but not the
  // folder itself, so a scope that covers both needs the plain "/h/w" pattern as well.
  const Case cases[] = {
      {"/h/prefs.json.*.tmp", "/h/prefs.json.a1b2c3d4.tmp", true},
      {"/h/prefs.json.*.tmp", "/h/prefs.json.x/y.tmp", false},  // `*` stays in one component
      {"/h/prefs.json.*.tmp", "/h/prefs.json.tmp", false},
      {"/h/w/**", "/h/w/a/b/c.json", true},
      {"/h/w/**", "/h/w", false},
      {"/h/w/**", "/h/wx/a", false},
      {"/h/w", "/h/w", true},
      {"/h/w", "/h/w/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cap::glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

// A home folder with a few of the files the scope speaks of. Many paths in the tables are never
// created, so the check must also judge paths that do not exist yet, as a write or mkdir needs.
class FsScope : public ::testing::Test {
 protected:
  // Members are initialised in this order, and each path is built from the one before, so the
  // temporary directory has to stay first.
  TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path config = home / ".config" / "korvelith";
  ScopedEnv env{"HOME", (dir.path() / "home").string()};

  void SetUp() override {
    fs::create_directories(config / "workspaces" / "_inbox");
    fs::create_directories(config / "assistant");
    fs::create_directories(home / ".korvelith-native");
    korvelith_testing::write_file(home / ".korvelith-native" / "authorized-roots.json", "{\"approved\":[]}");
    korvelith_testing::write_file(config / "prefs.json", "{}");
    korvelith_testing::write_file(config / "assistant" / "jobs.json", "[]");
  }

  // Reduces the result to yes or no. The tests that care about the refusal text or the resolved
  // path call check_fs_path themselves.
  bool allowed(const char* command, const fs::path& p) { return cap::check_fs_path(command, p.string(), home).has_value(); }
};

TEST_F(FsScope, ThePartsExamples) {
  struct Case {
    const char* command;
    fs::path path;
    bool allowed;
  };
  // The verdict depends on command and path together: the home folder may be removed under this
  // scope but not listed, and ".config" written but not read. The row with ".." begins inside the
  // allowed workspaces folder, yet is judged as the assistant file it leads to. The "unreadable-"
  // names hold for one component of providers.json only, so neither a child path nor models.json
  // gets in.
  const Case cases[] = {
      {"read_text_file", config / "prefs.json", true},
      {"read_text_file", config / "assistant" / "jobs.json", false},
      {"read_text_file", home / ".korvelith-native" / "authorized-roots.json", false},
      {"write_text_file", config / "prefs.json.k3x9a0zq.tmp", true},
      {"rename", config / "prefs.json.k3x9a0zq.tmp", true},
      {"rename", config / "prefs.json", true},
      {"read_text_file", config / "workspaces" / "_inbox" / "chat.json", true},
      {"mkdir", config / "archive" / "old" / "deep", true},
      {"read_dir", config, true},
      {"exists", config / "models", false},
      {"exists", config / "recordings" / "a.flac", false},
      {"read_text_file", config / "providers.json.tmp", false},
      // An unparsable file is set aside under a name of its own, beside the original.
      {"rename", config / "providers.json.unreadable-20260101T000000-ab12", true},
      {"read_text_file", config / "providers.json.unreadable-x", true},
      {"rename", config / "providers.json.unreadable-x" / "y", false},
      {"rename", config / "models.json.unreadable-x", false},
      {"read_text_file", home / ".config", false},
      {"write_text_file", home / ".config", true},  // the command scope's folders
      {"remove", home, true},
      {"read_dir", home, false},
      {"read_text_file", fs::path("/etc/passwd"), false},
      {"read_text_file", config / "workspaces" / ".." / "assistant" / "jobs.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed(c.command, c.path), c.allowed) << c.command << " " << c.path;

  // A relative path is refused outright, and the message repeats it as given.
  EXPECT_EQ(cap::check_fs_path("read_text_file", "relative/prefs.json", home).error(),
            "forbidden path: relative/prefs.json");
  // The vault was never created, so the refusal does not depend on the file being there.
  auto refused = cap::check_fs_path("read_text_file", (home / ".korvelith-native/vault").string(), home);
  EXPECT_EQ(refused.error(), "forbidden path: " + (home / ".korvelith-native/vault").string());
}

TEST_F(FsScope, LinksAreFollowedBeforeMatching) {
  // A link in an allowed folder leads nowhere the scope does not allow.
  fs::create_directory_symlink(home / ".korvelith-native", config / "workspaces" / "sneaky");
  fs::create_symlink(home / ".korvelith-native" / "authorized-roots.json", config / "workspaces" / "roots.json");
  fs::create_symlink(config / "assistant" / "jobs.json", config / "integrations.json");
  // Here the link is a folder in the middle of the path, so resolving the last component alone
  // would not be enough.
  EXPECT_FALSE(allowed("read_text_file", config / "workspaces" / "sneaky" / "authorized-roots.json"));
  EXPECT_FALSE(allowed("read_dir", config / "workspaces" / "sneaky"));
  EXPECT_FALSE(allowed("read_text_file", config / "workspaces" / "roots.json"));
  EXPECT_FALSE(allowed("read_text_file", config / "integrations.json"));
  // A link that stays inside the scope is fine, and gives its target.
  fs::create_symlink(config / "prefs.json", config / "workspaces" / "prefs-link.json");
  // The result is the resolved target, not the link, so a caller can open the very file that was
  // judged.
  auto target = cap::check_fs_path("read_text_file", (config / "workspaces" / "prefs-link.json").string(), home);
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, fs::canonical(config / "prefs.json"));
}

// With the folder moved, the resolved paths lie outside the home, so the scope has to hold for the
// folder's real place as well. The refusal of the assistant's jobs must move along with it.
TEST_F(FsScope, AConfigurationFolderThatIsALinkStillWorks) {
  fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  // The rename takes the files from SetUp with it, so they are reached only through the link made
  // next.
  fs::rename(config, elsewhere / "korvelith");
  fs::create_directory_symlink(elsewhere / "korvelith", config);
  EXPECT_TRUE(allowed("read_text_file", config / "prefs.json"));
  EXPECT_TRUE(allowed("read_dir", config));
  EXPECT_TRUE(allowed("read_dir", config / "workspaces" / "_inbox"));
  EXPECT_FALSE(allowed("read_text_file", config / "assistant" / "jobs.json"));
}

TEST_F(FsScope, TheMirrorsAreReadOnlyToThePage) {
  // The Trash command admits only an account's own folder; a write here would side-step it.
  const fs::path account = config / "integrations" / "gmail" / "acct-1";
  fs::create_directories(account);
  korvelith_testing::write_file(account / "index.json", "{}");
  struct Case {
    const char* command;
    fs::path path;
    bool allowed;
  };
  // Looking and watching are allowed, changing is not, whether the path is a file, the account's
  // folder, a folder still to be made or the whole integrations folder.
  const Case cases[] = {
      {"read_text_file", account / "index.json", true},
      {"read_dir", account, true},
      {"exists", account / "index.json", true},
      {"watch", config / "integrations", true},
      {"remove", account / "index.json", false},
      {"remove", account, false},
      {"write_text_file", account / "index.json", false},
      {"rename", account / "index.json", false},
      {"mkdir", account / "messages", false},
      {"remove", config / "integrations", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed(c.command, c.path), c.allowed) << c.command << " " << c.path;
}

TEST(Capabilities, HttpScope) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"http://192.168.1.20:11434/api/tags", true},
      {"http://studio.local:8080/v1/models", true},
      {"http://studio:8080/v1/models", true},
      {"http://127.0.0.1:39211/v1/chat/completions", true},
      {"http://127.0.0.1/", true},
      {"http://localhost:5173", true},
      {"http://0.0.0.0:8080/", true},
      {"http://10.1.2.3:80/", true},
      {"http://172.16.0.1:8000/", true},
      {"http://172.31.255.255:8000/", true},
      {"http://100.101.102.103:8000/", true},
      {"https://api.example.com/v1/chat/completions", true},
      {"https://api.example.com:8443/", true},
      {"https://1.2.3.4/", true},
      {"http://172.32.0.1:8000/", false},
      {"http://172.15.0.1:8000/", false},
      {"http://example.com/", false},
      {"http://api.example.com:11434/", false},
      {"http://8.8.8.8/", false},
      {"http://192.169.1.1/", false},
      {"http://[2001:db8::1]:8080/", false},
      {"http://user@example.com@127.0.0.1:1/", true},  // the host is what the client connects to
      {"http://127.0.0.1@example.com/", false},
      {"ftp://127.0.0.1/", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cap::url_allowed(c.url), c.allowed) << c.url;
}

// Only the scheme decides here, so plain http to a public host passes, although url_allowed
// refuses the same address. A bare path has no scheme and is refused.
TEST(Capabilities, OpenerScope) {
  EXPECT_TRUE(cap::opener_allowed("https://example.com/docs"));
  EXPECT_TRUE(cap::opener_allowed("http://example.com/"));
  EXPECT_TRUE(cap::opener_allowed("mailto:someone@example.com"));
  EXPECT_TRUE(cap::opener_allowed("tel:+15551234567"));
  EXPECT_FALSE(cap::opener_allowed("file:///etc/passwd"));
  EXPECT_FALSE(cap::opener_allowed("javascript:alert(1)"));
  EXPECT_FALSE(cap::opener_allowed("smb://server/share"));
  EXPECT_FALSE(cap::opener_allowed("/usr/bin/xterm"));
}

}  // namespace
