// The recorder's state: one recording at a time, the transcription marks, the grant a
// capture proves, and stopping and shutting down real capture writers against the test's
// own sound server.

#include "korvelith_lib/recording/state.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>
#include <vector>

#include "korvelith_lib/recording/permissions.hpp"
#include "korvelith_lib/recording/store.hpp"
#include "korvelith_testing/pulse.hpp"
#include "korvelith_testing/testing.hpp"
#include "support/wav_header.hpp"

namespace {

namespace fs = std::filesystem;
namespace audio = korvelith_lib::audio;
namespace capture = korvelith_lib::capture;
namespace recording = korvelith_lib::recording;
using korvelith_testing::eventually;
using korvelith_testing::PulseTestServer;
using korvelith_testing::ScopedEnv;
using korvelith_testing::TempDir;

// Never deleted, so a reference handed to a worker stays valid even while static objects are
// destroyed at exit.
korvelith_lib::Events& app_events() {
  static auto* events = new korvelith_lib::Events;
  return *events;
}

// Interleaved frames: a sine of amplitude 0.3 on the first channel and a constant 0.1 on the
// second. Going from 48 kHz to 16 kHz divides the count by three, and tests below expect exactly
// 16,000 samples, so the frame count and their numbers must change together.
std::vector<float> one_second_48k_stereo() {
  std::vector<float> out;
  for (int i = 0; i < 48001; ++i) {  // 16,000 samples once at 16 kHz
    out.push_back(0.3f * std::sin(0.03f * static_cast<float>(i)));
    out.push_back(0.1f);
  }
  return out;
}

// The status is left at recording, the state that a shutdown has to turn into a failure for a live
// session and leave alone for an idle one.
recording::RecordingMeta recording_meta(const std::string& id) {
  recording::RecordingMeta meta;
  meta.id = id;
  meta.started_at_ms = 1'700'000'000'000;
  meta.status = recording::RecordingStatus::recording();
  meta.audio_path = "audio.wav";
  meta.whisper_transcript_path = "whisper_transcript.json";
  return meta;
}

// A session folder with its record and a running capture of the test server's devices.
recording::ActiveRecording start_session(const std::string& id, bool system_audio) {
  // The checks in this function do not abort, because gtest's ASSERT macros return without a value
  // and fit only void functions.
  EXPECT_TRUE(recording::write_meta(recording_meta(id)));
  auto dir = recording::session_dir(id);
  EXPECT_TRUE(dir) << dir.error();
  auto mic = audio::MicWorker::spawn();
  EXPECT_TRUE(mic.start(app_events()));
  std::optional<audio::system_audio::SystemAudioWorker> system;
  if (system_audio) {
    auto built = audio::system_audio::SystemAudioWorker::build();
    EXPECT_TRUE(built && built->start());
    system = std::move(*built);
  }
  // The writer takes over both workers here, so the capture is later stopped through the state
  // that holds the writer. `system` stays empty when no system audio was asked for.
  auto writer = capture::CaptureWriter::spawn(*dir, std::move(mic), std::move(system));
  if (!writer) ADD_FAILURE() << writer.error();
  return recording::ActiveRecording(std::move(*writer));
}

// Puts a running capture straight into the active slot without going through `reserve_start`,
// which has tests of its own.
void activate(recording::RecordingState& state, const std::string& id, recording::ActiveRecording rec) {
  state.with_active([&](auto& active) { active.emplace(id, std::move(rec)); });
}

TEST(RecordingState, EightRacingStartsGiveOneReservation) {
  auto state = recording::new_state();
  constexpr int kThreads = 8;
  // Releases all eight threads together, so that their calls overlap and do not simply follow the
  // order in which the threads were created.
  std::barrier line_up(kThreads);
  std::mutex mutex;
  std::vector<recording::StartReservation> kept;
  std::vector<std::string> refusals;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      line_up.arrive_and_wait();
      // Called before the mutex is taken. Under the lock the calls would run one after another and
      // there would be no race to test; the mutex protects only the two vectors.
      auto reserved = state->reserve_start();
      std::lock_guard lock(mutex);
      // The winner's reservation must outlive its thread. If it were destroyed when the thread
      // ended, the slot would be free again and a later thread could win as well.
      if (reserved) kept.push_back(std::move(*reserved));
      else refusals.push_back(reserved.error());
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_EQ(refusals, std::vector<std::string>(kThreads - 1, "a recording is already in progress"));
  EXPECT_TRUE(state->holds_mic());
}

// The reservation gives the microphone back when it goes out of scope, so a start that returns
// early on an error needs no separate release.
TEST(RecordingState, AFailedStartLeavesTheMicrophoneFreeAndAllowsTheNext) {
  auto state = recording::new_state();
  EXPECT_FALSE(state->holds_mic());
  {
    auto reserved = state->reserve_start();
    ASSERT_TRUE(reserved);
    EXPECT_TRUE(state->holds_mic());
  }  // the start failed: its reservation goes
  EXPECT_FALSE(state->holds_mic());
  auto again = state->reserve_start();
  EXPECT_TRUE(again);
}

// Marks are kept per session id. The first `begin_transcription` sets one with progress 0, a
// second is refused without resetting anything, and the end of the guard removes it. Progress for
// an id without a mark is dropped.
TEST(RecordingState, TranscriptionMarksAndTheirProgress) {
  auto state = recording::new_state();
  state->set_progress("s1", 0.5f);
  EXPECT_EQ(state->live_progress("s1"), std::nullopt) << "an unmarked id gets no progress";
  EXPECT_FALSE(state->is_transcribing("s1"));
  {
    ASSERT_TRUE(state->begin_transcription("s1"));
    // Made only after the mark was won. A guard created after a refused `begin_transcription`
    // would remove the mark of the transcription already running.
    recording::TranscriptionGuard guard(state, "s1");
    EXPECT_EQ(state->live_progress("s1"), 0.0f);
    EXPECT_FALSE(state->begin_transcription("s1"));
    state->set_progress("s1", 0.25f);
    EXPECT_EQ(state->live_progress("s1"), 0.25f) << "the second mark changed nothing but the progress did";
    EXPECT_TRUE(state->is_transcribing("s1"));
    EXPECT_FALSE(state->is_transcribing("s2"));
  }
  EXPECT_FALSE(state->is_transcribing("s1"));
  EXPECT_EQ(state->live_progress("s1"), std::nullopt);
  // Once the guard is gone the same session can be marked again, as a retry needs.
  EXPECT_TRUE(state->begin_transcription("s1"));
}

// There are three answers: yes, no, and an empty one for nothing learned, which must not be read
// as no. The limit is one second at 16 kHz: with no system samples, 15,999 microphone samples
// leave the question open and 16,000 answer no.
TEST(RecordingState, WhatACaptureProvesAboutSystemAudio) {
  struct Case {
    std::uint64_t mic, system;
    bool system_audio;
    std::optional<bool> proves;
  };
  const Case cases[] = {
      {14'400, 0, true, std::nullopt},  // 0.9 s: too short to tell
      {15'999, 0, true, std::nullopt},
      {16'000, 0, true, false},         // 1.0 s of microphone and nothing from the system
      {0, 1, true, true},               // any system sample
      {500'000, 3, true, true},
      {500'000, 0, false, std::nullopt},  // no system audio asked for
  };
  for (const auto& c : cases) {
    capture::CaptureOutcome outcome{.mic_samples = c.mic, .system_samples = c.system, .system_audio = c.system_audio};
    EXPECT_EQ(recording::grant_from_outcome(outcome), c.proves) << c.mic << " / " << c.system;
  }
}

// The time is cut, not rounded: 1500 ms and 999 µs give 1500. Times before the epoch give 0 and
// never a negative number.
TEST(RecordingState, NowMsCountsWholeMillisecondsAndNothingBefore1970) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  EXPECT_EQ(recording::now_ms(epoch + milliseconds(1500) + microseconds(999)), 1500);
  EXPECT_EQ(recording::now_ms(epoch), 0);
  EXPECT_EQ(recording::now_ms(epoch - milliseconds(1)), 0);
  EXPECT_EQ(recording::now_ms(epoch - hours(24 * 365)), 0);
  // Without an argument the real clock is used. The bound also catches a wrong unit, since a count
  // of seconds would be about a thousand times smaller.
  EXPECT_GT(recording::now_ms(), 1'700'000'000'000);
}

TEST(RecordingState, StoppingACaptureTwiceGivesItsOutcomeThenNothing) {
  PulseTestServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  TempDir home;
  // Has to come before the session starts, because the session folder is looked up under HOME.
  ScopedEnv env("HOME", home.path().string());
  // In place before the stop, so that the log line checked below ends up in its file.
  korvelith_testing::StderrToFile err;
  auto state = recording::new_state();
  activate(*state, "s1", start_session("s1", true));
  EXPECT_TRUE(state->holds_mic());
  ASSERT_TRUE(server.feed_mic(one_second_48k_stereo()));
  const fs::path partial = home / ".config/korvelith/recordings/s1/audio.partial.wav";
  // Waits for one second in both channels: 2 bytes times 2 channels times 16,000 frames is 64,000
  // bytes. Only then can the stop be held to an exact count.
  ASSERT_TRUE(eventually([&] { return wav_header::read(partial).data >= 2u * 2 * 16000; }));

  auto stopped = state->stop_capture("s1");
  // The result has two layers. The outer one says whether this id had a capture to stop, the inner
  // one whether finishing it worked. A second stop gives no outer value, which is not the same as
  // an error.
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(*stopped) << stopped->error();
  EXPECT_EQ((*stopped)->mic_samples, 16000u);
  EXPECT_TRUE((*stopped)->system_audio);
  EXPECT_FALSE(state->holds_mic());
  EXPECT_FALSE(state->stop_capture("s1").has_value());
  EXPECT_NE(err.text().find("[recording] stop id=s1: capture finalized in "), std::string::npos) << err.text();
  // The idle output's monitor delivers silence: the capture proved system audio works.
  ASSERT_GT((*stopped)->system_samples, 0u);
  // The proof is recorded in two places, a file under HOME and a value in the process, and both
  // must agree.
  EXPECT_EQ(korvelith_testing::read_file(home / ".config/korvelith/system_audio_granted"), "true");
  EXPECT_EQ(recording::SYSTEM_AUDIO_VERIFIED.get(), recording::Verified::Granted);
}

TEST(RecordingState, ShutdownMarksALiveRecordingInterruptedWithItsFilesFinished) {
  PulseTestServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  auto state = recording::new_state();

  // Nothing active: nothing is written, not even to a session still marked recording.
  ASSERT_TRUE(recording::write_meta(recording_meta("idle")));
  const fs::path idle_meta = home / ".config/korvelith/recordings/idle/meta.json";
  const auto before = korvelith_testing::read_file(idle_meta);
  // Shutdown must act on the active slot only. If it went by the records on disk, it would mark
  // "idle" as failed, since that one still says recording.
  state->shutdown();
  EXPECT_EQ(korvelith_testing::read_file(idle_meta), before);

  activate(*state, "live", start_session("live", false));
  ASSERT_TRUE(server.feed_mic(one_second_48k_stereo()));
  const fs::path partial = home / ".config/korvelith/recordings/live/audio.partial.wav";
  // Any data at all shows that the capture is running. Part of the second may still be on its way,
  // so the full 32,000 bytes checked below depend on shutdown writing out the rest.
  ASSERT_TRUE(eventually([&] { return wav_header::read(partial).data > 0; }));
  state->shutdown();

  auto meta = recording::read_meta("live");
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(meta->status, recording::RecordingStatus::failed(
                              "recording was interrupted by quitting; retry transcription to recover audio"));
  // The audio is still under its partial name after the shutdown, with a header that matches its
  // length, so a later retry has something to read.
  const auto sizes = wav_header::read(partial);
  EXPECT_EQ(sizes.data, 2u * 16000) << "every sample fed";
  EXPECT_EQ(sizes.file_bytes, 44u + sizes.data);
  EXPECT_EQ(sizes.riff, sizes.file_bytes - 8);
  EXPECT_FALSE(state->holds_mic());
  EXPECT_EQ(korvelith_testing::read_file(idle_meta), before);
}

}  // namespace
