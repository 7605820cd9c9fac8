/*
 * Checks path resolution, guarded opening, bounded reading and the lookup of the configuration
 * directory against real files in temporary directories. Most tests walk a table whose rows hold
 * an input and the exact result or error text, so a change of wording fails as well as a change of
 * behaviour. The error numbers and the descriptor count under /proc tie the tests to Linux. Opened
 * files are moved into the reader, so a row that reads opens its file anew.
 */
#include "korvelith_core/fsguard.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "korvelith_testing/testing.hpp"

namespace fg = korvelith_core::fsguard;
namespace fs = std::filesystem;
using korvelith_testing::ScopedEnv;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;

namespace {

// A small tree: existing/dir, existing/other, existing/file.txt, a link to dir and a
// dangling link.
struct Tree {
  TempDir tmp;
  // Must stay below tmp: members are initialised in the order of declaration, and this one is
  // built from tmp.
  fs::path root = tmp / "existing";
  Tree() {
    fs::create_directories(root / "dir");
    fs::create_directories(root / "other");
    write_file(root / "file.txt", "hello");
    // Leads to other, so a path through link must come out under other.
    fs::create_directory_symlink(root / "other", root / "link");
    // The target is never created, which makes the link itself exist while following it fails.
    fs::create_symlink(root / "nowhere", root / "dangling");
  }
};

// Puts paths and faults into one string, so a table needs only one column for both.
std::string resolve_text(const fs::path& p) {
  auto r = fg::resolve(p);
  return r ? r->string() : "error: " + r.error().message();
}

}  // namespace

