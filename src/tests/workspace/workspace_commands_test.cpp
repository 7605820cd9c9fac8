// The workspace file commands, the pickers and the workspace watches through the
// dispatcher of a real core, on temporary trees with a private folder in the home folder.

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "korvelith_core/json.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_lib/access/access.hpp"
#include "korvelith_lib/core/core.hpp"
#include "korvelith_lib/access/pickers.hpp"
#include "korvelith_lib/access/watches.hpp"
#include "korvelith_native/dialogs.hpp"
#include "korvelith_native/fs_watch.hpp"
#include "korvelith_testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
namespace ac = korvelith_lib::access;
namespace ipc = korvelith_lib::ipc;
namespace rt = korvelith_core::rt;
using ipc::Json;
using korvelith_testing::ScopedEnv;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;
using namespace std::chrono_literals;

// The tests compare whole messages, so a changed wording fails them. Workspace and models commands
// answer with this same text when no grant of the right kind covers the folder.
constexpr std::string_view kRefused = "path is not inside a folder you have opened in Korvelith";
// Comes one step after kRefused: the root itself was accepted, but the path resolves to somewhere
// outside it or lies in the private folder.
constexpr std::string_view kOutside = "path is not under workspace root";

// Member order matters. The temporary folders exist first, then their canonical paths, then HOME
// points at the temporary home, and the constructor body builds the core last. Teardown runs the
// other way, so the core is gone before HOME is restored and the folders are deleted.
class Commands : public ::testing::Test {
 protected:
  // Builds one tree that the tests share: a workspace folder with two links leading out of it, a
  // models folder, and a folder that no test grants. The core comes after the files because it
  // reads its grants from the registry in the home folder.
  Commands() {
    fs::create_directories(home / ".korvelith-native");
    // An empty registry means a test starts with no grants, so whatever a command lets through was
    // granted by the test itself.
    write_file(home / ".korvelith-native/authorized-roots.json", R"({"approved":[]})");
    write_file(home / ".korvelith-native/vault", "secret");
    write_file(work / "a/notes.txt", "a\xc3\xa9 then more text\nFoo line\n");
    // The leading spaces and the CRLF ending are there to show what a search result keeps: the
    // spaces stay and the carriage return goes.
    write_file(work / "a/sub/deep.md", "  xfoox\r\n");
    // Holds `foo` although it is named as an image, so a search that opened it would report an
    // extra match.
    write_file(work / "a/pic.png", "foo");
    write_file(work / "models/m.gguf", "GGUF");
    write_file(outside / "secret.txt", "foo outside");
    fs::create_symlink(outside / "secret.txt", work / "a/link-out");
    fs::create_symlink(outside, work / "a/dir-out");
    core = std::make_unique<korvelith_lib::Core>();
    grants = core->app().state<ac::AccessState>();
    scripted = std::make_shared<korvelith_native::ScriptedDialogs>();
    // From here the pickers and confirmations take the answers a test has queued, and no real
    // dialog opens.
    core->app().state<ac::DialogHost>()->set(scripted);
  }

  // Runs a command as the page of the `main` window and blocks for its reply. The window matters
  // for watches, which are closed by window; a test that needs another one calls the dispatcher
  // itself.
  ipc::Reply call(std::string_view command, Json args, ipc::ChannelOpener opener = {}) {
    return core->dispatcher().call_blocking(command, std::move(args), "main", std::move(opener));
  }
  // Folds both outcomes into one string so that a single comparison covers them: a success reads
  // `OK ` and the JSON, as in `OK 3`, and a failure is the bare error text. A command that wrongly
  // succeeds therefore shows its answer in the test output.
  std::string error_of(std::string_view command, Json args, ipc::ChannelOpener opener = {}) {
    auto r = call(command, std::move(args), std::move(opener));
    return r ? "OK " + korvelith_core::json::dump(*r) : r.error();
  }
  std::string registry(const char* name) { return korvelith_testing::read_file(home / ".korvelith-native" / name); }

  TempDir home_dir, work_dir, outside_dir;
  // Commands answer with resolved paths, so expected values have to be built from canonical ones;
  // a temporary folder reached through a link would otherwise make the comparisons fail.
  fs::path home = fs::canonical(home_dir.path());
  fs::path work = fs::canonical(work_dir.path());
  fs::path outside = fs::canonical(outside_dir.path());
  // Must stay declared after `home`, whose value it uses, and before `core`, so that HOME still
  // names the temporary folder while the core is destroyed.
  ScopedEnv home_env{"HOME", home.string()};
  std::unique_ptr<korvelith_lib::Core> core;
  std::shared_ptr<ac::AccessState> grants;
  std::shared_ptr<korvelith_native::ScriptedDialogs> scripted;
};

// Runs six commands against the same six roots, so a command that skipped the shared root check
// would stand out by name in the failure message.
TEST_F(Commands, EveryCommandChecksItsRootAgainstTheGrants) {
  ASSERT_TRUE(grants->grant_root(work / "a"));
  ASSERT_TRUE(grants->grant_model_root(work / "models"));
  const std::string a = (work / "a").string();
  // An empty `want` means the call has to succeed; otherwise it is the exact error. The parent of
  // a granted folder and a folder granted for models are both refused here: a grant reaches
  // downwards, and the two kinds do not mix.
  struct Case {
    std::string root;
    std::string want;
  } cases[] = {
      {"relative/a", "path must be absolute"},
      {(work / "nope/../../x").string(), "path escapes its parent via '..'"},
      {(work / "models").string(), std::string(kRefused)},
      {work.string(), std::string(kRefused)},
      {(home / ".korvelith-native").string(), std::string(kRefused)},
      {(work / "a/sub").string(), ""},  // a folder inside a granted one
  };
  for (std::string_view command : {"list_dir", "list_all_files", "file_size", "read_text_file", "search_in_files",
                                   "list_files_under"}) {
    for (const auto& c : cases) {
      // One set of arguments serves the six commands. Each finds the keys it needs, and the extra
      // ones do no harm, as the case that must succeed shows.
      Json args = {{"root", c.root}, {"path", (work / "a/sub/deep.md").string()},
                   {"subpath", (work / "a/sub").string()}, {"query", "foo"}};
      // The shared `path` names a file, which suits the reading commands; list_dir needs a folder
      // there, or its success case would fail for the wrong reason.
      if (command == "list_dir") args["path"] = (work / "a/sub").string();
      auto r = call(command, args);
      if (c.want.empty()) {
        EXPECT_TRUE(r) << command << " " << c.root << ": " << (r ? "" : r.error());
      } else {
        ASSERT_FALSE(r) << command << " " << c.root;
        EXPECT_EQ(r.error(), c.want) << command << " " << c.root;
      }
    }
  }
  // A missing required argument is refused before the body runs.
  EXPECT_EQ(error_of("read_text_file", {{"root", a}}),
            "invalid args `path` for command `read_text_file`: command read_text_file missing required key path");
}

