/*
 * Exercises whole-file replacement, folder creation and syncing on a real file system, with each
 * test working in its own temporary folder. The usual pattern is to put a known state on disk,
 * make one call, then check both the reported error and what is left behind, because a stray
 * temporary file or a damaged old file is a failure even when the error is right. Some tests
 * change state of the whole process: the umask, the file-size limit, the SIGXFSZ handler or the
 * replaceable rename, link and unlink calls. Tests that run later in the same process depend on
 * that state being put back.
 */
#include "korvelith_core/atomic_file.hpp"
#include "korvelith_core/overwrite_in_place.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "korvelith_testing/testing.hpp"

namespace af = korvelith_core::atomic_file;
namespace fs = std::filesystem;
using korvelith_testing::TempDir;

namespace {
// Uses lstat, so a symlink reports its own mode and not its target's. The mask drops the file-type
// bits: a regular file's 0100600 comes back as 0600. If lstat fails, the zeroed struct gives 0,
// which matches no mode expected in these tests.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}
// Counts one level only, hidden names included, so a leftover temporary file shows up whatever it
// is called. The directory iterator throws when the folder does not exist.
size_t entries(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}
}  // namespace

TEST(AtomicFile, ReplacesContentsAndLeavesNoTemporaryFile) {
  TempDir dir;
  auto target = dir / "prefs.json";
  ASSERT_TRUE(af::write(target, "first").has_value());
  ASSERT_TRUE(af::write(target, "second, longer").has_value());
  EXPECT_EQ(korvelith_testing::read_file(target), "second, longer");
  // Only the target may remain; a temporary sibling would make this 2.
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(AtomicFile, ModesPrivateAndKept) {
  TempDir dir;
  auto secret = dir / "key";
  ASSERT_TRUE(af::write(secret, "s", af::Mode::Private).has_value());
  EXPECT_EQ(mode_of(secret), 0600u);

  auto shared = dir / "shared";
  ASSERT_TRUE(af::write(shared, "a").has_value());
  ::chmod(shared.c_str(), 0640);
  // 0640 is set by chmod, which the umask does not touch, and it differs from the private 0600.
  // Finding it after this write shows that the old file's mode was carried over to the new
  // contents.
  ASSERT_TRUE(af::write(shared, "b").has_value());
  EXPECT_EQ(mode_of(shared), 0640u);
}

TEST(AtomicFile, APrivateFolderMakesEveryMissingParentPrivate) {
  TempDir dir;
  // The umask is pinned because 022 removes no bit of 0755; a stricter one from the environment,
  // such as 077, would fail the shared case. It belongs to the whole process, hence the saved
  // value.
  const mode_t umask_was = ::umask(022);
  fs::create_directories(dir / "shared");
  ::chmod((dir / "shared").c_str(), 0755);
  ASSERT_TRUE(af::ensure_dir(dir / "shared" / "integrations" / "gmail" / "acct", af::Mode::Private));
  ASSERT_TRUE(af::ensure_dir(dir / "open" / "deep", af::Mode::Shared));
  // A regular file stands where a parent folder is needed, so creating anything below it must fail
  // with ENOTDIR.
  korvelith_testing::write_file(dir / "a-file", "");
  auto blocked = af::ensure_dir(dir / "a-file" / "inside", af::Mode::Private);
  ::umask(umask_was);
  struct Case {
    fs::path path;
    mode_t mode;
  };
  const Case cases[] = {
      {dir / "shared", 0755},  // there before: not ours to change
      {dir / "shared" / "integrations", 0700},
      {dir / "shared" / "integrations" / "gmail", 0700},
      {dir / "shared" / "integrations" / "gmail" / "acct", 0700},
      {dir / "open" / "deep", 0755},
  };
  // All three levels created below the existing folder must be 0700, not just the last one, while
  // the folder that was already there keeps 0755.
  for (const auto& c : cases) EXPECT_EQ(mode_of(c.path), c.mode) << c.path;
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().message.find("Not a directory"), std::string::npos) << blocked.error().message;
}

