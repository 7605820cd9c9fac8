// The assistant's write_file tool through the registry on a temporary root.

#include "korvelith_agent/tools/write_tools.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <korvelith_testing/testing.hpp>

#include <atomic>
#include <thread>

#include <korvelith_agent_testing/run_fixture.hpp>

using namespace run_fixture;
using korvelith_agent::tools::ToolContext;
using korvelith_agent::tools::ToolResult;
using korvelith_agent::tools::workspace::Root;
using korvelith_testing::read_file;
using korvelith_testing::write_file;
namespace fs = std::filesystem;
namespace rt = korvelith_core::rt;

namespace {

// The registry holds write_file alone and the context has one root, `r`. Calls go straight through
// dispatch, so they run at once, without the owner's approval that a run waits for in the last
// test. The link `out` stands in the root and leads to a folder that must stay empty.
class WriteFileTool : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::canonical(tmp.path());
    r = base / "notes";
    fs::create_directories(r);
    fs::create_directories(base / "outside");
    fs::create_symlink(base / "outside", r / "out");
    ctx.roots = {Root{r}};
    // A fatal failure in SetUp keeps the test body from running without the tool.
    ASSERT_TRUE(registry.add(std::make_shared<tools::write_tools::WriteFile>()));
  }
  // Takes raw arguments, so a test can leave some out; `put` passes all three.
  ToolResult write(Json args) const {
    return rt::block_on(run_fixture::dispatch_by_name(registry, ctx, call("c", "write_file", std::move(args))));
  }
  ToolResult put(const std::string& path, const std::string& content, std::string root = "") const {
    return write({{"root", root.empty() ? r.string() : root}, {"path", path}, {"content", content}});
  }

  korvelith_testing::TempDir tmp;
  fs::path base, r;
  ToolContext ctx;
  tools::ToolRegistry registry;
};

}  // namespace

TEST_F(WriteFileTool, WritesWholeFilesUnderTheRoot) {
  const std::string a = (r / "drafts/a.txt").string();
  // "drafts" does not exist yet, so the tool makes missing parent folders below the root.
  EXPECT_EQ(put("drafts/a.txt", "first").text, R"({"bytes":5,"path":")" + a + R"(","replaced":false})");
  EXPECT_EQ(put("drafts/a.txt", "no newline").text, R"({"bytes":10,"path":")" + a + R"(","replaced":true})");
  EXPECT_EQ(read_file(a), "no newline");
  // An absolute path is accepted when it lies under the root, and a slash at the end of the root
  // does no harm. Empty content is valid and makes an empty file; only absent content is refused
  // below.
  EXPECT_EQ(put((r / "b.md").string(), "", r.string() + "/").text,
            R"({"bytes":0,"path":")" + (r / "b.md").string() + R"(","replaced":false})");
  EXPECT_EQ(fs::file_size(r / "b.md"), 0u);

  // There are two stages of refusal. "../x" is refused as not under the named root. "out/evil.txt"
  // reads as if it were inside, so it is refused by the workspace check, with that check's
  // message, once the link is taken into account.
  struct Refusal {
    Json args;
    std::string text;
  } refusals[] = {
      {{{"root", r.string()}, {"path", (base / "other/b.md").string()}, {"content", "x"}},
       "Error: path \"" + (base / "other/b.md").string() + "\" is not under root \"" + r.string() + "\""},
      {{{"root", r.string()}, {"path", "../x"}, {"content", "x"}},
       "Error: path \"../x\" is not under root \"" + r.string() + "\""},
      {{{"root", r.string()}, {"path", "."}, {"content", "x"}}, "Error: path names the root itself"},
      {{{"root", r.string()}, {"path", "   "}, {"content", "x"}}, "Error: `root`, `path` and `content` are required"},
      {{{"root", r.string()}, {"path", "a"}}, "Error: `root`, `path` and `content` are required"},
      {{{"root", base.string()}, {"path", "a"}, {"content", "x"}},
       "Error: root \"" + base.string() + "\" is not one of the workspace's folder roots"},
      {{{"root", r.string()}, {"path", "out/evil.txt"}, {"content", "x"}},
       "Error: write_file refused: path is not under workspace root"},
      {{{"root", r.string()}, {"path", "out/new/evil.txt"}, {"content", "x"}},
       "Error: write_file refused: path is not under workspace root"},
  };
  for (const auto& c : refusals) {
    auto out = write(c.args);
    EXPECT_EQ(out.text, c.text) << c.args.dump();
    EXPECT_TRUE(out.is_error);
  }
  // Covers folders as well: the refused "out/new/evil.txt" must not leave a "new" behind.
  EXPECT_TRUE(fs::is_empty(base / "outside"));
}

TEST_F(WriteFileTool, APathWithANulIsRefusedAndNothingIsWritten) {
  ASSERT_FALSE(put("a.txt", "kept").is_error);
  // The lengths keep the NUL inside each string. Cut at the NUL, the first two would name the
  // existing a.txt and the third a new file called "new".
  for (const std::string& path : {std::string("a.txt\0.bak", 10), (r / "a.txt").string() + std::string("\0.bak", 5),
                                  std::string("new\0", 4)}) {
    auto refused = put(path, "replaced");
    EXPECT_TRUE(refused.is_error);
    EXPECT_EQ(refused.text, "Error: invalid path: contains a NUL character");
  }
  EXPECT_EQ(read_file(r / "a.txt"), "kept");
  // `out` is the link from SetUp. Apart from it only a.txt may be there, so the refused writes
  // left no temporary file either.
  EXPECT_EQ(korvelith_testing::names_in(r), (std::vector<std::string>{"a.txt", "out"}));
}

