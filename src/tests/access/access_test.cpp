#include "korvelith_lib/access/access.hpp"

#include "korvelith_agent/tools.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "korvelith_testing/testing.hpp"

namespace fs = std::filesystem;
namespace ac = korvelith_lib::access;
using korvelith_testing::ScopedEnv;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;

namespace {

constexpr std::string_view kRefused = "path is not inside a folder you have opened in Korvelith";

class Access : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(config / "workspaces" / "_inbox");
    fs::create_directories(config / "assistant" / "sessions");
    fs::create_directories(config / "integrations" / "gmail" / "me");
    fs::create_directories(config / "models" / "owner" / "repo");
    fs::create_directories(config / "recordings" / "r1");
    fs::create_directories(config / "serve");
    write_file(config / "prefs.json", "{}");
    fs::create_directories(work / "a" / "sub");
    fs::create_directories(work / "ab");
    fs::create_directories(work / "models");
    fs::create_directories(home / ".korvelith-native");
    write_file(work / "ab" / "secret.txt", "x");
    fs::create_symlink(work / "ab", work / "a" / "link-out");
    write_file(work / "picked.txt", "p");
    write_file(work / "other.txt", "o");
    state = ac::AccessState::new_state();
  }

  fs::path native() const { return home / ".korvelith-native"; }

  TempDir home_dir;
  TempDir work_dir;
  fs::path home = home_dir.path();
  fs::path work = work_dir.path();
  fs::path config = home / ".config" / "korvelith";
  ScopedEnv home_env{"HOME", home.string()};
  std::shared_ptr<ac::AccessState> state;
};

using Check = std::expected<fs::path, ac::Error> (ac::AccessState::*)(std::string_view) const;

struct Case {
  std::string path;
  std::string error;  // empty: allowed
};

void expect_table(const ac::AccessState& s, Check check, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = (s.*check)(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.path << ": " << (r ? "" : r.error().message());
    } else {
      ASSERT_FALSE(r.has_value()) << c.path << " was allowed as " << r->string();
      EXPECT_EQ(r.error().message(), c.error) << c.path;
    }
  }
}

}  // namespace

TEST_F(Access, EnsureAllowedHandsOutOnlyTheInterfaceStorageAndGrants) {
  ASSERT_TRUE(state->grant_root(work / "a"));
  state->grant_file(work / "picked.txt");
  // Links inside a granted folder into the private folder and to one of its files.
  write_file(native() / "vault", "secret");
  fs::create_symlink(native(), work / "a/link-private");
  fs::create_symlink(native() / "vault", work / "a/picked-link");
  const std::string refused(kRefused);
  expect_table(*state, &ac::AccessState::ensure_allowed,
               {
                   {(config / "prefs.json").string(), ""},
                   {(config / "workspaces/_inbox/new-chat.json").string(), ""},
                   {(config / "recordings/r1/audio.flac").string(), ""},
                   {(config / "models/owner/repo/m.gguf").string(), ""},
                   {config.string(), refused},
                   {(config.string() + "/"), refused},
                   {(config / "assistant/sessions/k.jsonl").string(), refused},
                   {(config / "integrations/gmail/me/messages.json").string(), refused},
                   {(config / "serve/.korvelith-daemon-id").string(), refused},
                   {(config / "unknown.json").string(), refused},
                   {(home / ".config").string(), refused},
                   {home.string(), refused},
                   {"/", refused},
                   {(native() / "vault").string(), refused},
                   {(work / "a/not-yet/file.md").string(), ""},
                   {(work / "a").string(), ""},
                   {(work / "ab/secret.txt").string(), refused},
                   {(work / "a/link-out/secret.txt").string(), refused},
                   {(work / "a/link-private").string(), refused},
                   {(work / "a/link-private/vault").string(), refused},
                   {(work / "a/picked-link").string(), refused},
                   {(work / "picked.txt").string(), ""},
                   {(work / "other.txt").string(), refused},
                   {"relative/path", "path must be absolute"},
                   {(work / "a/missing/../x").string(), "path escapes its parent via '..'"},
               });
  expect_table(*state, &ac::AccessState::ensure_root,
               {{(work / "a/link-private").string(), refused}, {(work / "a/link-private/vault").string(), refused}});
  auto canonical = state->ensure_allowed((work / "a/sub/../not-yet.md").string());
  ASSERT_TRUE(canonical);
  EXPECT_EQ(*canonical, work / "a" / "not-yet.md");
}

