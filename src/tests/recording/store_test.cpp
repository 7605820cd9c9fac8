/*
 * Checks how session folders and their meta.json records are kept on disk: which ids may name a
 * folder, how names are cleaned, and what reads, writes and updates do when they fail or overlap.
 * The fixture points HOME at a fresh temporary folder, and the store's paths resolve below it.
 * Callers of `write_meta_at` take META_LOCK themselves, while `write_meta`, `set_status` and
 * `update_meta` are called without it. The later tests put this under strain with two threads,
 * with a writer killed in the middle of its work, and with a permissive umask.
 */
#include "korvelith_lib/recording/store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "korvelith_testing/testing.hpp"

namespace fs = std::filesystem;
using korvelith_testing::names_in;
namespace rec = korvelith_lib::recording;
using korvelith_testing::ScopedEnv;
using korvelith_testing::TempDir;
using korvelith_testing::read_file;
using korvelith_testing::write_file;

namespace {

// The order of the members matters. `home_dir` comes first because the other two are built from
// it, and `home_env` is destroyed before the folder is. `root` is spelled out here and not asked
// of the store, so a change of location shows up as a failure.
class RecordingStore : public ::testing::Test {
 protected:
  // Gives an equal record each time for the same id, so a test can compare what it reads with a
  // fresh `record("r1")`.
  rec::RecordingMeta record(std::string id) const {
    return {.id = std::move(id),
            .label = std::nullopt,
            .title = std::nullopt,
            .started_at_ms = 1,
            .duration_ms = 0,
            .status = rec::RecordingStatus::recording(),
            .audio_path = "a",
            .whisper_transcript_path = "t"};
  }
  TempDir home_dir;
  fs::path root = home_dir / ".config/korvelith/recordings";
  ScopedEnv home_env{"HOME", home_dir.path().string()};
};

// The accepted ids are made of ASCII letters, digits, dots, dashes and underscores and have at
// most 128 bytes. `.` and `..` are refused because they name existing folders, while `...` is an
// ordinary name.
TEST_F(RecordingStore, OnlyPlainIdsNameASessionFolder) {
  struct Case {
    std::string id;
    bool ok;
  };
  const Case cases[] = {{"", false},
                        {".", false},
                        {"..", false},
                        {"a/b", false},
                        {"a b", false},
                        {"\xC3\xA9", false},
                        {std::string(129, 'a'), false},
                        {"../x", false},
                        {std::string(128, 'a'), true},
                        {"...", true},
                        {"a-b.c_d", true},
                        {"5f0c7a52-6b1e-4c3a-9d2f-0e8b7a6c5d4e", true}};
  for (const auto& c : cases) {
    auto dir = rec::session_dir(c.id);
    if (c.ok) {
      ASSERT_TRUE(dir) << c.id << ": " << dir.error();
      EXPECT_EQ(*dir, root / c.id);
      // Asking for the folder also creates it.
      EXPECT_TRUE(fs::is_directory(*dir));
    } else {
      ASSERT_FALSE(dir) << c.id;
      EXPECT_EQ(dir.error(), "invalid recording id: " + c.id);
    }
  }
  // Refused ids never touched the disk.
  EXPECT_EQ(names_in(root).size(), 4u);
  // This is where `../x` would have ended up, one level above the recordings.
  EXPECT_FALSE(fs::exists(home_dir / ".config/korvelith/x"));
}

// The limit counts characters and not bytes: 500 two-byte characters take 1,000 bytes and pass.
// Trimming comes first, so surrounding spaces do not count toward it.
TEST_F(RecordingStore, NamesAreTrimmedAndLimitedByCharacters) {
  const std::string two_byte = "\xC3\xA9";
  std::string chars500, chars501;
  for (int i = 0; i < 500; ++i) chars500 += two_byte;
  chars501 = chars500 + two_byte;
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
    bool fails = false;
  };
  // Trimming covers Unicode white space as well, such as the no-break space and the line
  // separator. Spaces and line breaks inside a name are kept, and a name that is blank after
  // trimming becomes absent.
  const Case cases[] = {{std::nullopt, std::nullopt},
                        {"", std::nullopt},
                        {" \t\n\xE3\x80\x80 ", std::nullopt},
                        {"  team  sync\n", "team  sync"},
                        {"\xC2\xA0line one\nline two\xE2\x80\xA8", "line one\nline two"},
                        {chars500, chars500},
                        {" " + chars500 + " ", chars500},
                        {chars501, std::nullopt, true}};
  for (const auto& c : cases) {
    auto got = rec::clean_name(c.in ? std::optional<std::string_view>(*c.in) : std::nullopt);
    if (c.fails) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "names are limited to 500 characters");
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.out);
  }
}