// The full disk's last resort writes in the blocks a file holds, and nowhere else.
TEST(AtomicFile, OverwriteInPlaceStaysInTheFileItWasGiven) {
  TempDir dir;
  const auto state = korvelith_testing::write_file(dir / "state.json", "{\"error\": null, \"padding\": \"xxxxxxxx\"}");
  // The inode number identifies the file itself: a temporary file renamed over this path would
  // bring a different one.
  struct stat before {};
  ASSERT_EQ(::stat(state.c_str(), &before), 0);
  // The file shrinks from 38 bytes to 17, so without a cut to the new length 21 old bytes would
  // trail the JSON and make it unparsable.
  ASSERT_TRUE(af::overwrite_in_place(state, "{\"error\": \"full\"}"));
  EXPECT_EQ(korvelith_testing::read_file(state), "{\"error\": \"full\"}") << "shorter contents leave no old tail";
  struct stat after {};
  ASSERT_EQ(::stat(state.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "written in place, not replaced";

  // One mebibyte is far beyond the blocks of a 17-byte file. The refusal is ENOSPC even when the
  // disk has room, and it has to come before the first byte is written, since the old contents
  // must survive.
  auto too_big = af::overwrite_in_place(state, std::string(std::size_t{1} << 20, 'x'));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().error, ENOSPC);
  EXPECT_EQ(korvelith_testing::read_file(state), "{\"error\": \"full\"}");

  const auto outside = korvelith_testing::write_file(dir / "outside", "keep");
  fs::create_symlink(outside, dir / "link.json");
  EXPECT_FALSE(af::overwrite_in_place(dir / "link.json", "x"));
  EXPECT_EQ(korvelith_testing::read_file(outside), "keep");
  EXPECT_FALSE(af::overwrite_in_place(dir / "missing.json", "x"));
  EXPECT_FALSE(fs::exists(dir / "missing.json")) << "never creates the file";
  EXPECT_FALSE(af::overwrite_in_place(dir.path(), "x")) << "a folder is not written";
}

TEST(AtomicFile, ReplacesASymlinkRatherThanWritingThroughIt) {
  TempDir dir;
  auto outside = korvelith_testing::write_file(dir / "outside", "keep");
  fs::create_directory(dir / "d");
  fs::create_symlink(outside, dir / "d" / "link");
  // A rename onto a symlink replaces the link's own directory entry, so the file it pointed to is
  // never opened.
  ASSERT_TRUE(af::write(dir / "d" / "link", "new").has_value());
  EXPECT_EQ(korvelith_testing::read_file(outside), "keep");
  EXPECT_FALSE(fs::is_symlink(dir / "d" / "link"));
}

TEST(AtomicFile, FailureLeavesOldFileAndNoTemporary) {
  // Root ignores permission bits, so the failures are caused another way: a file-size
  // limit below the new content, and a non-empty folder standing where the file goes.
  TempDir dir;
  auto target = korvelith_testing::write_file(dir / "sub" / "f", "old");
  for (const std::string temp_name : {"", "f.md.tmp"}) {
    SCOPED_TRACE(temp_name);
    const af::WriteOptions opts{.mode = af::Mode::Shared, .temp_name = temp_name};
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process. With the signal ignored, a write past the limit fails
    // with EFBIG instead, which the code under test can report.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit is lowered, because an unprivileged process could not raise a lowered
    // hard limit again. Four bytes is less than the 14 of the new content, so writing must fail
    // partway.
    small.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is only stored here. The limit covers every file this process writes, so it is
    // lifted before an assertion can leave the test or print anything.
    auto too_big = af::write(target, "new and longer", opts);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(too_big.has_value());
    EXPECT_EQ(too_big.error().error, EFBIG) << too_big.error().message;
    EXPECT_EQ(korvelith_testing::read_file(target), "old");
    EXPECT_EQ(entries(dir / "sub"), 1u) << "the temporary file is removed";

    auto folder = dir / "sub" / "taken";
    korvelith_testing::write_file(folder / "inside", "x");
    // Unlike the size limit, which stops the write of the temporary file, this failure comes at
    // the final step: a regular file cannot be renamed over a folder. Cleanup is therefore tested
    // at both ends of the operation.
    auto blocked = af::write(folder, "new", opts);
    ASSERT_FALSE(blocked.has_value());
    EXPECT_NE(blocked.error().message.find("cannot replace"), std::string::npos) << blocked.error().message;
    EXPECT_EQ(korvelith_testing::read_file(folder / "inside"), "x");
    EXPECT_EQ(entries(dir / "sub"), 2u) << "only the file and the folder are left";
    // Both rounds share this folder, so it has to be back to a single entry before the next round
    // counts again.
    fs::remove_all(folder);
  }
}

TEST(AtomicFile, WritersSharingATemporaryNameNeverPublishEachOthersBytes) {
  // Two files whose names differ only in their extension share one fixed temporary
  // name; each writer must publish its own bytes, every time it reports success.
  TempDir dir;
  constexpr int kRounds = 300;
  std::atomic<int> wrong{0}, failed{0};
  auto writer = [&](const std::string& name, char fill) {
    for (int i = 0; i < kRounds; ++i) {
      // Letter, length and trailing number make every content unique: round 7 of the first writer
      // is 4103 times 'a' followed by "7". Bytes from the other writer, from an earlier round or
      // from a mixture of both therefore compare unequal.
      const std::string content = std::string(4096 + i, fill) + std::to_string(i);
      auto done = af::write(dir / name, content, af::WriteOptions{.mode = af::Mode::Shared, .temp_name = "X.md.tmp"});
      if (!done) {
        // Finding the shared temporary name in use must not surface as an error, since the count
        // is expected to stay 0.
        ++failed;
        continue;
      }
      // Each target has a single writer, so nothing may legitimately change it between the write
      // and this read.
      if (korvelith_testing::read_file(dir / name) != content) ++wrong;
    }
  };
  std::thread a(writer, "X.json", 'a');
  std::thread b(writer, "X.txt", 'b');
  // Both threads must end before the counters and the temporary name are checked, and destroying a
  // std::thread that is still joinable would terminate the program.
  a.join();
  b.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0) << "a success must mean the writer's own bytes are in place";
  EXPECT_FALSE(fs::exists(dir / "X.md.tmp"));
}

