// The owner's speech folders in the temporary folder: held while in use, and swept at
// start-up once the process that held them is gone.

#include "korvelith_lib/core/held_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "korvelith_testing/ctl_session.hpp"
#include "korvelith_testing/testing.hpp"

namespace fs = std::filesystem;
namespace hf = korvelith_lib::held_folder;
using korvelith_testing::eventually;
using korvelith_testing::write_file;

namespace {

// A lock of the folder on a descriptor of its own, as another process would hold it.
struct OtherHolder {
  explicit OtherHolder(const fs::path& dir) : fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  }
  ~OtherHolder() { ::close(fd); }
  int fd;
};

fs::path planted(const fs::path& tmp, const std::string& name) {
  fs::create_directories(tmp / name / "inner");
  write_file(tmp / name / "utterance.wav", "RIFF");
  write_file(tmp / name / "inner" / "chunk-0.wav", "RIFF");
  return tmp / name;
}

}  // namespace

TEST(HeldFolder, TheSweepTakesOnlyOurUnheldFolders) {
  korvelith_testing::TempDir tmp;
  const fs::path stale_take = planted(tmp.path(), "korvelith-dictation-dead");
  const fs::path stale_windows = planted(tmp.path(), "korvelith-recording-id-mic-dead");
  const fs::path held = planted(tmp.path(), "korvelith-dictation-held");
  const fs::path unrelated = planted(tmp.path(), "korvelith-models");
  const fs::path target = planted(tmp.path(), "elsewhere");
  fs::create_directory_symlink(target, tmp / "korvelith-dictation-link");
  const fs::path someone_elses = planted(tmp.path(), "korvelith-recording-theirs");
  // Root can give a folder away: CI runs as root, so this case is met there.
  const bool given_away = ::geteuid() == 0 && ::chown(someone_elses.c_str(), 65534, 65534) == 0;
  OtherHolder holder(held);

  constexpr std::string_view kinds[] = {hf::kDictationPrefix, hf::kRecordingPrefix};
  EXPECT_EQ(hf::sweep(tmp.path(), kinds), given_away ? 2u : 3u);
  for (const auto& [path, stays] : std::vector<std::pair<fs::path, bool>>{{stale_take, false},
                                                                        {stale_windows, false},
                                                                        {held / "utterance.wav", true},
                                                                        {unrelated / "utterance.wav", true},
                                                                        {tmp / "korvelith-dictation-link", true},
                                                                        {target / "inner" / "chunk-0.wav", true},
                                                                        {someone_elses / "utterance.wav", given_away}})
    EXPECT_EQ(fs::exists(fs::symlink_status(path)), stays) << path;

  // A folder in use is held by its maker; let go, it is swept like any other.
  korvelith_testing::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  {
    auto made = hf::HeldFolder::make("korvelith-dictation-live");
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(fs::status(made->path()).permissions() & fs::perms::all, fs::perms::owner_all);
    write_file(made->path() / "utterance.wav", "RIFF");
    EXPECT_EQ(hf::sweep(tmp.path(), kinds), 0u);
    EXPECT_TRUE(fs::exists(made->path() / "utterance.wav"));
  }
  EXPECT_EQ(hf::sweep(tmp.path(), kinds), 1u);
  EXPECT_FALSE(fs::exists(tmp / "korvelith-dictation-live"));

  // Its own removal takes it and what it holds.
  auto made = hf::HeldFolder::make("korvelith-recording-own");
  ASSERT_TRUE(made);
  planted(tmp.path(), "korvelith-recording-own");
  EXPECT_TRUE(made->remove());
  EXPECT_FALSE(fs::exists(tmp / "korvelith-recording-own"));
  EXPECT_FALSE(hf::HeldFolder::make("korvelith-models"));
}

TEST(HeldFolder, StartUpRemovesWhatACrashedRunLeft) {
  korvelith_testing::TempDir home;
  const fs::path tmp = home / "tmp";
  const fs::path stale = planted(tmp, "korvelith-dictation-0000");
  const fs::path held = planted(tmp, "korvelith-recording-1111-mic-2222");
  OtherHolder holder(held);
  auto env = korvelith_testing::CtlSession::home_env(home.path());
  env.push_back("TMPDIR=" + tmp.string());
  korvelith_testing::CtlSession ctl(env);
  EXPECT_TRUE(eventually([&] { return !fs::exists(stale); }));
  EXPECT_TRUE(fs::exists(held / "utterance.wav"));
  EXPECT_EQ(ctl.end(), 0);
}