TEST_F(RecordingStore, WritesLeaveOnlyTheRecordAndNeverReplaceAnUnreadableOne) {
  ASSERT_TRUE(rec::write_meta(record("r1")));
  EXPECT_EQ(names_in(root / "r1"), std::vector<std::string>{"meta.json"});
  auto back = rec::read_meta("r1");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, record("r1"));
  EXPECT_EQ(read_file(root / "r1/meta.json").back(), '}');

  auto done = rec::set_status("r1", rec::RecordingStatus::done());
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->status, rec::RecordingStatus::done());
  EXPECT_EQ(rec::read_meta("r1")->status, rec::RecordingStatus::done());
  EXPECT_EQ(names_in(root / "r1"), std::vector<std::string>{"meta.json"});

  // A folder that does not exist: nothing is created.
  {
    // The lock is held for this block only, around the direct calls to `write_meta_at`; the
    // `set_status` calls further down run after it has been released.
    std::lock_guard lock(rec::META_LOCK);
    auto missing = rec::write_meta_at(home_dir / "gone/meta.json", record("r1"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("create staging file: ")) << missing.error();
    EXPECT_FALSE(fs::exists(home_dir / "gone"));
    EXPECT_EQ(rec::write_meta_at("meta.json", record("r1")).error(), "file has no parent");
  }

  // A valid id without a folder: the folder comes into being, the read fails.
  auto absent = rec::read_meta("r2");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().starts_with("read meta: ")) << absent.error();
  // Even a failed read leaves a folder behind, because the path lookup creates it first.
  EXPECT_TRUE(fs::is_directory(root / "r2"));
  EXPECT_TRUE(rec::set_status("r2", rec::RecordingStatus::done()).error().starts_with("read meta: "));

  // Unparsable records are reported and left exactly as they were.
  write_file(root / "r3/meta.json", "{\"id\": \"r3\", ");
  // Compares the bytes and not just the parse error. An update that carried on after a failed read
  // would replace a damaged file, and what could still be recovered from it would be lost.
  auto unchanged = [&] { return read_file(root / "r3/meta.json") == "{\"id\": \"r3\", "; };
  EXPECT_TRUE(rec::read_meta("r3").error().starts_with("parse meta: "));
  EXPECT_TRUE(rec::set_status("r3", rec::RecordingStatus::done()).error().starts_with("parse meta: "));
  EXPECT_TRUE(rec::update_meta("r3", [](rec::RecordingMeta&) -> rec::Outcome { return {}; })
                  .error()
                  .starts_with("parse meta: "));
  EXPECT_TRUE(unchanged());

  // An edit's own failure writes nothing and reaches the caller as it is.
  auto before = read_file(root / "r1/meta.json");
  auto refused = rec::update_meta("r1", [](rec::RecordingMeta& m) -> rec::Outcome {
    // Changed before the failure is returned, so the test can tell that the edit touched only a
    // copy in memory and never reached the file.
    m.label = "half done";
    return std::unexpected("event link is too long");
  });
  EXPECT_EQ(refused.error(), "event link is too long");
  EXPECT_EQ(read_file(root / "r1/meta.json"), before);
  EXPECT_EQ(rec::update_meta("a/b", [](rec::RecordingMeta&) -> rec::Outcome { return {}; }).error(),
            "invalid recording id: a/b");
}

// Every update reads the label, adds one letter and writes it back. If another update could slip
// in between, two threads would start from the same label and one letter would vanish; 400 letters
// at the end show that none did.
TEST_F(RecordingStore, ConcurrentUpdatesLoseNothing) {
  ASSERT_TRUE(rec::write_meta(record("r1")));
  auto append = [](char c) {
    for (int i = 0; i < 200; ++i) {
      auto r = rec::update_meta("r1", [c](rec::RecordingMeta& m) -> rec::Outcome {
        m.label = m.label.value_or("") + c;
        return {};
      });
      // A failure here leaves only this thread's loop, and the counts below then fall short as
      // well.
      ASSERT_TRUE(r) << r.error();
    }
  };
  std::thread a(append, 'a'), b(append, 'b');
  a.join();
  b.join();
  auto label = rec::read_meta("r1")->label.value_or("");
  EXPECT_EQ(label.size(), 400u);
  EXPECT_EQ(std::count(label.begin(), label.end(), 'a'), 200);
  EXPECT_EQ(names_in(root / "r1"), std::vector<std::string>{"meta.json"});
}

TEST_F(RecordingStore, AKilledWriterLeavesTheOldRecordOrTheNew) {
  ASSERT_TRUE(rec::write_meta(record("r1")));
  auto path = root / "r1/meta.json";
  // Two records of clearly different lengths, so a torn file cannot parse as either.
  auto small = record("r1");
  auto big = record("r1");
  big.label = std::string(20000, 'x');
  // The fixed seed repeats the same delays on each run. They range from 0.2 to 20 ms, so the kills
  // land at different moments of the write loop.
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child never leaves this loop, so it cannot return into the test runner as a second
      // copy of it; the signal ends it.
      for (unsigned i = 0;; ++i) {
        std::lock_guard lock(rec::META_LOCK);
        (void)rec::write_meta_at(path, i % 2 ? big : small);
      }
    }
    ::usleep(std::uniform_int_distribution<int>(200, 20000)(rng));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child has been waited for by now, so nothing writes while the file is read.
    auto meta = rec::RecordingMeta::parse(read_file(path));
    ASSERT_TRUE(meta) << "round " << round << ": " << meta.error();
    EXPECT_TRUE(*meta == small || *meta == big) << "round " << round;
  }
}

TEST_F(RecordingStore, NewFoldersAndRecordsAreTheOwnersAlone) {
  {
    // This umask leaves read access for group and others, so the strict modes below must come from
    // the store itself and not from the environment.
    korvelith_testing::ScopedUmask umask(022);
    fs::create_directories(home_dir / ".config/korvelith");
    ::chmod((home_dir / ".config/korvelith").c_str(), 0755);
    ASSERT_TRUE(rec::write_meta(record("r1")));
    fs::create_directories(root / "shared");
    ::chmod((root / "shared").c_str(), 0755);
    // Looking up a folder that already exists must not tighten its mode, which is checked at the
    // end.
    ASSERT_TRUE(rec::session_dir("shared"));
  }
  auto mode = [](const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    // Drops the file type and keeps the permission, set-id and sticky bits, so an unexpected
    // special bit fails the comparison too.
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(root), 0700u);
  EXPECT_EQ(mode(root / "r1"), 0700u);
  EXPECT_EQ(mode(root / "r1/meta.json"), 0600u);
  EXPECT_EQ(mode(home_dir / ".config/korvelith"), 0755u);  // existing folders keep theirs
  EXPECT_EQ(mode(root / "shared"), 0755u);
}

}  // namespace