TEST(AtomicFile, MissingFolderIsAnError) {
  TempDir dir;
  // Writing does not create missing parents; that is left to ensure_dir.
  auto r = af::write(dir / "no" / "such" / "f", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("cannot create"), std::string::npos);
}

TEST(AtomicFile, SyncDirSyncsAFolderAndNamesWhatIsNotOne) {
  TempDir dir;
  korvelith_testing::write_file(dir / "file", "x");
  EXPECT_TRUE(af::sync_dir(dir.path()).has_value());
  // A regular file can be opened and synced, so ENOTDIR shows that the path is required to be a
  // folder.
  for (const auto& [path, err] : {std::pair{dir / "missing", ENOENT}, std::pair{dir / "file", ENOTDIR}}) {
    auto r = af::sync_dir(path);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().error, err) << path;
    EXPECT_EQ(r.error().message, "cannot open " + path.string() + ": " + std::strerror(err));
  }
}

TEST(AtomicFile, PrivateNewAndAFixedTemporaryName) {
  TempDir dir;
  auto target = dir / "state.json";
  const af::WriteOptions opts{.mode = af::Mode::PrivateNew, .temp_name = "state.md.tmp"};
  // Stands for what an interrupted write leaves under the fixed name. It must neither block the
  // next write nor get its bytes into the target.
  korvelith_testing::write_file(dir / "state.md.tmp", "leftover");
  ASSERT_TRUE(af::write(target, "a", opts).has_value());
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(dir / "state.md.tmp"));
  ::chmod(target.c_str(), 0644);
  // PrivateNew decides the mode only while the target does not exist; here the file is already
  // 0644 and must stay so.
  ASSERT_TRUE(af::write(target, "b", opts).has_value());
  EXPECT_EQ(mode_of(target), 0644u);
  EXPECT_EQ(korvelith_testing::read_file(target), "b");
}

