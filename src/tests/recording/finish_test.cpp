// Saving a session in a whole core on a temporary home, with real files: the partial file
// taken over, the raw capture recovered with its echo removed, archived sessions, and the
// refusals and failures the owner sees.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <mutex>

#include "korvelith_lib/capture/capture.hpp"
#include "korvelith_lib/core/core.hpp"
#include "korvelith_lib/audio_processing/flac_file.hpp"
#include "korvelith_lib/recording/save.hpp"
#include "korvelith_lib/recording/state.hpp"
#include "korvelith_lib/recording/store.hpp"
#include "korvelith_speech/audio.hpp"
#include "korvelith_testing/speech.hpp"
#include "korvelith_testing/testing.hpp"
#include "support/held_pipe.hpp"
#include "support/wav_header.hpp"

namespace {

namespace fs = std::filesystem;
using korvelith_testing::names_in;
namespace rec = korvelith_lib::recording;
namespace rt = korvelith_core::rt;
using korvelith_testing::read_file;
using korvelith_testing::write_file;
using Json = korvelith_core::json::OrderedJson;

const std::string kId = "0b9f7c9e-1d2a-4c3b-9e8f-7a6b5c4d3e2f";
const std::string kRetry = ". Retry transcription to save retained audio.";

class RecordingFinish : public ::testing::Test {
 protected:
  RecordingFinish() {
    core = std::make_unique<korvelith_lib::Core>();
    state = core->app().state<rec::RecordingState>();
    core->app().events().subscribe([this](const korvelith_lib::Event& e) {
      if (!e.name.starts_with("recording:")) return;
      std::lock_guard lock(mutex);
      events.push_back({{"event", e.name}, {"payload", e.payload}});
    });
  }

  // A saved session's transcription goes on in the background: the core outlives it.
  ~RecordingFinish() override { EXPECT_TRUE(settled()); }

  bool settled() { return korvelith_testing::eventually([&] { return !state->is_transcribing(kId); }); }
  std::expected<void, std::string> finish(const std::string& id, bool stop) {
    return rt::block_on(rec::finish_recording(core->app(), state, id, stop));
  }
  std::vector<Json> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
  fs::path folder(const std::string& id = kId) { return home.path() / ".config/korvelith/recordings" / id; }
  void write_meta(std::int64_t duration_ms = 0, rec::RecordingStatus status = rec::RecordingStatus::recording()) {
    rec::RecordingMeta meta;
    meta.id = kId;
    meta.started_at_ms = 1'700'000'000'000;
    meta.duration_ms = duration_ms;
    meta.status = std::move(status);
    meta.audio_path = (folder() / "audio.wav").string();
    meta.whisper_transcript_path = (folder() / "whisper_transcript.json").string();
    ASSERT_TRUE(rec::write_meta(meta));
  }
  std::int64_t meta_duration() {
    auto meta = rec::read_meta(kId);
    EXPECT_TRUE(meta) << meta.error();
    return meta ? meta->duration_ms : -1;
  }
  static Json stopped(const std::string& id, const rec::RecordingStatus& status) {
    return {{"event", "recording:stopped"}, {"payload", rec::ProgressPayload{id, status}.to_json()}};
  }
  // Saved, then handed to a transcription that finds no model chosen.
  static std::vector<Json> saved_then_no_model() {
    const auto failed = rec::RecordingStatus::failed("no speech-to-text model selected — open Settings → Speech-to-Text");
    return {stopped(kId, rec::RecordingStatus::transcribing(0)),
            {{"event", "recording:progress"}, {"payload", rec::ProgressPayload{kId, failed}.to_json()}}};
  }