TEST_F(Access, ProtectedFoldersStayRefusedEvenWhenGranted) {
  ASSERT_TRUE(state->grant_root(home));
  ASSERT_TRUE(state->grant_model_root(home));
  const std::string refused(kRefused);
  expect_table(*state, &ac::AccessState::ensure_allowed,
               {{home.string(), refused}, {(home / "notes.txt").string(), ""}});
  expect_table(*state, &ac::AccessState::ensure_model_path,
               {{home.string(), refused}, {(home / "m.gguf").string(), ""}});
  expect_table(*state, &ac::AccessState::ensure_root,
               {
                   {home.string(), ""},
                   {(home / "notes.txt").string(), ""},
                   {native().string(), refused},
                   {(native() / "vault").string(), refused},
                   {(native() / "authorized-roots.json").string(), refused},
               });
}

TEST_F(Access, EachCheckCountsOnlyItsOwnGrants) {
  ASSERT_TRUE(state->grant_root(work / "a"));
  ASSERT_TRUE(state->grant_model_root(work / "models"));
  state->grant_file(work / "picked.txt");
  const std::string refused(kRefused);
  expect_table(*state, &ac::AccessState::ensure_root,
               {
                   {(work / "a/x").string(), ""},
                   {(work / "models/x").string(), refused},
                   {(work / "picked.txt").string(), refused},
                   {(config / "prefs.json").string(), refused},
               });
  expect_table(*state, &ac::AccessState::ensure_model_path,
               {
                   {(config / "models/owner/repo/m.gguf").string(), ""},
                   {(work / "models/m.gguf").string(), ""},
                   {(work / "a/m.gguf").string(), refused},
                   {(work / "picked.txt").string(), refused},
               });
  expect_table(*state, &ac::AccessState::ensure_app_managed,
               {
                   {(config / "workspaces/_inbox/chat-assets").string(), ""},
                   {config.string(), refused},
                   {(config / "recordings/r1").string(), refused},
                   {(config / "assistant").string(), refused},
                   {(work / "a/img").string(), refused},
               });

  auto model = state->confine_model("relative.gguf");
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error(),
            "relative.gguf: path must be absolute. Pick a models folder with Browse in Settings "
            "\u2192 Connections.");
  auto imported = state->confine_import((work / "other.txt").string());
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error(), (work / "other.txt").string() + ": " + std::string(kRefused));
  EXPECT_EQ(state->confine_model((work / "models/m.gguf").string()).value(), (work / "models/m.gguf").string());
}

TEST_F(Access, ConfinedRootsKeepThePrivateFolderOut) {
  auto root = ac::confined_root(home);
  EXPECT_EQ(root.path, home);
  EXPECT_EQ(root.denied, std::vector<fs::path>{native()});
  EXPECT_FALSE(root.deny_all);
}

TEST(AccessInside, ComparesWholeComponents) {
  EXPECT_TRUE(ac::inside("/a/b", "/a/b"));
  EXPECT_TRUE(ac::inside("/a/b/c", "/a/b/"));
  EXPECT_TRUE(ac::inside("/a/b/", "/a/b"));
  EXPECT_FALSE(ac::inside("/a/bc", "/a/b"));
  EXPECT_FALSE(ac::inside("/a", "/a/b"));
  EXPECT_TRUE(ac::inside("/a/b", "/"));
}

TEST_F(Access, GrantsAreSavedOnceAndReloadedWhileStillCanonical) {
  ASSERT_TRUE(state->grant_root(work / "a"));
  const fs::path file = native() / "authorized-roots.json";
  struct stat first {};
  ASSERT_EQ(::stat(file.c_str(), &first), 0);
  EXPECT_EQ(first.st_mode & 07777, 0600u);
  ASSERT_TRUE(state->grant_root(work / "a"));
  struct stat second {};
  ::stat(file.c_str(), &second);
  EXPECT_EQ(first.st_ino, second.st_ino) << "a repeated grant rewrote the file";
  ASSERT_TRUE(state->grant_root(work / "ab"));
  EXPECT_EQ(korvelith_testing::read_file(file),
            "{\n  \"approved\": [\n    \"" + (work / "a").string() + "\",\n    \"" + (work / "ab").string() +
                "\"\n  ]\n}");
  ASSERT_TRUE(state->grant_model_root(work / "models"));

  auto reloaded = ac::AccessState::new_state();
  EXPECT_EQ(reloaded->roots(), (std::vector<fs::path>{work / "a", work / "ab"}));
  EXPECT_EQ(reloaded->model_roots(), std::vector<fs::path>{work / "models"});

  // A granted folder replaced by a link since is dropped at the next start.
  fs::rename(work / "ab", work / "ab-moved");
  fs::create_symlink(work / "ab-moved", work / "ab");
  EXPECT_EQ(ac::AccessState::new_state()->roots(), std::vector<fs::path>{work / "a"});

  ASSERT_TRUE(reloaded->forget_model_root(work / "models"));
  ASSERT_TRUE(reloaded->forget_model_root(work / "never-granted"));
  EXPECT_TRUE(ac::AccessState::new_state()->model_roots().empty());
}

