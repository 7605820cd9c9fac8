#include "korvelith_core/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "korvelith_testing/testing.hpp"

namespace af = korvelith_core::atomic_file;
namespace fs = std::filesystem;
using korvelith_testing::TempDir;

namespace {
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}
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
  ASSERT_TRUE(af::write(shared, "b").has_value());
  EXPECT_EQ(mode_of(shared), 0640u);
}

TEST(AtomicFile, ReplacesASymlinkRatherThanWritingThroughIt) {
  TempDir dir;
  auto outside = korvelith_testing::write_file(dir / "outside", "keep");
  fs::create_directory(dir / "d");
  fs::create_symlink(outside, dir / "d" / "link");
  ASSERT_TRUE(af::write(dir / "d" / "link", "new").has_value());
  EXPECT_EQ(korvelith_testing::read_file(outside), "keep");
  EXPECT_FALSE(fs::is_symlink(dir / "d" / "link"));
}

TEST(AtomicFile, FailureLeavesOldFileAndNoTemporary) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  TempDir dir;
  auto target = korvelith_testing::write_file(dir / "sub" / "f", "old");
  ::chmod((dir / "sub").c_str(), 0500);
  EXPECT_FALSE(af::write(target, "new").has_value());
  ::chmod((dir / "sub").c_str(), 0700);
  EXPECT_EQ(korvelith_testing::read_file(target), "old");
  EXPECT_EQ(entries(dir / "sub"), 1u);
}

TEST(AtomicFile, MissingFolderIsAnError) {
  TempDir dir;
  auto r = af::write(dir / "no" / "such" / "f", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("cannot create"), std::string::npos);
}

TEST(AtomicFile, PrivateNewAndAFixedTemporaryName) {
  TempDir dir;
  auto target = dir / "state.json";
  const af::WriteOptions opts{.mode = af::Mode::PrivateNew, .temp_name = "state.md.tmp"};
  korvelith_testing::write_file(dir / "state.md.tmp", "leftover");
  ASSERT_TRUE(af::write(target, "a", opts).has_value());
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(dir / "state.md.tmp"));
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(af::write(target, "b", opts).has_value());
  EXPECT_EQ(mode_of(target), 0644u);
  EXPECT_EQ(korvelith_testing::read_file(target), "b");
}