TEST_F(Commands, ListReadAndSearchInsideTheConfinedRoot) {
  // Granting the home folder is the hard case for the private folder: the root check passes, so
  // the refusals below have to come from the check on the path.
  ASSERT_TRUE(grants->grant_root(home));
  ASSERT_TRUE(grants->grant_root(work / "a"));
  const std::string a = (work / "a").string();

  // The home folder is granted, but the private folder in it is never listed or read.
  auto top = call("list_dir", {{"root", home.string()}});
  ASSERT_TRUE(top) << top.error();
  for (const auto& e : *top) EXPECT_NE(e["name"], ".korvelith-native");
  EXPECT_EQ(error_of("read_text_file", {{"root", home.string()}, {"path", (home / ".korvelith-native/vault").string()}}),
            kOutside);
  EXPECT_EQ(error_of("list_dir", {{"root", home.string()}, {"path", (home / ".korvelith-native").string()}}), kOutside);

  // Without a `path` the root itself is listed. The folder comes before the files, and neither
  // `link-out` nor `dir-out` appears, since both lead outside the root.
  EXPECT_EQ(error_of("list_dir", {{"root", a}}),
            "OK " + korvelith_core::json::dump(Json::array(
                        {{{"name", "sub"}, {"path", a + "/sub"}, {"is_dir", true}, {"is_empty", false}},
                         {{"name", "notes.txt"}, {"path", a + "/notes.txt"}, {"is_dir", false}, {"is_empty", false}},
                         {{"name", "pic.png"}, {"path", a + "/pic.png"}, {"is_dir", false}, {"is_empty", false}}})));
  // The name lies under the root but the link's target does not, so the check has to follow the
  // link before it compares.
  EXPECT_EQ(error_of("file_size", {{"root", a}, {"path", a + "/link-out"}}), kOutside);
  EXPECT_EQ(error_of("file_size", {{"root", a}, {"path", a + "/pic.png"}}), "OK 3");
  // Two bytes would end inside the two-byte letter, so the text is cut back to the last whole
  // character and stays valid UTF-8. One byte more, in the next check, brings the letter in.
  EXPECT_EQ(error_of("read_text_file", {{"root", a}, {"path", a + "/notes.txt"}, {"maxBytes", 2}}), "OK \"a\"");
  EXPECT_EQ(error_of("read_text_file", {{"root", a}, {"path", a + "/notes.txt"}, {"maxBytes", 3}}),
            "OK \"a\xc3\xa9\"");
  EXPECT_EQ(error_of("read_text_file", {{"root", a}, {"path", a + "/missing.txt"}}),
            "io: No such file or directory (os error 2)");
  // Here the link is a folder in the middle of the path, and the file at the end is an ordinary
  // one, so looking at the last component alone would miss it.
  EXPECT_EQ(error_of("read_text_file", {{"root", a}, {"path", a + "/dir-out/secret.txt"}}), kOutside);

  // The walk goes into sub-folders and gives each path relative to the root. The image and the two
  // links are left out, although list_dir does show the image.
  EXPECT_EQ(error_of("list_all_files", {{"root", a}}),
            "OK " + korvelith_core::json::dump(Json::array(
                        {{{"name", "notes.txt"}, {"path", a + "/notes.txt"}, {"rel_path", "notes.txt"}},
                         {{"name", "deep.md"}, {"path", a + "/sub/deep.md"}, {"rel_path", "sub/deep.md"}}})));
  // A limit of 0 is taken literally: no entries come back, and `truncated` tells the page that
  // there was something to list.
  EXPECT_EQ(error_of("list_files_under", {{"root", a}, {"subpath", a}, {"maxEntries", 0}}),
            R"(OK {"files":[],"truncated":true})");
  // `rel_path` stays relative to the root even when the listing starts lower down: it is
  // `sub/deep.md`, not `deep.md`.
  EXPECT_EQ(error_of("list_files_under", {{"root", a}, {"subpath", a + "/sub"}, {"maxEntries", 10000}}),
            "OK " + korvelith_core::json::dump(Json{
                        {"files", Json::array({{{"name", "deep.md"}, {"path", a + "/sub/deep.md"}, {"rel_path", "sub/deep.md"}}})},
                        {"truncated", false}}));

  // The query is trimmed and matched without regard to case, so `  Foo ` finds both `Foo line` and
  // `xfoox`. The image and the linked outside file contain `foo` as well and must not turn up.
  auto found = call("search_in_files", {{"root", a}, {"query", "  Foo "}});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(korvelith_core::json::dump(*found),
            korvelith_core::json::dump(Json{
                {"files", Json::array({{{"path", a + "/notes.txt"}, {"rel_path", "notes.txt"},
                                        {"matches", Json::array({{{"line", 2}, {"text", "Foo line"}}})}},
                                       {{"path", a + "/sub/deep.md"}, {"rel_path", "sub/deep.md"},
                                        {"matches", Json::array({{{"line", 1}, {"text", "  xfoox"}}})}}})},
                {"total_matches", 2},
                {"truncated", false}}));
  // Unlike `maxEntries` above, a `maxMatches` of 0 still yields one match. The search stops there
  // with `truncated` set, so the match in `deep.md` is missing.
  EXPECT_EQ(error_of("search_in_files", {{"root", a}, {"query", "foo"}, {"maxMatches", 0}}),
            "OK " + korvelith_core::json::dump(Json{
                        {"files", Json::array({{{"path", a + "/notes.txt"}, {"rel_path", "notes.txt"},
                                                {"matches", Json::array({{{"line", 2}, {"text", "Foo line"}}})}}})},
                        {"total_matches", 1},
                        {"truncated", true}}));
  // A query of spaces is empty once trimmed. It gives an empty result rather than an error or a
  // match on every line.
  EXPECT_EQ(error_of("search_in_files", {{"root", a}, {"query", "   "}}),
            R"(OK {"files":[],"total_matches":0,"truncated":false})");
}

