/*
 * Runs atomic_write against real files and then inspects the folder rather than trusting the
 * return value: read_file gives the contents, mode_of the permission bits and names the complete
 * listing. The tests that touch the disk each build their own TempDir, so a leftover in one cannot
 * affect another. Because the temporary name follows from the target's name, a test can place a
 * file or a link there beforehand and see how the write treats it.
 */
#include "korvelith_agent/memory.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "korvelith_testing/testing.hpp"

namespace fs = std::filesystem;
using korvelith_agent::memory::atomic_temp_path;
using korvelith_agent::memory::atomic_write;
using korvelith_testing::read_file;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;

namespace {
mode_t mode_of(const fs::path& p) {
  // Zeroed first, so a path that lstat cannot read yields mode 0, which matches none of the
  // expected modes.
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // directory_iterator gives entries in no fixed order, so they are sorted before being compared.
  std::sort(out.begin(), out.end());
  return out;
}
}  // namespace

TEST(AtomicWrite, TemporaryName) {
  // The last extension gives way to ".md.tmp": "backup.tar.gz" loses just ".gz". A leading dot
  // does not start an extension, so ".env" keeps its whole name.
  for (auto [target, temp] : {std::pair{"inbox.json", "inbox.md.tmp"}, {"MEMORY.md", "MEMORY.md.tmp"},
                              {"notes", "notes.md.tmp"}, {".env", ".env.md.tmp"},
                              {"backup.tar.gz", "backup.tar.md.tmp"}})
    EXPECT_EQ(atomic_temp_path(fs::path("/s") / target), fs::path("/s") / temp) << target;
}

TEST(AtomicWrite, WritesWholeFilesAndLeavesOnlyTheTarget) {
  TempDir dir;
  ASSERT_TRUE(atomic_write(dir / "jobs.json", "[1,2]").has_value());
  EXPECT_EQ(read_file(dir / "jobs.json"), "[1,2]");
  ASSERT_TRUE(atomic_write(dir / "jobs.json", "").has_value());
  EXPECT_EQ(read_file(dir / "jobs.json"), "");
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"jobs.json"});
}

TEST(AtomicWrite, NewFilesAreOwnerOnlyAndReplacedFilesKeepTheirMode) {
  TempDir dir;
  ASSERT_TRUE(atomic_write(dir / "inbox.json", "a").has_value());
  EXPECT_EQ(mode_of(dir / "inbox.json"), 0600u);
  ::chmod((dir / "inbox.json").c_str(), 0640);
  // The replacement takes over 0640 from the old file instead of the 0600 a new one gets.
  ASSERT_TRUE(atomic_write(dir / "inbox.json", "b").has_value());
  EXPECT_EQ(mode_of(dir / "inbox.json"), 0640u);
}

TEST(AtomicWrite, StaleOrPlantedTemporaryFileIsNeverWrittenThrough) {
  TempDir dir;
  write_file(dir / "inbox.md.tmp", "stale leftover of an interrupted write");
  ASSERT_TRUE(atomic_write(dir / "inbox.json", "new").has_value());
  EXPECT_EQ(read_file(dir / "inbox.json"), "new");
  EXPECT_FALSE(fs::exists(dir / "inbox.md.tmp"));

  // A symbolic link under the temporary name must not redirect the write.
  auto victim = write_file(dir / "victim", "keep");
  fs::create_symlink(victim, dir / "inbox.md.tmp");
  ASSERT_TRUE(atomic_write(dir / "inbox.json", "again").has_value());
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_EQ(read_file(dir / "inbox.json"), "again");
}

TEST(AtomicWrite, FailuresLeaveTheTargetAlone) {
  TempDir dir;
  auto missing = atomic_write(dir / "no" / "such" / "f.json", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().not_found());
  EXPECT_FALSE(fs::exists(dir / "no"));

  // The rename fails when the target is a non-empty folder.
  fs::create_directories(dir / "plan.json" / "inside");
  EXPECT_FALSE(atomic_write(dir / "plan.json", "x").has_value());
  EXPECT_TRUE(fs::is_directory(dir / "plan.json" / "inside"));
}