  korvelith_testing::TempDir home;
  korvelith_testing::ScopedEnv home_env{"HOME", home.path().string()};
  std::unique_ptr<korvelith_lib::Core> core;
  std::shared_ptr<rec::RecordingState> state;
  std::mutex mutex;
  std::vector<Json> events;
};

ino_t inode(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

mode_t mode(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A partial file as a power loss can leave it: written whole with ten seconds, then the
// disk holding only five of them and half a frame, the header still claiming ten.
void ten_seconds_claimed_five_held(const fs::path& path, std::uint16_t channels) {
  const std::vector<float> mic(10 * 16'000, 0.25f), system(channels == 2 ? 10 * 16'000 : 0, -0.5f);
  ASSERT_TRUE(rec::write_wav(path, mic, system));
  fs::resize_file(path, 44 + 5 * 16'000 * 2 * channels + 1);
}

TEST_F(RecordingFinish, ThePartialFileBecomesTheSessionsAudio) {
  write_meta();
  const std::vector<float> mic(16'008, 0.25f), system(8'000, -0.5f);
  ASSERT_TRUE(rec::write_wav(folder() / "audio.partial.wav", mic, system));
  write_file(folder() / "capture.partial.wav", "raw capture");
  const ino_t partial = inode(folder() / "audio.partial.wav");

  // Not recording: saved all the same from what is on disk.
  ASSERT_TRUE(finish(kId, true));
  ASSERT_TRUE(settled());
  EXPECT_EQ(inode(folder() / "audio.wav"), partial) << "linked, not copied";
  EXPECT_EQ(names_in(folder()), (std::vector<std::string>{"audio.wav", "meta.json"}));
  EXPECT_EQ(meta_duration(), 1000) << "16,008 frames";
  EXPECT_EQ(taken(), saved_then_no_model());
  auto tracks = rec::read_wav_tracks(folder() / "audio.wav");
  ASSERT_TRUE(tracks) << tracks.error();
  EXPECT_EQ(tracks->system.size(), 16'008u);

  // Saved again once the first has let go: the file stays, leftovers go.
  write_file(folder() / "capture.wav", "stale");
  ASSERT_TRUE(finish(kId, false));
  ASSERT_TRUE(settled());
  EXPECT_EQ(inode(folder() / "audio.wav"), partial);
  EXPECT_EQ(names_in(folder()), (std::vector<std::string>{"audio.wav", "meta.json"}));
}

TEST_F(RecordingFinish, AnArchivedSessionIsReadFromItsFlacAndKeepsItsDuration) {
  write_meta(61'234, rec::RecordingStatus::done());
  auto flac = korvelith_lib::flac_file::encode(std::vector<std::int16_t>(3200, 1000), 2);
  ASSERT_TRUE(flac) << flac.error();
  write_file(folder() / "audio.flac", std::string(flac->begin(), flac->end()));
  ASSERT_TRUE(finish(kId, false));
  ASSERT_TRUE(settled());
  EXPECT_EQ(meta_duration(), 61'234);
  EXPECT_EQ(names_in(folder()), (std::vector<std::string>{"audio.flac", "meta.json"}));
  EXPECT_EQ(taken(), saved_then_no_model());
}

TEST_F(RecordingFinish, TheRawCaptureIsRecoveredWithItsEchoRemoved) {
  korvelith_testing::StderrToFile err;
  write_meta();
  // The far end as the machine played it, and the microphone hearing it 40 ms later.
  auto words = korvelith_speech::audio::decode_file_to_mono_16k(korvelith_testing::spoken_wav(
      home / "far.wav", "The meeting will start in a few minutes. Please check the agenda that I sent this morning."));
  ASSERT_TRUE(words) << words.error();
  std::vector<float> far;
  while (far.size() < 12 * 16'000) far.insert(far.end(), words->begin(), words->end());
  std::vector<float> mic(far.size(), 0.0f);
  for (std::size_t i = 640; i < mic.size(); ++i) mic[i] = 0.5f * far[i - 640];
  ASSERT_TRUE(rec::write_wav(folder() / "capture.partial.wav", mic, far));
  write_file(folder() / "audio.partial.wav", std::string("RIFF\x24\0\0\0WA", 10));  // cut short

  ASSERT_TRUE(finish(kId, true));
  ASSERT_TRUE(settled());
  EXPECT_NE(err.text().find("[recording] recovered audio.wav from " + (folder() / "capture.partial.wav").string() +
                            " in "),
            std::string::npos)
      << err.text();
  auto saved = rec::read_wav_tracks(folder() / "audio.wav");
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_EQ(saved->mic.size(), mic.size());
  ASSERT_EQ(saved->system.size(), far.size());
  auto energy = [](const std::vector<float>& s) {
    double e = 1e-12;
    for (std::size_t i = 32'000; i < s.size(); ++i) e += static_cast<double>(s[i]) * s[i];
    return e;
  };
  const double reduced = 10.0 * std::log10(energy(mic) / energy(saved->mic));
  EXPECT_GE(reduced, 10.0) << "echo reduced by " << reduced << " dB";
  EXPECT_EQ(meta_duration(), static_cast<std::int64_t>(far.size() / 16));
  EXPECT_EQ(names_in(folder()), (std::vector<std::string>{"audio.wav", "meta.json"}));
  EXPECT_EQ(taken(), saved_then_no_model());
}

TEST_F(RecordingFinish, AHeaderThatClaimsMoreThanReachedTheDiskKeepsTheFramesThatDid) {
  korvelith_testing::ScopedUmask umask(022);
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::uint16_t>> cut;  // files written cut short, with channels
    bool unreadable_partial = false;
    std::uint16_t channels;  // of audio.wav
  } cases[] = {
      {"the partial file, the raw capture beside it", {{"audio.partial.wav", 1}, {"capture.partial.wav", 2}}, false, 1},
      {"the raw capture, the partial file unreadable", {{"capture.partial.wav", 2}}, true, 2},
      {"an audio.wav an earlier save took over unmended", {{"audio.wav", 1}}, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    korvelith_testing::StderrToFile err;
    fs::remove_all(folder());
    write_meta();
    for (const auto& [name, channels] : c.cut) ten_seconds_claimed_five_held(folder() / name, channels);
    if (c.unreadable_partial) write_file(folder() / "audio.partial.wav", "RIFF");

    ASSERT_TRUE(finish(kId, true));
    ASSERT_TRUE(settled());
    EXPECT_EQ(meta_duration(), 5000);
    EXPECT_EQ(names_in(folder()), (std::vector<std::string>{"audio.wav", "meta.json"}));
    const auto header = wav_header::read(folder() / "audio.wav");
    EXPECT_EQ(header.data, 5u * 16'000 * 2 * c.channels);
    EXPECT_EQ(header.riff, header.data + 36);
    auto tracks = rec::read_wav_tracks(folder() / "audio.wav");
    ASSERT_TRUE(tracks) << tracks.error();
    EXPECT_EQ(tracks->mic.size(), 80'000u);
    EXPECT_EQ(tracks->system.size(), c.channels == 2 ? 80'000u : 0u);
    EXPECT_EQ(mode(folder() / "audio.wav"), 0600u) << "under umask 022";
    EXPECT_NE(err.text().find("claimed 10000ms of audio but holds 5000ms; kept what is there"), std::string::npos)
        << err.text();
    EXPECT_EQ(taken(), saved_then_no_model());
  }
}

// A capture killed three seconds in, its header last rewritten at 0.2 s: the save goes
// by what reached the file, not by the stale header.
TEST_F(RecordingFinish, ACaptureKilledMidWayKeepsWhatReachedTheFile) {
  write_meta();
  const fs::path partial = folder() / "audio.partial.wav";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto wav = korvelith_lib::capture::PartialWav::create(partial, 1);
    if (!wav) ::_exit(2);
    for (int i = 0; i < 3 * 16'000; ++i) {
      if (!wav->write(0.25f)) ::_exit(3);
      if (i == 3'200 && !wav->flush()) ::_exit(4);
    }
    ::raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed with " << WEXITSTATUS(status);
  ASSERT_LT(wav_header::read(partial).data, 16'000u) << "the header was left behind the file";

  ASSERT_TRUE(finish(kId, true));
  ASSERT_TRUE(settled());
  // All but the last unwritten buffer (under 0.3 s) is kept.
  EXPECT_GE(meta_duration(), 2'500);
  const auto header = wav_header::read(folder() / "audio.wav");
  EXPECT_EQ(header.data, header.file_bytes - 44);
  EXPECT_EQ(header.riff, header.data + 36);
}

TEST_F(RecordingFinish, AReadThatFailsLeavesTheRecoverySources) {
  korvelith_testing::StderrToFile err;
  write_meta();
  ten_seconds_claimed_five_held(folder() / "audio.partial.wav", 1);
  ASSERT_TRUE(rec::write_wav(folder() / "capture.partial.wav", std::vector<float>(16'000, 0.25f),
                             std::vector<float>(16'000, -0.5f)));
  // audio.wav is committed, then reading it back fails.
  state->test_hooks.save_committed = [](const fs::path& dir) {
    fs::remove(dir / "audio.wav");
    write_file(dir / "audio.wav", "lost");
  };
  auto failed = finish(kId, true);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("wav open: ")) << failed.error();
  auto meta = rec::read_meta(kId);
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(meta->status, rec::RecordingStatus::failed(failed.error() + kRetry));
  // The unreadable audio.wav goes, so that a retry makes it again from what was kept.
  EXPECT_EQ(names_in(folder()), (std::vector<std::string>{"audio.partial.wav", "capture.partial.wav", "meta.json"}));
  EXPECT_NE(err.text().find((folder() / "audio.wav").string() +
                            " could not be read back; removed for a retry to make it again"),
            std::string::npos)
      << err.text();
  taken();

  // Retried once the file can be read, from the partial file that was kept.
  state->test_hooks.save_committed = nullptr;
  ASSERT_TRUE(finish(kId, false));
  ASSERT_TRUE(settled());
  EXPECT_EQ(meta_duration(), 5000);
  EXPECT_EQ(names_in(folder()), (std::vector<std::string>{"audio.wav", "meta.json"}));
  taken();

  // With nothing left to make it again from, an audio.wav that cannot be read stays.
  state->test_hooks.save_committed = [](const fs::path& dir) { write_file(dir / "audio.wav", "lost"); };
  ASSERT_FALSE(finish(kId, false));
  EXPECT_EQ(names_in(folder()), (std::vector<std::string>{"audio.wav", "meta.json"}));
  EXPECT_EQ(read_file(folder() / "audio.wav"), "lost");
}

TEST_F(RecordingFinish, FailuresAreRecordedAndAnnounced) {
  korvelith_testing::StderrToFile err;
  const std::string nothing = "no captured audio was found for this recording";
  // No folder at all: made empty, and with no meta.json the failure cannot be recorded.
  for (bool stop : {true, false}) {
    auto r = finish(kId, stop);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), nothing);
    EXPECT_EQ(taken(), (std::vector<Json>{stopped(kId, rec::RecordingStatus::failed(nothing + kRetry))}));
  }
  EXPECT_TRUE(names_in(folder()).empty());
  EXPECT_NE(err.text().find("[recording] record save failure: read meta: "), std::string::npos) << err.text();

  // With a record, the failure is kept in it and the partial files stay.
  write_meta();
  write_file(folder() / "audio.partial.wav", "not a wav");
  write_file(folder() / "capture.partial.wav", "not a wav either");
  auto unreadable = finish(kId, true);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("wav open: ")) << unreadable.error();
  auto meta = rec::read_meta(kId);
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(meta->status, rec::RecordingStatus::failed(unreadable.error() + kRetry));
  EXPECT_EQ(names_in(folder()), (std::vector<std::string>{"audio.partial.wav", "capture.partial.wav", "meta.json"}));
  taken();

  // A folder or a pipe in audio.wav's place is never read (a pipe would hold the save for
  // ever, waiting for a writer).
  fs::create_directories(folder() / "audio.wav");
  auto folder_wav = finish(kId, false);
  ASSERT_FALSE(folder_wav);
  EXPECT_EQ(folder_wav.error(), "audio.wav is not a file; recovery audio retained");
  fs::remove(folder() / "audio.wav");
  ASSERT_EQ(::mkfifo((folder() / "audio.wav").c_str(), 0600), 0);
  auto piped = held_pipe::without_waiting(folder() / "audio.wav", [&] { return finish(kId, false); });
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error(), "audio.wav is not a file; recovery audio retained");
  EXPECT_EQ(names_in(folder()), (std::vector<std::string>{"audio.partial.wav", "audio.wav", "capture.partial.wav", "meta.json"}));
}

TEST_F(RecordingFinish, RefusalsTouchNoFile) {
  for (const std::string& id : std::vector<std::string>{"a/b", "..", ".", "", "x y", std::string(129, 'a')}) {
    auto r = finish(id, true);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error(), "invalid recording id: " + id);
  }
  // A save or transcription of the session already under way.
  ASSERT_TRUE(state->begin_transcription(kId));
  {
    rec::TranscriptionGuard running(state, kId);
    auto second = finish(kId, true);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "recording is already saving or transcribing");
  }
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_TRUE(taken().empty());
}

}  // namespace