TEST_F(Commands, FolderPickersSaveTheirGrantBeforeAnswering) {
  // The raw text is kept and compared after each failed try, so even a rewrite that left the list
  // of grants empty would show if it changed the layout.
  const std::string before = registry("authorized-roots.json");
  scripted->answer_folder(std::nullopt);  // cancelled
  scripted->answer_folder((home / ".korvelith-native").string());
  scripted->answer_folder((home / ".korvelith-native/sub/..").string());
  scripted->answer_folder((work / "a/notes.txt").string());
  // The four answers in turn: a cancel, which is a null reply and not an error; the private
  // folder; a path with `..` in it, refused for its form although it leads to the same private
  // folder; and a file where a folder is expected.
  for (int i = 0; i < 4; ++i) {
    auto r = call("pick_workspace_folder", Json::object());
    if (i == 0) {
      EXPECT_EQ(r, ipc::Reply(Json(nullptr)));
    } else {
      ASSERT_FALSE(r) << i;
      EXPECT_EQ(r.error(), i == 2 ? "path escapes its parent via '..'" : std::string(kRefused)) << i;
    }
    EXPECT_EQ(registry("authorized-roots.json"), before) << "nothing granted on try " << i;
  }

  // The picked path is a link. The grant, the registry and the reply must agree on its target,
  // because later checks compare resolved paths.
  fs::create_symlink(work / "a", work / "a-link");
  scripted->answer_folder((work / "a-link").string());
  auto picked = call("pick_workspace_folder", Json::object());
  ASSERT_TRUE(picked) << picked.error();
  EXPECT_EQ(*picked, Json((work / "a").string()));
  auto saved = korvelith_core::json::parse(registry("authorized-roots.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["approved"], korvelith_core::json::Json::array({(work / "a").string()}));
  // The grant reaches the file commands and the next start.
  EXPECT_TRUE(call("list_dir", {{"root", (work / "a").string()}}));
  // A fresh state reads the registry from disk, as the next start would, so this proves that the
  // grant was written and not just held in memory.
  EXPECT_EQ(ac::AccessState::new_state()->roots(), std::vector<fs::path>{work / "a"});

  // Again: still answers, the file is not rewritten.
  auto mtime = fs::last_write_time(home / ".korvelith-native/authorized-roots.json");
  // Lets the clock move on, so that a rewrite of the file would get a later modification time and
  // be noticed.
  std::this_thread::sleep_for(20ms);
  scripted->answer_folder((work / "a").string());
  EXPECT_EQ(call("pick_workspace_folder", Json::object()), ipc::Reply(Json((work / "a").string())));
  EXPECT_EQ(fs::last_write_time(home / ".korvelith-native/authorized-roots.json"), mtime);

  // Models grants go to a registry file of their own, which keeps them apart from the workspace
  // grants after a restart too.
  scripted->answer_folder((work / "models").string());
  EXPECT_EQ(call("pick_models_folder", Json::object()), ipc::Reply(Json((work / "models").string())));
  auto models = korvelith_core::json::parse(registry("authorized-model-roots.json"));
  EXPECT_EQ((*models)["approved"], korvelith_core::json::Json::array({(work / "models").string()}));

  // A grant that cannot be saved is refused rather than reported as made.
  fs::remove(home / ".korvelith-native/authorized-roots.json");
  // A folder now sits where the registry file belongs, so the save has to fail, whoever runs the
  // test.
  fs::create_directory(home / ".korvelith-native/authorized-roots.json");
  scripted->answer_folder((work / "models").string());
  auto unsaved = call("pick_workspace_folder", Json::object());
  ASSERT_FALSE(unsaved);
  // rfind with position 0 can match at the start alone, so this is a prefix check; the system's
  // own error text follows the prefix and is not pinned down.
  EXPECT_EQ(unsaved.error().rfind("persist authorized roots: ", 0), 0u) << unsaved.error();
  EXPECT_FALSE(grants->ensure_root((work / "models/m.gguf").string()));
}

TEST_F(Commands, AnswerFileDialogsTakeOneLinePerPickerAndSeeLinesAddedLater) {
  const fs::path answers = home / "answers.txt";
  // Two lines for three calls: the first call takes the folder, the second takes `null` as a
  // cancel, and the third finds nothing and is cancelled without moving on.
  write_file(answers, (work / "a").string() + "\nnull\n");
  core->app().state<ac::DialogHost>()->set(ac::dialogs_answered_from(answers.string()));
  EXPECT_EQ(call("pick_workspace_folder", Json::object()), ipc::Reply(Json((work / "a").string())));
  EXPECT_EQ(call("pick_workspace_folder", Json::object()), ipc::Reply(Json(nullptr)));
  EXPECT_EQ(call("pick_workspace_folder", Json::object()), ipc::Reply(Json(nullptr)));  // no line left
  // The run consumed nothing while no line was there: a line written now is the next answer.
  write_file(answers, (work / "a").string() + "\nnull\n[\"" + (work / "a/pic.png").string() + "\", 3]\nnot json\n");
  // The first two lines are unchanged and already used, so the array on the third line is next.
  // Its number 3 is not a path and is dropped, leaving one file.
  EXPECT_EQ(call("pick_files", Json::object()), ipc::Reply(Json::array({(work / "a/pic.png").string()})));
  // The line `not json` is used up as a cancelled pick, which for files is an empty list. The
  // folder picker after it finds no line and answers null.
  EXPECT_EQ(call("pick_files", Json::object()), ipc::Reply(Json::array()));
  EXPECT_EQ(call("pick_workspace_folder", Json::object()), ipc::Reply(Json(nullptr)));
}

TEST_F(Commands, AnswerFileConfirmationsTakeOnlyTheirOwnLines) {
  const fs::path answers = home / "answers.txt";
  write_file(answers, "approve\ndecline\n" + (work / "a").string() + "\napprove\n");
  core->app().state<ac::DialogHost>()->set(ac::dialogs_answered_from(answers.string()));
  // Blocks on one confirmation and returns its answer, so the calls below read the answer file
  // strictly in order.
  auto ask = [&] { return rt::block_on(ac::native_confirm(core->app(), "Approve MCP server?", "m")); };
  EXPECT_TRUE(ask());
  EXPECT_FALSE(ask());
  // A picker's line is not a confirmation's: it declines and leaves the line for the picker.
  EXPECT_FALSE(ask());
  // The folder line was left in place by the declined confirmation, so the picker gets it now, and
  // the `approve` behind it becomes next.
  EXPECT_EQ(call("pick_workspace_folder", Json::object()), ipc::Reply(Json((work / "a").string())));
  EXPECT_TRUE(ask());
  EXPECT_FALSE(ask());  // no line left
  // Nor is a confirmation's line a picker's: the pickers are cancelled and leave it.
  write_file(answers, "approve\ndecline\n" + (work / "a").string() + "\napprove\napprove\ndecline\n");
  // Four lines are used by now, so the fifth, `approve`, is next. The folder picker may not take
  // it and the following confirmation does; the sixth, `decline`, goes the same way past the file
  // picker.
  EXPECT_EQ(call("pick_workspace_folder", Json::object()), ipc::Reply(Json(nullptr)));
  EXPECT_TRUE(ask());
  EXPECT_EQ(call("pick_files", Json::object()), ipc::Reply(Json::array()));
  EXPECT_FALSE(ask());
}

TEST_F(Commands, FilePickerGrantsCanonicalPathsForThisRun) {
  fs::create_symlink(work / "a/notes.txt", work / "notes-link");
  // Three kinds of answer in one pick: a link to a file, a relative path and a plain absolute
  // path. The relative one is skipped without failing the others.
  scripted->answer_files(std::vector<std::string>{(work / "notes-link").string(), "relative.txt",
                                                  (work / "a/pic.png").string()});
  auto r = call("pick_files", {{"defaultPath", work.string()}, {"filterName", "Images"}, {"extensions", {"png"}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json::array({(work / "a/notes.txt").string(), (work / "a/pic.png").string()}));
  // The pick grants the chosen files one by one, not the folder they are in: `deep.md`, below the
  // same folder, stays refused. The path checked is the link's target.
  EXPECT_TRUE(grants->ensure_allowed((work / "a/notes.txt").string()));
  EXPECT_FALSE(grants->ensure_allowed((work / "a/sub/deep.md").string()));

  // Cancelled: an empty list. A filter needs both its name and its extensions.
  EXPECT_EQ(call("pick_files", {{"filterName", "Images"}}), ipc::Reply(Json::array()));
  // The queue of answers is empty by now, which counts as a cancel. A `defaultPath` of null is
  // treated like one left out, as the check on `start_folder` below shows.
  EXPECT_EQ(call("pick_files", {{"extensions", {"png"}}, {"defaultPath", nullptr}}), ipc::Reply(Json::array()));
  auto shown = scripted->shown();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].files.start_folder, work.string());
  ASSERT_TRUE(shown[0].files.filter);
  EXPECT_EQ(shown[0].files.filter->name, "Images");
  EXPECT_EQ(shown[0].files.filter->extensions, std::vector<std::string>{"png"});
  EXPECT_FALSE(shown[1].files.filter);
  EXPECT_FALSE(shown[2].files.filter);
  EXPECT_FALSE(shown[2].files.start_folder);
}

TEST_F(Commands, ConfirmationsAreShownOneAtATime) {
  // Both answers are held open until release() is called, which gives the test time to look at the
  // state while a dialog is on screen.
  scripted->answer_confirm(true, true);
  scripted->answer_confirm(false, true);
  // Each request needs a thread of its own, since block_on does not return before the answer is
  // in. With std::launch::async the work cannot be put off until get(), which would hang the waits
  // below.
  auto first = std::async(std::launch::async, [&] {
    return rt::block_on(ac::native_confirm(core->app(), "Approve MCP server?", "<b>one</b> %s"));
  });
  auto second = std::async(std::launch::async, [&] {
    return rt::block_on(ac::native_confirm(core->app(), "Approve MCP server?", "two"));
  });
  // Polls for up to 1000 times 10 ms, about ten seconds, and returns the condition's final value,
  // so a timeout fails the ASSERT around it instead of hanging the run.
  auto until = [&](auto cond) {
    for (int i = 0; i < 1000 && !cond(); ++i) std::this_thread::sleep_for(10ms);
    return cond();
  };
  ASSERT_TRUE(until([&] { return scripted->open_confirmations() == 1; }));
  // Gives the second request time to open a dialog if nothing held it back; checked at once, the
  // count of one would prove little.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(scripted->shown().size(), 1u) << "the second waits for the first";
  std::string first_text = scripted->shown()[0].confirm.message;
  ASSERT_TRUE(scripted->release());
  // One open dialog alone could still be the first one closing. Asking for two shown as well makes
  // sure that the second is up before it is released.
  ASSERT_TRUE(until([&] { return scripted->open_confirmations() == 1 && scripted->shown().size() == 2; }));
  ASSERT_TRUE(scripted->release());
  bool a = first.get(), b = second.get();
  // Whichever came first was approved; the page's text reaches the dialog unchanged.
  EXPECT_NE(a, b);
  // Which thread gets in first is left to the scheduler, so either text is accepted. The markup
  // and `%s` are in there to reveal escaping or formatting on the way.
  EXPECT_TRUE(first_text == "<b>one</b> %s" || first_text == "two");
  EXPECT_EQ(scripted->shown()[0].confirm.title, "Approve MCP server?");
  // No answer at all counts as not approved.
  EXPECT_FALSE(rt::block_on(ac::native_confirm(core->app(), "t", "m")));
}

// Counts the nulls that reach the page's channel.
struct Notices {
  // Atomic because the test thread reads it while notices may be arriving on another thread.
  std::atomic<int> count{0};
  // Ignores the argument it is handed and counts for whichever watch it is given to, so a test
  // that has to tell watches apart uses one Notices for each.
  ipc::ChannelOpener opener() {
    return [this](const Json&) -> std::optional<ipc::Channel> {
      return ipc::Channel("1", [this](const Json& m) {
        if (m.is_null()) ++count;
      });
    };
  }
  // Waits for at least `n` and returns early once they are in, so it cannot show that there were
  // no more. Tests that need an exact number pause and then compare `count` themselves.
  bool wait_for(int n, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (count < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    return count >= n;
  }
};

TEST_F(Commands, AnyBurstOfWritesGivesOneNotice) {
  ASSERT_TRUE(grants->grant_root(work / "a"));
  Notices notices;
  auto rid = call("watch_workspace", {{"path", (work / "a").string()}, {"onChange", 1}, {"delayMs", 5000}},
                  notices.opener());
  ASSERT_TRUE(rid) << rid.error();
  // In the root itself: the folders below are watched a moment later, on the watcher's thread.
  for (int i = 0; i < 500; ++i) write_file(work / "a" / ("f" + std::to_string(i % 50) + ".txt"), std::to_string(i));
  ASSERT_TRUE(notices.wait_for(1));
  // wait_for came back with the first notice; the pause leaves time for a second one to arrive and
  // spoil the exact count.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(notices.count, 1);
  EXPECT_EQ(call("unwatch_workspace", {{"rid", *rid}}), ipc::Reply(Json(nullptr)));
  EXPECT_EQ(call("unwatch_workspace", {{"rid", *rid}}), ipc::Reply(Json(nullptr))) << "an old id is ignored";
}

// The inodes that this process's inotify descriptors watch, as /proc/self/fdinfo lists them.
std::set<ino_t> watched_inodes() {
  std::set<ino_t> out;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
    // A descriptor may be closed between the listing and the reading of its link. With an error
    // code that entry is skipped, where the throwing form would end the test.
    std::error_code link_ec;
    if (fs::read_symlink(fd.path(), link_ec) != "anon_inode:inotify") continue;
    std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      // A line reads like `inotify wd:1 ino:2a sdev:...`, with the inode in hexadecimal. The five
      // characters of ` ino:` are skipped and `2a` is parsed in base 16, giving 42.
      const auto at = line.find(" ino:");
      if (line.starts_with("inotify ") && at != std::string::npos)
        out.insert(static_cast<ino_t>(std::stoull(line.substr(at + 5), nullptr, 16)));
    }
  }
  return out;
}

// Uses lstat, so a link gives its own inode and not its target's. A missing path gives 0, which
// makes all_watched fail, but would also satisfy a check that something is not watched; such a
// check needs a folder that exists.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Takes one snapshot and checks each folder against it, so the folders must be watched at the same
// moment. The watcher works on its own thread, so callers poll this.
bool all_watched(const std::vector<fs::path>& folders) {
  const auto watched = watched_inodes();
  return std::ranges::all_of(folders, [&](const fs::path& f) { return watched.contains(inode_of(f)); });
}

// Counts how often the watcher's mark occurs in the log: two messages starting with `[watch]` give
// 2, whatever else was printed between them.
std::size_t watch_lines(const std::string& log) {
  std::size_t n = 0;
  for (auto at = log.find("[watch]"); at != std::string::npos; at = log.find("[watch]", at + 1)) ++n;
  return n;
}

// The folders a test's own call let through. Shared with the watcher, which may outlive a
// test that failed early.
struct Added {
  std::mutex mutex;
  std::vector<fs::path> paths;
  // Returns a copy made under the lock, so the caller can go through it while the watcher goes on
  // adding.
  std::vector<fs::path> get() {
    std::lock_guard lock(mutex);
    return paths;
  }
};

// Puts a call of the test's own in place of the one that adds each folder's watch.
struct AddWatchCall {
  // The replacement holds for the whole process, so it has to be in place before the watch is
  // asked for; the watcher may start adding folders right after that.
  explicit AddWatchCall(korvelith_native::AddWatchCall call) {
    korvelith_native::set_add_watch_call_for_testing(std::move(call));
  }
  // Takes the test's call out again by setting an empty one, even when an ASSERT leaves the test
  // early, so the limit or removal does not carry over to the next test.
  ~AddWatchCall() { korvelith_native::set_add_watch_call_for_testing({}); }
};

TEST_F(Commands, AWatchOnAHugeTreeAnswersAtOnce) {
  fs::create_directories(work / "big");
  // The folders are made before the clock starts, and a failed mkdir stops the test, since a
  // smaller tree would make the time limit too easy to meet.
  for (int i = 0; i < 20000; ++i) ASSERT_EQ(::mkdir((work / "big" / ("d" + std::to_string(i))).c_str(), 0700), 0);
  ASSERT_TRUE(grants->grant_root(work / "big"));
  Notices notices;
  const auto asked = std::chrono::steady_clock::now();
  auto rid = call("watch_workspace", {{"path", (work / "big").string()}, {"onChange", 1}}, notices.opener());
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(rid) << rid.error();
  // The folders below are the watcher thread's to add; the answer does not wait for them.
  EXPECT_LT(took, 100ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  // This may well arrive while the walk is still adding folders, so stopping must work in the
  // middle of it too.
  EXPECT_EQ(call("unwatch_workspace", {{"rid", *rid}}), ipc::Reply(Json(nullptr)));
}

TEST_F(Commands, ThePrivateFolderHoldsNoWatch) {
  ASSERT_TRUE(grants->grant_root(home));
  fs::create_directories(home / ".korvelith-native/inner");
  fs::create_directories(home / "docs/deep");
  Notices notices;
  auto rid = call("watch_workspace", {{"path", home.string()}, {"onChange", 1}}, notices.opener());
  ASSERT_TRUE(rid) << rid.error();
  // `docs/deep` lies as far down as the private `inner` folder. Waiting for it first gives the
  // walk time to reach that depth, so the missing watches below mean something.
  ASSERT_TRUE(korvelith_testing::eventually([&] { return all_watched({home, home / "docs", home / "docs/deep"}); }));
  const auto watched = watched_inodes();
  EXPECT_FALSE(watched.contains(inode_of(home / ".korvelith-native")));
  EXPECT_FALSE(watched.contains(inode_of(home / ".korvelith-native/inner")));
  EXPECT_EQ(call("unwatch_workspace", {{"rid", *rid}}), ipc::Reply(Json(nullptr)));
}

TEST_F(Commands, AtTheWatchLimitWhatIsWatchedStillNotifiesAndItIsSaidOnce) {
  for (int i = 0; i < 10; ++i) fs::create_directories(work / "t" / ("d" + std::to_string(i)));
  ASSERT_TRUE(grants->grant_root(work / "t"));
  auto added = std::make_shared<Added>();
  AddWatchCall limited([added](int inotify, const char* path, std::uint32_t mask) {
    std::lock_guard lock(added->mutex);
    // Lets three sub-folders through and then fails with ENOSPC, the error inotify_add_watch gives
    // at the user's watch limit. With ten sub-folders the limit is met during the first walk.
    if (added->paths.size() == 3) {
      errno = ENOSPC;
      return -1;
    }
    // Recorded on the successful branch alone, so the list names the folders that should go on
    // notifying and none of those turned away.
    added->paths.emplace_back(path);
    return ::inotify_add_watch(inotify, path, mask);
  });
  korvelith_testing::StderrToFile log;
  Notices notices;
  auto rid = call("watch_workspace", {{"path", (work / "t").string()}, {"onChange", 1}, {"delayMs", 300}},
                  notices.opener());
  ASSERT_TRUE(rid) << rid.error();
  // The system's text for ENOSPC in the log shows that the walk has met the limit, so the list of
  // three is complete before the test relies on it.
  ASSERT_TRUE(korvelith_testing::eventually([&] { return log.text().find("No space left") != std::string::npos; }));
  // One notice for each change: the events of one write all fall within the delay.
  auto notifies = [&](const fs::path& changed) {
    // The count is read before the write. Read afterwards, it could already include the notice,
    // and the wait would be for one that does not come.
    const int before = notices.count;
    write_file(changed, "x");
    return notices.wait_for(before + 1);
  };
  // A folder created now meets the limit too, and is not said again.
  EXPECT_TRUE(notifies(work / "t/later/new.txt"));
  const std::vector<fs::path> watched = added->get();
  ASSERT_EQ(watched.size(), 3u);
  for (const auto& folder : watched) EXPECT_TRUE(notifies(folder / "new.txt")) << folder;
  const std::string text = log.text();
  // The new folder `later` ran into the limit a second time, and still there is one message for
  // the whole watch.
  EXPECT_EQ(watch_lines(text), 1u) << text;
  EXPECT_NE(text.find("; the folders watched so far stay watched"), std::string::npos) << text;
  EXPECT_EQ(call("unwatch_workspace", {{"rid", *rid}}), ipc::Reply(Json(nullptr)));
}

TEST_F(Commands, AFolderRemovedDuringTheWalkLeavesTheRestWatched) {
  std::vector<fs::path> folders;
  for (int i = 0; i < 10; ++i) {
    folders.push_back(work / "t" / ("d" + std::to_string(i)));
    fs::create_directories(folders.back() / "in");
  }
  ASSERT_TRUE(grants->grant_root(work / "t"));
  auto added = std::make_shared<Added>();
  // The first folder goes away once its watch is added, before the walk lists it.
  AddWatchCall removing([added](int inotify, const char* path, std::uint32_t mask) {
    // The real watch is added first and the folder deleted afterwards, so the walk finds it gone
    // at its next step, the listing.
    const int wd = ::inotify_add_watch(inotify, path, mask);
    std::lock_guard lock(added->mutex);
    if (added->paths.empty()) {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
    // Recorded after the removal and under the same lock, so once the test sees a path in the
    // list, the first folder is already gone from disk.
    added->paths.emplace_back(path);
    return wd;
  });
  korvelith_testing::StderrToFile log;
  Notices notices;
  auto rid = call("watch_workspace", {{"path", (work / "t").string()}, {"onChange", 1}}, notices.opener());
  ASSERT_TRUE(rid) << rid.error();
  ASSERT_TRUE(korvelith_testing::eventually([&] { return !added->get().empty(); }));
  const fs::path removed = added->get().front();
  std::vector<fs::path> rest;
  for (const auto& f : folders)
    if (f != removed) rest.insert(rest.end(), {f, f / "in"});
  // Nine folders remain, each with its `in`, which makes 18. A removed path that was not one of
  // the ten would leave 20 and show that the test had hit the wrong folder.
  ASSERT_EQ(rest.size(), 18u);
  EXPECT_TRUE(korvelith_testing::eventually([&] { return all_watched(rest); }, 20s)) << "the walk stopped early";
  EXPECT_TRUE(korvelith_testing::eventually([&] { return log.text().find("cannot list") != std::string::npos; }));
  EXPECT_EQ(watch_lines(log.text()), 1u) << log.text();
  EXPECT_EQ(call("unwatch_workspace", {{"rid", *rid}}), ipc::Reply(Json(nullptr)));
}

TEST_F(Commands, ReadsAndPrivateChangesGiveNothing) {
  ASSERT_TRUE(grants->grant_root(home));
  write_file(home / "doc.txt", "x");
  Notices notices;
  // With a delay of 0 nothing has to be waited out, so a notice caused by a read would show well
  // within the pause below.
  auto rid = call("watch_workspace", {{"path", home.string()}, {"onChange", 1}, {"delayMs", 0}}, notices.opener());
  ASSERT_TRUE(rid) << rid.error();
  for (int i = 0; i < 20; ++i) {
    int fd = ::open((home / "doc.txt").c_str(), O_RDONLY);
    char c;
    EXPECT_EQ(::read(fd, &c, 1), 1);
    ::close(fd);
    // Listing the folder opens and reads the watched root itself, which must count as a read just
    // like reading a file.
    fs::directory_iterator listing(home);
  }
  write_file(home / ".korvelith-native/other.json", "{}");
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(notices.count, 0);
  // Proves that the watch was alive: without it, the count of 0 would also hold for a watch that
  // did nothing.
  write_file(home / "new-folder/inside.txt", "x");
  EXPECT_TRUE(notices.wait_for(1));
}

TEST_F(Commands, WatchesEndWithTheirPageOrTheirGrant) {
  fs::create_directories(work / "a/b/c");
  ASSERT_TRUE(grants->grant_root(work / "a"));
  // Two grants overlap here, so `a/b/c` is covered twice and should lose its watch only when the
  // second grant goes as well.
  ASSERT_TRUE(grants->grant_root(work / "a/b"));
  Notices c_main, c_other, a_main;
  EXPECT_EQ(error_of("watch_workspace", {{"path", (work / "a/notes.txt").string()}, {"onChange", 1}}, c_main.opener()),
            "watch path is not a directory");
  EXPECT_EQ(error_of("watch_workspace", {{"path", work.string()}, {"onChange", 1}}, c_main.opener()), kRefused);

  // Calls the dispatcher directly to choose the window. A failed ASSERT leaves just this lambda,
  // so the check for three entries in the table is what stops the test if a watch is missing.
  auto watch = [&](const fs::path& folder, Notices& n, const char* window) {
    auto r = core->dispatcher().call_blocking(
        "watch_workspace", {{"path", folder.string()}, {"onChange", 1}, {"delayMs", 200}}, window, n.opener());
    ASSERT_TRUE(r) << r.error();
  };
  watch(work / "a/b/c", c_main, "main");
  watch(work / "a/b/c", c_other, "indicator");
  watch(work / "a", a_main, "main");
  auto table = core->app().state<ac::WorkspaceWatches>();
  ASSERT_EQ(table->all().size(), 3u);

  // Forgetting /a closes the watch on /a and keeps those on /a/b/c, which /a/b still grants.
  EXPECT_EQ(call("forget_workspace_root", {{"path", (work / "a").string()}}), ipc::Reply(Json(nullptr)));
  EXPECT_EQ(table->all().size(), 2u);
  write_file(work / "a/b/c/one.txt", "1");
  EXPECT_TRUE(c_main.wait_for(1));
  EXPECT_TRUE(c_other.wait_for(1));

  // The main page loading again closes its watches only.
  ac::close_workspace_watches(core->app(), "main");
  EXPECT_EQ(table->all().size(), 1u);
  // Forgetting /a/b closes the last one.
  EXPECT_EQ(call("forget_workspace_root", {{"path", (work / "a/b").string()}}), ipc::Reply(Json(nullptr)));
  EXPECT_TRUE(table->all().empty());

  write_file(work / "a/b/c/two.txt", "2");
  write_file(work / "a/three.txt", "3");
  std::this_thread::sleep_for(800ms);
  // Exact counts: one each from `one.txt`, and nothing from the two files written after the
  // watches closed. The watch on `a` went before the first write, so it has none.
  EXPECT_EQ(c_main.count, 1);
  EXPECT_EQ(c_other.count, 1);
  EXPECT_EQ(a_main.count, 0);
}

TEST_F(Commands, TheHeldRootsLeaveOutWhatWasRenamedOrReplacedByALinkSinceItsGrant) {
  fs::create_directories(work / "b");
  fs::create_directories(work / "renamed");
  fs::create_directories(work / "linked");
  for (const char* name : {"a", "renamed", "b", "linked"}) ASSERT_TRUE(grants->grant_root(work / name));
  fs::rename(work / "renamed", work / "renamed-since");
  fs::remove(work / "linked");
  // The granted path exists again but now resolves to `b`. It must neither be listed under its old
  // name nor add `b` a second time.
  fs::create_directory_symlink(work / "b", work / "linked");
  // What a start of the app reads back from the registry.
  core = std::make_unique<korvelith_lib::Core>();
  // The pointer from the first core would still show that core's state, so it is fetched anew
  // after the restart.
  grants = core->app().state<ac::AccessState>();
  Json held = Json::array({(work / "a").string(), (work / "b").string()});
  EXPECT_EQ(call("workspace_roots", Json::object()), ipc::Reply(held));
  EXPECT_EQ(call("forget_workspace_root", {{"path", (work / "a").string()}}), ipc::Reply(Json(nullptr)));
  EXPECT_EQ(call("workspace_roots", Json::object()), ipc::Reply(Json::array({(work / "b").string()})));
}

// Asked about given paths, the answer is the ones the folder commands would serve, as
// given and in order: a path through a link into a grant is held, one under a grant that
// is a link leading out of it is not.
TEST_F(Commands, TheHeldPathsAreTheOnesTheFolderCommandsServe) {
  fs::create_directories(work / "g" / "sub");
  fs::create_directories(work / "elsewhere");
  fs::create_directory_symlink(work / "g", work / "via");
  fs::create_directory_symlink(work / "elsewhere", work / "g" / "out");
  ASSERT_TRUE(grants->grant_root(work / "g"));
  // In order: a link out of the grant, a link into it, a folder without a grant, the grant itself,
  // a relative path and a missing one. The second and fourth are held; `via/sub` comes back as
  // asked, not as `g/sub`.
  const std::vector<std::string> asked = {(work / "g" / "out").string(), (work / "via" / "sub").string(),
                                          (work / "elsewhere").string(), (work / "g").string(), "relative",
                                          (work / "missing").string()};
  EXPECT_EQ(call("workspace_roots", {{"paths", asked}}),
            ipc::Reply(Json::array({(work / "via" / "sub").string(), (work / "g").string()})));
  // An empty list is a question about no paths and gets an empty answer. Leaving `paths` out is a
  // different request, which lists the held roots.
  EXPECT_EQ(call("workspace_roots", {{"paths", Json::array()}}), ipc::Reply(Json::array()));
  // The list comes from the page: 256 paths are checked, one more is refused unread.
  std::vector<std::string> many(256, (work / "g").string());
  // The same path 256 times comes back 256 times: duplicates are kept, so the answer can be
  // matched with the question in order.
  EXPECT_EQ(call("workspace_roots", {{"paths", many}}), ipc::Reply(Json(many)));
  many.push_back((work / "g").string());
  const auto refused = call("workspace_roots", {{"paths", many}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "workspace_roots takes at most 256 paths, not 257");
  // The folder commands agree.
  EXPECT_TRUE(call("list_dir", {{"root", (work / "via" / "sub").string()}}));
  EXPECT_FALSE(call("list_dir", {{"root", (work / "g" / "out").string()}}));
}

TEST_F(Commands, AForgetThatCannotBeSavedIsReportedAndStillClosesTheWatch) {
  ASSERT_TRUE(grants->grant_root(work / "a"));
  Notices notices;
  ASSERT_TRUE(call("watch_workspace", {{"path", (work / "a").string()}, {"onChange", 1}, {"delayMs", 200}},
                   notices.opener()));
  // A folder in the registry's place makes the save fail.
  const fs::path file = home / ".korvelith-native/authorized-roots.json";
  fs::remove(file);
  fs::create_directories(file / "blocker");
  auto forgotten = error_of("forget_workspace_root", {{"path", (work / "a").string()}});
  EXPECT_TRUE(forgotten.starts_with("persist authorized roots: ")) << forgotten;
  // The error concerns the file alone. The grant is already gone from memory, so the folder is
  // closed for this run even though the registry was not updated.
  EXPECT_TRUE(grants->roots().empty()) << "the revocation holds for this run";
  EXPECT_TRUE(core->app().state<ac::WorkspaceWatches>()->all().empty());
}

TEST_F(Commands, AFolderMovedOutOfTheRootIsNoLongerWatched) {
  ASSERT_TRUE(grants->grant_root(work / "a"));
  Notices notices;
  ASSERT_TRUE(call("watch_workspace", {{"path", (work / "a").string()}, {"onChange", 1}, {"delayMs", 100}},
                   notices.opener()));
  // Seen once the watcher's thread has reached the sub-folder.
  for (int i = 0; notices.count == 0 && i < 100; ++i) {
    // The sub-folder may not be watched yet when the first write lands, so the write is repeated
    // with new content, waiting up to 200 ms each time, until a notice comes through.
    write_file(work / "a/sub/seen.txt", std::to_string(i));
    notices.wait_for(1, 200ms);
  }
  ASSERT_GE(notices.count, 1);
  std::this_thread::sleep_for(500ms);
  const int before = notices.count;
  // An inotify watch follows the folder's inode and not its path, so a moved folder would go on
  // reporting from its new place unless its watch is taken off.
  fs::rename(work / "a/sub", outside / "sub");
  ASSERT_TRUE(notices.wait_for(before + 1));
  std::this_thread::sleep_for(500ms);
  // The move may cause more than one notice, so the baseline is taken after a pause, and the
  // writes outside are measured against that.
  const int settled = notices.count;
  write_file(outside / "sub/later.txt", "x");
  // A new folder inside the moved one: had the old watch stayed, its creation would be reported as
  // well.
  write_file(outside / "sub/deeper/later.txt", "x");
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(notices.count, settled);
}

TEST_F(Commands, AModelsFolderIsWatchedUnderTheModelGrants) {
  Notices notices;
  EXPECT_EQ(error_of("watch_models_folder", {{"path", (work / "models").string()}, {"onChange", 1}}, notices.opener()),
            kRefused);
  ASSERT_TRUE(grants->grant_model_root(work / "models"));
  // A workspace grant does not stand in for a model grant, nor the other way round.
  EXPECT_EQ(error_of("watch_workspace", {{"path", (work / "models").string()}, {"onChange", 1}}, notices.opener()),
            kRefused);
  auto rid = call("watch_models_folder", {{"path", (work / "models").string()}, {"onChange", 1}, {"delayMs", 100}},
                  notices.opener());
  ASSERT_TRUE(rid) << rid.error();
  // The file lands in a sub-folder that did not exist when the watch began, so the notice shows
  // that changes below the models folder count too.
  write_file(work / "models/owner/new-Q4_K_M.gguf", "GGUF");
  ASSERT_TRUE(notices.wait_for(1));
  // Forgetting a workspace folder leaves the models watch running.
  ASSERT_TRUE(grants->grant_root(work / "a"));
  EXPECT_EQ(call("forget_workspace_root", {{"path", (work / "a").string()}}), ipc::Reply(Json(nullptr)));
  // Removing a file is a change like any other. The notice also shows that the workspace forget
  // just above did not close this watch for want of a workspace grant.
  fs::remove(work / "models/m.gguf");
  EXPECT_TRUE(notices.wait_for(2));
  EXPECT_EQ(call("unwatch_workspace", {{"rid", *rid}}), ipc::Reply(Json(nullptr)));
  EXPECT_TRUE(core->app().state<ac::WorkspaceWatches>()->all().empty());
}

TEST_F(Commands, AWatchWhoseGrantWentAwayIsRemovedSilently) {
  fs::create_directories(work / "a/b");
  ASSERT_TRUE(grants->grant_root(work / "a"));
  Notices notices;
  auto rid = call("watch_workspace", {{"path", (work / "a/b").string()}, {"onChange", 1}, {"delayMs", 200}},
                  notices.opener());
  ASSERT_TRUE(rid);
  // Written before the grant goes, so a notice is already on its way when the revocation comes,
  // normally well inside the 200 ms delay.
  write_file(work / "a/b/x.txt", "x");
  // Revoked behind the watch's back (not through forget_workspace_root).
  ASSERT_TRUE(grants->forget_root(work / "a"));
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(notices.count, 0);
  // The grant was taken away in the access state alone, so no command cleared the table: the watch
  // left it by itself once it found its grant gone.
  EXPECT_TRUE(core->app().state<ac::WorkspaceWatches>()->all().empty());
}

}  // namespace