TEST(FsguardResolve, Table) {
  Tree t;
  // The wanted paths are built from this root as it stands, so they match only if the root itself
  // contains no link.
  const fs::path r = t.root;
  // Names that do not exist yet are allowed at the end of a path and are kept as written, but a
  // ".." after such a name is refused. After an existing directory ".." is followed, so
  // dir/../other gives other. A dangling link is an error and does not count as a name still to be
  // created.
  struct Case {
    fs::path input;
    std::string want;
  } cases[] = {
      {"models/a.gguf", "error: path must be absolute"},
      {r / "dir", (r / "dir").string()},
      {r / "dir/new/sub/file.gguf", (r / "dir/new/sub/file.gguf").string()},
      {r / "dir/./new/", (r / "dir/new").string()},
      {r / "dir/missing/../x", "error: path escapes its parent via '..'"},
      {r / "dir/missing/..", "error: path escapes its parent via '..'"},
      {r / "dir/../other", (r / "other").string()},
      {r / "link/new/file.gguf", (r / "other/new/file.gguf").string()},
      {r / "file.txt/x", "error: io: Not a directory (os error 20)"},
      {r / "dangling", "error: io: No such file or directory (os error 2)"},
      {r / "dangling/x", "error: io: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_text(c.input), c.want) << c.input;
}

TEST(FsguardResolve, RelativeRefusedEvenWhenItExists) {
  Tree t;
  // The working directory belongs to the whole process. It is put back before the assertion,
  // because a failed ASSERT leaves the function at once.
  auto old = fs::current_path();
  fs::current_path(t.root);
  auto r = fg::resolve("file.txt");
  fs::current_path(old);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, fg::ResolveError::Kind::NotAbsolute);
}

TEST(FsguardResolve, ANulCharacterIsRefusedBeforeAnyLookUp) {
  // The length 18 covers the NUL and the 17 characters after it. Without it the literal would be
  // read as a C string and end at its first byte.
  Tree t;
  // The system would stop at the NUL: "file.txt" is what would be opened.
  auto r = fg::resolve(fs::path((t.root / "file.txt").string() + std::string("\0/../../etc/passwd", 18)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, fg::ResolveError::Kind::ContainsNul);
  EXPECT_EQ(r.error().message(), "invalid path: contains a NUL character");
}

TEST(FsguardOpenRegular, RefusesLinksAndNonRegularFiles) {
  Tree t;
  ASSERT_EQ(::mkfifo((t.root / "pipe").c_str(), 0600), 0);
  fs::create_symlink(t.root / "file.txt", t.root / "file-link");
  write_file(t.root / "other/inner.txt", "inner");
  // The text for ELOOP, 40 on Linux, which is expected wherever a link is refused.
  const std::string loop = "Too many levels of symbolic links (os error 40)";
  struct Case {
    fs::path path;
    std::string want;           // of open_regular; "" means it opens
    std::string want_no_links;  // of open_regular_no_links
  } cases[] = {
      {t.root / "file.txt", "", ""},
      // A link in an earlier component is followed by the one and refused by the other.
      {t.root / "link/../file.txt", "", loop},
      {t.root / "link/inner.txt", "", loop},
      {t.root / "file-link", loop, loop},
      {t.root / "dir", "not a regular file", "not a regular file"},
      {t.root / "pipe", "not a regular file", "not a regular file"},  // must not block waiting for a writer
      {t.root / "missing", "No such file or directory (os error 2)", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto f = fg::open_regular(c.path);
    EXPECT_EQ(f ? std::string() : fg::io_text(f.error()), c.want) << c.path;
    auto g = fg::open_regular_no_links(c.path);
    EXPECT_EQ(g ? std::string() : fg::io_text(g.error()), c.want_no_links) << c.path;
  }
  // The refusal can also be recognised by its error code, without comparing texts.
  EXPECT_EQ(fg::open_regular(t.root / "dir").error(), fg::not_regular_file_error());
}

TEST(FsguardOpenRegular, LeavesNoDescriptorOpenOnFailure) {
  Tree t;
  // Listing the directory opens a descriptor of its own. It is there in both counts, so it cancels
  // out.
  auto count_fds = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  auto before = count_fds();
  // Repeated so that a descriptor lost on each failure would show up as a difference of 50.
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(fg::open_regular(t.root / "dir"));
  EXPECT_EQ(count_fds(), before);
}

TEST(FsguardReadBounded, LimitTable) {
  TempDir tmp;
  auto full = write_file(tmp / "full", "0123456789");
  auto empty = write_file(tmp / "empty", "");
  // truncated means that bytes were left unread, not that the limit was reached: ten bytes with
  // limit 10 are complete, with limit 9 they are cut. Limit 0 is truncated only when the file has
  // content. With UINT64_MAX, a reader computing limit + 1 would wrap to 0 and return nothing.
  struct Case {
    fs::path path;
    std::uint64_t limit;
    std::string bytes;
    bool truncated;
  } cases[] = {
      {full, 10, "0123456789", false},
      {full, 9, "012345678", true},
      {full, 100, "0123456789", false},
      {full, 0, "", true},
      {empty, 0, "", false},
      {full, UINT64_MAX, "0123456789", false},
  };
  for (const auto& c : cases) {
    auto file = fg::open_regular(c.path);
    ASSERT_TRUE(file);
    auto got = fg::read_bounded(std::move(*file), c.limit);
    ASSERT_TRUE(got) << c.limit;
    EXPECT_EQ(got->bytes, c.bytes) << c.limit;
    EXPECT_EQ(got->truncated, c.truncated) << c.limit;
  }
}

TEST(FsguardReadBounded, LargeFileCutAtLimit) {
  TempDir tmp;
  // 196625 bytes, cut below at 131075. Neither is a multiple of 65536, so both the end and the cut
  // fall inside a block of that size.
  std::string big(3 * 65536 + 17, 'x');
  auto file = fg::open_regular(write_file(tmp / "big", big));
  ASSERT_TRUE(file);
  auto got = fg::read_bounded(std::move(*file), 65536 * 2 + 3);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes.size(), 65536u * 2 + 3);
  EXPECT_TRUE(got->truncated);
}

TEST(FsguardReadBounded, ReadErrorIsReported) {
  // A descriptor opened for writing only cannot be read.
  TempDir tmp;
  auto p = write_file(tmp / "w", "data");
  // File takes over the raw descriptor, which bypasses open_regular and its choice of mode.
  fg::File file(::open(p.c_str(), O_WRONLY | O_CLOEXEC));
  auto got = fg::read_bounded(std::move(file), 10);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().value(), EBADF);
}

TEST(FsguardConfigRoot, FollowsHome) {
  TempDir home;
  {
    ScopedEnv env("HOME", home.path().string());
    auto root = fg::config_root();
    ASSERT_TRUE(root);
    EXPECT_EQ(*root, home / ".config/korvelith");
    EXPECT_FALSE(fs::exists(*root));  // never created
  }
  passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  // With either of these values the directory comes from the user's passwd entry instead of HOME.
  for (std::optional<std::string> value : {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv env("HOME", value);
    auto root = fg::config_root();
    ASSERT_TRUE(root);
    EXPECT_EQ(*root, fs::path(pw->pw_dir) / ".config/korvelith");
  }
}

TEST(FsguardErrors, DisplayTexts) {
  using K = fg::ResolveError::Kind;
  // The extra parentheses are needed: the macro would otherwise split its arguments at the comma
  // inside the braces.
  EXPECT_EQ((fg::ResolveError{K::NotAbsolute, {}}).message(), "path must be absolute");
  EXPECT_EQ((fg::ResolveError{K::EscapesParent, {}}).message(), "path escapes its parent via '..'");
  EXPECT_EQ((fg::ResolveError{K::NoHome, {}}).message(), "no home directory");
  // Only this kind uses the error code; its text and number follow the "io: " prefix.
  EXPECT_EQ((fg::ResolveError{K::Io, {EACCES, std::system_category()}}).message(),
            "io: Permission denied (os error 13)");
}