TEST_F(WriteFileTool, KeepsModesAndTheOwnersFiles) {
  write_file(r / "secret.txt", "old");
  ::chmod((r / "secret.txt").c_str(), 0600);
  // The name looks like that of a temporary file. A write must neither reuse nor clear away such a
  // file.
  write_file(r / "a.md.tmp", "the owner's own");
  ASSERT_FALSE(put("secret.txt", "new").is_error);
  ASSERT_FALSE(put("a.txt", "x").is_error);
  // The content is new but the mode is still 0600: replacing a file must not open it to other
  // users.
  EXPECT_EQ(fs::status(r / "secret.txt").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_file(r / "a.md.tmp"), "the owner's own");
  // A link at the target is replaced, not written through.
  write_file(base / "outside/victim.txt", "safe");
  // This link stays inside the root, so it is not refused as the ones leading out are.
  fs::create_symlink(r / "secret.txt", r / "link.txt");
  ASSERT_FALSE(put("link.txt", "replaced").is_error);
  EXPECT_FALSE(fs::is_symlink(r / "link.txt"));
  for (const auto& e : fs::directory_iterator(r))
    if (e.path().filename() != "a.md.tmp") EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

TEST_F(WriteFileTool, AParentSwappedForALinkNeverLeadsOut) {
  fs::create_directories(r / "box");
  // Shared by the two threads, hence atomic.
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) {
      // The error_code forms do not throw. Steps may fail while writes race with them, and an
      // exception that left the thread would end the process.
      std::error_code ec;
      fs::rename(r / "box", r / "box-real", ec);
      fs::create_symlink(base / "outside", r / "box", ec);
      fs::remove(r / "box", ec);
      fs::rename(r / "box-real", r / "box", ec);
    }
  });
  // The results are ignored, since a write may succeed or be refused depending on the moment. What
  // counts is that nothing arrives outside.
  for (int i = 0; i < 1000; ++i) (void)put("box/f" + std::to_string(i % 10) + ".txt", "data");
  stop = true;
  // Joined before the check, so the tree no longer changes, and before `stop` and the thread
  // object are destroyed.
  swapper.join();
  EXPECT_TRUE(fs::is_empty(base / "outside"));
}

TEST_F(WriteFileTool, FoldersItMakesStayUnderTheRootWhileAParentIsSwapped) {
  // `box` is at every moment either the real folder or a link out of the root: the two
  // trade places in one step, so no folder is ever made where `box` is missing.
  fs::create_directories(r / "box");
  fs::create_symlink(base / "outside", r / "swap");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // The exchange needs both names to exist, which is why `box` and `swap` are made before the
    // thread starts.
    const std::string box = (r / "box").string(), swap = (r / "swap").string();
    while (!stop) ASSERT_EQ(::renameat2(AT_FDCWD, box.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE), 0);
  });
  // Each write needs a folder made below the swapped one.
  int written = 0;
  // Every write has a folder name of its own, so none can rely on a folder that an earlier write
  // made.
  for (int i = 0; i < 1000; ++i) written += put("box/new" + std::to_string(i) + "/f.txt", "data").is_error ? 0 : 1;
  stop = true;
  swapper.join();
  // After an odd number of exchanges `box` is the link and `swap` the real folder. The three steps
  // put the folder back under its name, so the last write has a real parent.
  if (fs::is_symlink(r / "box")) fs::rename(r / "swap", r / "box-real"), fs::remove(r / "box"), fs::rename(r / "box-real", r / "box");
  EXPECT_TRUE(fs::is_empty(base / "outside"));
  // Without this the test would also pass if every write had been refused.
  EXPECT_GT(written, 0);
  EXPECT_EQ(put("box/new/deeper/f.txt", "data").text.find("Error"), std::string::npos);
  EXPECT_EQ(read_file(r / "box/new/deeper/f.txt"), "data");
}

TEST(ActingTools, ARunOnlyQueuesThemForTheOwner) {
  // The two origins differ in whether an owner is there to be asked, which decides what happens to
  // the same two calls.
  for (auto origin : {run::Origin::app(), run::Origin::job("j1")}) {
    World w;
    korvelith_testing::TempDir folder;
    const auto root = fs::canonical(folder.path());
    w.roots = {Root{root}};
    w.registry = std::make_shared<tools::ToolRegistry>(tools::ToolRegistry::builtin());
    w.open();
    // Both calls come in one reply, so holding the first must not let the second through.
    w.client->push(calls({call("c1", "write_file", {{"root", root.string()}, {"path", "a.txt"}, {"content", "x"}}),
                          call("c2", "bash_exec", {{"command", "touch marker"}})}));
    w.client->push(text("asked"));
    w.run("write and touch", origin);
    EXPECT_TRUE(fs::is_empty(root)) << "nothing runs before the owner approves";
    // When attended, both calls wait in pending() and their results are not errors. Otherwise
    // nothing is queued and both results are errors.
    const bool attended = origin.attended();
    EXPECT_EQ(w.agent->approvals().pending().size(), attended ? 2u : 0u);
    auto results = w.of_type("tool_result");
    ASSERT_EQ(results.size(), 2u);
    for (const auto& r : results)
      EXPECT_EQ(r["is_error"].get<bool>(), !attended) << r["content"];
  }
}