TEST_F(Access, AFailedSaveIsTheCallersError) {
  ASSERT_TRUE(state->grant_root(work / "a"));
  // A folder in the file's place makes the final rename fail.
  const fs::path file = native() / "authorized-roots.json";
  fs::remove(file);
  fs::create_directories(file / "blocker");

  auto granted = state->grant_root(work / "ab");
  ASSERT_FALSE(granted);
  EXPECT_TRUE(granted.error().starts_with("persist authorized roots: ")) << granted.error();
  EXPECT_EQ(state->roots(), std::vector<fs::path>{work / "a"}) << "an unsaved grant was kept";

  auto forgotten = state->forget_root(work / "a");
  ASSERT_FALSE(forgotten);
  EXPECT_TRUE(forgotten.error().starts_with("persist authorized roots: "));
  EXPECT_TRUE(state->roots().empty()) << "the revocation holds for this run";
  for (const auto& entry : fs::directory_iterator(native()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("registry-")) << entry.path();
}

TEST_F(Access, APrivateFolderThatIsALinkRefusesEverything) {
  ASSERT_TRUE(state->grant_root(work / "a"));
  fs::rename(native(), home / "elsewhere");
  fs::create_symlink(home / "elsewhere", native());
  auto root = ac::native_root();
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(), kRefused);
  auto confined = ac::confined_root(work / "a");
  EXPECT_TRUE(confined.deny_all) << "must refuse every path";
  EXPECT_TRUE(confined.denied.empty());
  auto fresh = ac::AccessState::new_state();
  EXPECT_TRUE(fresh->roots().empty());
  EXPECT_FALSE(fresh->ensure_allowed((config / "prefs.json").string()));
  EXPECT_FALSE(state->ensure_root((work / "a/x").string()));
  EXPECT_FALSE(state->grant_root(work / "ab"));
}

// Registry files.

TEST_F(Access, RegistryReadsEmptyWhenInDoubt) {
  const fs::path file = native() / "authorized-roots.json";
  struct Case {
    const char* what;
    std::function<void()> make;
    bool logged;
  };
  const std::string valid = "{\"approved\": [\"" + (work / "a").string() + "\"]}";
  const std::vector<Case> cases = {
      {"missing", [] {}, false},
      {"empty list with another member", [&] { write_file(file, R"({"approved": [], "x": 1})"); }, false},
      {"empty object", [&] { write_file(file, "{}"); }, true},
      {"element of the wrong type", [&] { write_file(file, R"({"approved": [1]})"); }, true},
      {"duplicate key", [&] { write_file(file, R"({"approved": [], "approved": []})"); }, true},
      {"not JSON", [&] { write_file(file, "approved"); }, true},
      {"link to a valid file", [&] {
         write_file(work / "planted.json", valid);
         fs::create_symlink(work / "planted.json", file);
       }, true},
      {"one byte too large", [&] {
         std::string big = valid;
         big.resize(ac::kMaxRegistryBytes + 1, ' ');
         write_file(file, big);
       }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(file);
    c.make();
    ::testing::internal::CaptureStderr();
    auto list = ac::load_registry<std::string>(file);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(list.empty());
    if (c.logged)
      EXPECT_TRUE(log.starts_with("[access] invalid registry " + file.string() + ": ") &&
                  log.find("; denying all grants") != std::string::npos)
          << log;
    else
      EXPECT_EQ(log, "");
  }

  std::string largest = valid;
  largest.resize(ac::kMaxRegistryBytes, ' ');
  fs::remove_all(file);
  write_file(file, largest);
  EXPECT_EQ(ac::load_registry<std::string>(file), std::vector<std::string>{(work / "a").string()});
}

TEST_F(Access, RegistryWritesPrivatelyAndAtomically) {
  const fs::path file = home / "new" / "deeper" / "authorized-mcp-servers.json";
  ASSERT_TRUE(ac::persist_registry<std::string>(file, {}));
  EXPECT_EQ(korvelith_testing::read_file(file), "{\n  \"approved\": []\n}");
  EXPECT_TRUE(ac::load_registry<std::string>(file).empty());
  struct stat st {};
  ::stat((home / "new").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ::stat(file.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto bad = ac::persist_registry<std::string>(file, {std::string("/not\xff" "utf8")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(korvelith_testing::read_file(file), "{\n  \"approved\": []\n}");
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}