TEST(AtomicFile, ANewFileOnlyNeverTakesThePlaceOfWhatIsThere) {
  TempDir dir;
  const af::WriteOptions only_new{.mode = af::Mode::PrivateNew, .temp_name = {}, .replace = false};
  auto target = dir / "chat.json";
  ASSERT_TRUE(af::write(target, "first", only_new).has_value());
  EXPECT_EQ(korvelith_testing::read_file(target), "first");
  EXPECT_EQ(mode_of(target), 0600u);
  // A file, a folder or a link (dangling too) at the path: refused, left as it was, and no
  // temporary sibling stays behind.
  fs::create_directory(dir / "folder.json");
  fs::create_symlink(dir / "nowhere", dir / "link.json");
  // The dangling link is the subtle one: a check that follows links would find nothing there and
  // go ahead. The name itself has to count as taken, and nothing may be created at the link's
  // target.
  for (const auto& taken : {target, dir / "folder.json", dir / "link.json"}) {
    auto again = af::write(taken, "second", only_new);
    ASSERT_FALSE(again.has_value()) << taken;
    EXPECT_EQ(again.error().error, EEXIST) << again.error().message;
  }
  EXPECT_EQ(korvelith_testing::read_file(target), "first");
  EXPECT_TRUE(fs::is_directory(dir / "folder.json"));
  EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  // The file, the folder and the link; a temporary file left by one of the refused writes would
  // make it four.
  EXPECT_EQ(entries(dir.path()), 3u);
}

// A file system without the no-replace rename (NFS, some FUSE ones): the calls stand in for
// its answers, each case on a fresh folder.
TEST(AtomicFile, ANewFileOnlyWhereTheRenameCannotRefuseToReplace) {
  // Puts the previous calls back when a loop round ends, whether by falling through, by continue
  // or by a failed assertion that returns from the test.
  struct Restore {
    af::testing::NoReplaceCalls old;
    ~Restore() { af::testing::set_no_replace_calls(old); }
  };
  // The plus sign turns the captureless lambda into a plain function pointer.
  constexpr auto einval = +[](int, const char*, const char*) { errno = EINVAL; return -1; };
  constexpr auto enosys = +[](int, const char*, const char*) { errno = ENOSYS; return -1; };
  // The link is made, yet the call reports that the name was taken (a reply lost on the way).
  constexpr auto lost_reply = +[](int dfd, const char* from, const char* to) {
    // Once this succeeds, both names refer to one inode. That sets this case apart from a name
    // truly taken by another file.
    if (::linkat(dfd, from, dfd, to, 0) != 0) return -1;
    errno = EEXIST;
    return -1;
  };
  constexpr auto unlink_fails = +[](int, const char*) { errno = EIO; return -1; };
  struct Case {
    const char* what;
    af::testing::NoReplaceCalls calls;
    int error;  // 0: the new file is made and nothing else stays
  };
  const Case cases[] = {
      {"no flag (EINVAL)", {.rename_noreplace = einval, .link = nullptr, .unlink = nullptr}, 0},
      {"no renameat2 (ENOSYS)", {.rename_noreplace = enosys, .link = nullptr, .unlink = nullptr}, 0},
      {"a link made though reported taken", {.rename_noreplace = einval, .link = lost_reply, .unlink = nullptr}, 0},
      {"the temporary name cannot go", {.rename_noreplace = einval, .link = nullptr, .unlink = unlink_fails}, EIO},
  };
  const af::WriteOptions only_new{.mode = af::Mode::PrivateNew, .temp_name = {}, .replace = false};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto target = dir / "chat.json";
    Restore restore{af::testing::set_no_replace_calls(c.calls)};
    auto made = af::write(target, "first", only_new);
    // Only the error code is checked here: with unlink failing, the temporary name cannot be
    // removed, so the folder's contents are left out.
    if (c.error != 0) {
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error().error, c.error) << made.error().message;
      continue;
    }
    ASSERT_TRUE(made.has_value()) << made.error().message;
    EXPECT_EQ(korvelith_testing::read_file(target), "first");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(entries(dir.path()), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // Publishing through a hard link takes the count from 1 to 2, and removing the temporary name
    // brings it back to 1.
    EXPECT_EQ(st.st_nlink, 1u);
    // Taken now: refused, left as it was, nothing left beside it.
    af::testing::set_no_replace_calls({.rename_noreplace = c.calls.rename_noreplace, .link = nullptr, .unlink = nullptr});
    // The no-replace rename still fails in this round, so the fallback must also be what refuses a
    // taken name.
    auto again = af::write(target, "second", only_new);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().error, EEXIST) << again.error().message;
    EXPECT_EQ(korvelith_testing::read_file(target), "first");
    EXPECT_EQ(entries(dir.path()), 1u);
  }
}
