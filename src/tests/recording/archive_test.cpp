/*
 * Checks that archiving a session folder turns its WAV recording into a FLAC file holding the same
 * samples, and that a folder which cannot be archived keeps its WAV. The fixture points HOME at a
 * temporary folder, so the record and the session folder belong to the test. Each test writes its
 * input files, runs the archive step, then compares the folder's names, the stored record and the
 * captured log. The record must be written before archiving, because a missing one makes the step
 * fail.
 */
#include "korvelith_lib/recording/archive.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "korvelith_lib/audio_processing/flac_file.hpp"
#include "korvelith_lib/recording/save.hpp"
#include "korvelith_lib/recording/store.hpp"
#include "korvelith_testing/command.hpp"
#include "korvelith_testing/testing.hpp"

namespace fs = std::filesystem;
using korvelith_testing::names_in;
namespace rec = korvelith_lib::recording;
using korvelith_testing::read_file;
using korvelith_testing::write_file;

namespace {

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // The search resumes one character after each match, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class Archive : public ::testing::Test {
 protected:
  Archive() {
    meta.id = "s1";
    meta.status = rec::RecordingStatus::done();
    meta.audio_path = (dir / "audio.wav").string();
    meta.whisper_transcript_path = (dir / "whisper_transcript.json").string();
  }
  void write_meta() { ASSERT_TRUE(rec::write_meta(meta)); }
  std::vector<float> tone(std::size_t frames, float freq) {
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i) out[i] = 0.4f * std::sin(static_cast<float>(i) * freq);
    return out;
  }

  korvelith_testing::TempDir tmp;
  // Members are initialised in declaration order: HOME must be set before dir is computed from it,
  // and dir must exist before the constructor body builds the two paths.
  korvelith_testing::ScopedEnv home{"HOME", tmp.path().string()};
  fs::path dir = rec::session_dir("s1").value();
  rec::RecordingMeta meta;
  // Collects stderr for the whole test, so counts taken from it cover each archive run so far.
  korvelith_testing::StderrToFile log;
};

TEST_F(Archive, ReplacesTheWavByAVerifiedFlacNamedInTheRecord) {
  write_meta();
  // The tracks differ in length on purpose: the decoded file must hold 2 x 10000 samples, so the
  // shorter one is filled up to the longer.
  const auto mic = tone(10000, 0.05f), system = tone(7000, 0.11f);
  ASSERT_TRUE(rec::write_wav(dir / "audio.wav", mic, system));
  // Read now, since the WAV file is gone after archiving and these tracks are what the FLAC file
  // is compared with.
  const auto before = rec::read_session_tracks(dir);
  ASSERT_TRUE(before);
  // An earlier run stopped after committing its FLAC file; this one replaces it.
  write_file(dir / "audio.flac", "stale");

  ASSERT_TRUE(rec::archive_session(dir));
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"audio.flac", "meta.json"}));
  auto record = rec::read_meta("s1");
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->audio_path, (dir / "audio.flac").string());
  EXPECT_EQ(record->status, rec::RecordingStatus::done());

  const std::string bytes = read_file(dir / "audio.flac");
  auto decoded = korvelith_lib::flac_file::decode(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->channels, 2);
  EXPECT_EQ(decoded->samples.size(), 2u * 10000);
  auto after = rec::read_session_tracks(dir);
  ASSERT_TRUE(after) << after.error();
  // Exact equality, with no tolerance: the archive has to be lossless.
  EXPECT_EQ(after->mic, before->mic);
  EXPECT_EQ(after->system, before->system);
  // The flac program's own test mode gives a second opinion, independent of the decoder used
  // above.
  const auto tested = korvelith_testing::run_program("/usr/bin/flac", {"-t", "-s", (dir / "audio.flac").string()});
  EXPECT_EQ(tested.status, 0) << tested.err;

  const std::string text = log.text();
  // The expected text stops at "KB in " because the elapsed time varies. The size is rounded down:
  // 2047 bytes would read as 1 KB.
  EXPECT_EQ(count_of(text, "[recording] archived " + dir.string() + " to " + std::to_string(bytes.size() / 1024) +
                               " KB in "),
            1u)
      << text;

  // Archived already: nothing left to do, and nothing said.
  ASSERT_TRUE(rec::archive_session(dir));
  EXPECT_EQ(read_file(dir / "audio.flac"), bytes);
  // Still the one message from the first run.
  EXPECT_EQ(count_of(log.text(), "archived"), 1u);
}

TEST_F(Archive, FoldersItLeavesAsTheyAre) {
  struct Case {
    const char* name;
    bool wav;
    std::vector<float> samples;
    bool meta;
    // Empty means the call must succeed; otherwise this is how its error must begin, as the rest
    // depends on the system.
    std::optional<std::string> error;
    std::vector<std::string> left;
  } cases[] = {
      {"no audio.wav", false, {}, true, std::nullopt, {"meta.json"}},
      {"a header without samples", true, {}, true, std::nullopt, {"audio.wav", "meta.json"}},
      {"no meta.json: both files stay", true, tone(3000, 0.1f), false, "read meta: ",
       {"audio.flac", "audio.wav"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from an empty folder keeps one case's files out of the next case's listing.
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (c.meta) write_meta();
    if (c.wav) ASSERT_TRUE(rec::write_wav(dir / "audio.wav", c.samples, {}));
    auto done = rec::archive_session(dir);
    if (c.error) {
      ASSERT_FALSE(done);
      EXPECT_TRUE(done.error().starts_with(*c.error)) << done.error();
    } else {
      EXPECT_TRUE(done) << done.error();
    }
    EXPECT_EQ(names_in(dir), c.left);
  }
  // Successful runs that had nothing to archive must not log anything about archiving either.
  EXPECT_EQ(count_of(log.text(), "archived"), 0u);

  // A file that is no WAV is refused by the reader, and stays.
  fs::remove_all(dir);
  fs::create_directories(dir);
  write_meta();
  write_file(dir / "audio.wav", "not audio");
  auto refused = rec::archive_session(dir);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("wav open: ")) << refused.error();
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"audio.wav", "meta.json"}));

  // A folder where the FLAC file must go: the commit fails and no staging file is left.
  fs::remove(dir / "audio.wav");
  ASSERT_TRUE(rec::write_wav(dir / "audio.wav", tone(3000, 0.1f), {}));
  // The entry inside makes the folder non-empty, so a file cannot take its place.
  fs::create_directories(dir / "audio.flac" / "x");
  auto blocked = rec::archive_session(dir);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("commit " + (dir / "audio.flac").string() + ": ")) << blocked.error();
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"audio.flac", "audio.wav", "meta.json"}));
  // A failed commit must leave the record naming the WAV file, which is still the only audio
  // there.
  EXPECT_EQ(rec::read_meta("s1")->audio_path, (dir / "audio.wav").string());
}

}  // namespace
