/*
 * Checks voice activity detection from the pure span rules up to the real Silero models. The first
 * tests feed made-up probabilities to the span builder, so its thresholds can be checked without a
 * model. The fixture then points HOME at a folder of its own and places a whole, cut, older or
 * oversized model there, since detection, streaming and the status command find the file through
 * that path. The state object loads its session on first use and keeps it, so the tests also check
 * that a failed load stores nothing and that threads racing for the first load end up with one
 * session.
 */
#include "korvelith_lib/audio_processing/vad.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <fstream>
#include <thread>

#include "korvelith_lib/audio_processing/onnx.hpp"
#include "korvelith_speech/audio.hpp"
#include "korvelith_testing/command.hpp"
#include "korvelith_testing/speech.hpp"
#include "korvelith_testing/testing.hpp"

namespace fs = std::filesystem;
namespace vad = korvelith_lib::vad;
using korvelith_testing::ScopedEnv;
using korvelith_testing::TempDir;
using vad::SpeechSpan;

namespace {

// One probability per 32 ms window.
std::vector<float> windows(std::initializer_list<std::pair<int, float>> runs) {
  // Runs are laid end to end: ten windows of 0.9 and five of 0.3 give 15 values, with the silence
  // starting at window 10, or 320 ms.
  std::vector<float> p;
  for (auto [count, value] : runs) p.insert(p.end(), count, value);
  return p;
}

TEST(VadSpans, FollowTheThresholdsHoldAndPadding) {
  struct Case {
    const char* name;
    std::vector<float> probabilities;
    std::vector<SpeechSpan> spans;
  };
  std::vector<float> dip_half = windows({{10, 0.9f}, {5, 0.3f}});
  // Window 12 is the third of the five silent ones. At 0.5 it is too low for speech and too high
  // for silence, and the silence goes on counting from window 10.
  dip_half[12] = 0.5f;
  std::vector<float> dip_speech = windows({{10, 0.9f}, {5, 0.3f}});
  // At 0.7 the same window is speech again. The count restarts at window 13 and reaches two, so
  // the span runs to the end: 15 × 32 + 30 = 510 ms.
  dip_speech[12] = 0.7f;
  // Spans are padded by 30 ms on both sides. The start stops at 0, but the end may pass the audio:
  // eight windows end at 256 ms and give 286. In the last case the second stretch covers windows
  // 15 to 24, so it runs from 480 - 30 = 450 to 800 + 30 = 830 ms. Seven windows, 224 ms, are
  // dropped while eight are kept.
  const Case cases[] = {
      {"nothing", {}, {}},
      {"one short window is too short to keep", {0.9f}, {}},
      {"eight windows: 256 ms kept and padded", windows({{8, 0.9f}}), {{0, 286}}},
      {"silence of five windows ends at its start", windows({{10, 0.9f}, {5, 0.3f}}), {{0, 350}}},
      {"four silent windows are not enough", windows({{10, 0.9f}, {4, 0.3f}}), {{0, 478}}},
      {"a window between the thresholds does not break the silence", dip_half, {{0, 350}}},
      {"a speech window restarts the silence", dip_speech, {{0, 510}}},
      {"exactly 0.6 is speech", windows({{8, 0.6f}}), {{0, 286}}},
      {"exactly 0.45 is no silence", windows({{8, 0.9f}, {6, 0.45f}}), {{0, 478}}},
      {"below 0.6 never starts speech", windows({{20, 0.59f}}), {}},
      {"a span at 32 ms pads to 2 ms", windows({{1, 0.1f}, {9, 0.9f}}), {{2, 350}}},
      {"seven windows are too short", windows({{7, 0.9f}, {6, 0.1f}}), {}},
      {"two stretches give two spans", windows({{10, 0.9f}, {5, 0.1f}, {10, 0.9f}}), {{0, 350}, {450, 830}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vad::spans_from_probabilities(c.probabilities), c.spans) << c.name;
  }
}

TEST(VadSpans, StateLengthNamesTheModelVersion) {
  // The length is twice the state dimension named in the message: 256 for 128, and 128 for the
  // older 64.
  EXPECT_TRUE(vad::validate_state_len(256));
  auto v4 = vad::validate_state_len(128);
  ASSERT_FALSE(v4);
  EXPECT_EQ(v4.error(),
            "silero v4 model detected (state dim 64); expected v5 (128) — re-download deepghs/silero-vad-onnx");
  auto other = vad::validate_state_len(7);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "unexpected silero state length 7; expected 256");
}

TEST(Onnx, ALibraryThatIsNotOneTurnsVoiceActivityOff) {
  TempDir tmp;
  // The file exists but holds plain text, so the failure comes from loading it and must return as
  // an error.
  auto api = korvelith_lib::onnx::detail::open_api(korvelith_testing::write_file(tmp / "libonnxruntime.so", "no"));
  ASSERT_FALSE(api);
  EXPECT_TRUE(api.error().starts_with("onnxruntime init: ")) << api.error();
}

// The real Silero models under a models folder of the test's own.
class VadModel : public ::testing::Test {
 protected:
  // The model path is looked up under HOME, so the tests neither find nor touch a model in the
  // user's own folder.
  VadModel() : home_("HOME", tmp_.path().string()) {}

  static fs::path shipped(const char* name) { return korvelith_testing::sidecar_dir() / "onnxruntime" / "models" / name; }

  // Overwrites what is there, so a test can cut the file down and then put the whole model back.
  fs::path place(const fs::path& from) {
    auto dest = vad::model_path();
    EXPECT_TRUE(dest) << dest.error();
    fs::create_directories(dest->parent_path());
    fs::copy_file(from, *dest, fs::copy_options::overwrite_existing);
    return *dest;
  }

  std::vector<float> speech(const std::string& name, double seconds) {
    auto out = korvelith_testing::spoken_samples(
        tmp_ / name, "The quick brown fox jumps over the lazy dog and keeps on running far away");
    // Cut or filled with silence to an exact length, so the stretches in a composed track begin
    // and end at known times.
    out.resize(static_cast<std::size_t>(seconds * 16000));
    return out;
  }

  // Declared before home_, whose constructor needs the path. The reverse order of destruction lets
  // go of HOME before the folder is removed.
  TempDir tmp_;
  ScopedEnv home_;
};

TEST_F(VadModel, FindsTheTwoStretchesOfSpeechAroundSilence) {
  place(shipped("silero_vad_v5.onnx"));
  EXPECT_TRUE(vad::model_present());
  auto track = speech("a", 1.5);
  // Two seconds of silence after 1.5 seconds of speech put the second stretch at 3500 to 5000 ms.
  track.resize(track.size() + 2 * 16000, 0.0f);
  auto second = speech("b", 1.5);
  track.insert(track.end(), second.begin(), second.end());

  auto state = vad::new_state();
  auto spans = vad::detect_speech(*state, track);
  ASSERT_TRUE(spans) << spans.error();
  ASSERT_EQ(spans->size(), 2u);
  const SpeechSpan want[] = {{0, 1500}, {3500, 5000}};
  for (int i = 0; i < 2; ++i) {
    // 100 ms is about three windows. It covers the 30 ms of padding, the window grid and quiet
    // edges in the spoken text.
    EXPECT_NEAR((*spans)[i].start_ms, want[i].start_ms, 100) << i;
    EXPECT_NEAR((*spans)[i].end_ms, want[i].end_ms, 100) << i;
  }

  std::vector<float> silence(3 * 16000, 0.0f);
  // Uses the state that has just processed speech, so anything carried over from the earlier track
  // would show up as a false span.
  auto none = vad::detect_speech(*state, silence);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  auto empty = vad::detect_speech(*state, {});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());

  // Streaming: speech scores high, and a short window is padded, not refused.
  vad::VadStream stream;
  // Takes the best score over the first second, since single windows may fall on a pause between
  // sounds.
  float best = 0;
  for (std::size_t at = 0; at + vad::kWindow <= 16000; at += vad::kWindow) {
    auto p = stream.push(*state, std::span(track).subspan(at, vad::kWindow));
    ASSERT_TRUE(p) << p.error();
    best = std::max(best, *p);
  }
  EXPECT_GT(best, 0.9f);
  auto tail = stream.push(*state, std::span(track).subspan(0, 100));
  ASSERT_TRUE(tail) << tail.error();
}

TEST_F(VadModel, OlderModelFailsOnItsFirstWindow) {
  place(shipped("silero_vad_legacy.onnx"));
  auto state = vad::new_state();
  // Loading succeeds even with the older model. The mismatch shows when a window is run, which is
  // why the errors below start with "vad run" and not with "load".
  ASSERT_TRUE(vad::ensure_loaded(*state));
  std::vector<float> audio(2048, 0.0f);
  auto spans = vad::detect_speech(*state, audio);
  ASSERT_FALSE(spans);
  EXPECT_TRUE(spans.error().starts_with("vad run: ")) << spans.error();
  vad::VadStream stream;
  auto p = stream.push(*state, audio);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().starts_with("vad run: ")) << p.error();
}

TEST_F(VadModel, StatusTellsTheUiWhetherToDownload) {
  auto status = [&] {
    // The command runs in a process of its own, so HOME is passed to it explicitly.
    auto r = korvelith_testing::run_program(korvelith_testing::korvelithctl_path(), {"invoke", "vad_status", "{}"},
                                            {"HOME=" + tmp_.path().string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  const std::string path = vad::model_path().value().string();
  // Compares the whole JSON text, including the order of the keys. The size is the full model's
  // and stays the same whether or not the file is there.
  auto expect = [&](bool downloaded) {
    return R"({"repo":"deepghs/silero-vad-onnx","file":"silero_vad.onnx","path":")" + path +
           R"(","size_bytes":2327524,"downloaded":)" + (downloaded ? "true" : "false") + "}";
  };
  EXPECT_EQ(status(), expect(false) + "\n");
  // A partial download still counts as missing.
  fs::resize_file(place(shipped("silero_vad_v5.onnx")), 1000000);
  EXPECT_EQ(status(), expect(false) + "\n");
  place(shipped("silero_vad_v5.onnx"));
  EXPECT_EQ(status(), expect(true) + "\n");
}

TEST_F(VadModel, MissingOrShortModelFile) {
  auto state = vad::new_state();
  EXPECT_FALSE(vad::model_present());
  // The missing model is reported even for empty audio, so a caller cannot take "no model" for "no
  // speech". With a loaded model the same empty input gives an empty list.
  for (std::size_t n : {std::size_t(0), std::size_t(512)}) {
    std::vector<float> audio(n, 0.0f);
    auto spans = vad::detect_speech(*state, audio);
    ASSERT_FALSE(spans);
    EXPECT_EQ(spans.error(), "silero vad model not downloaded");
  }
  vad::VadStream stream;
  auto p = stream.push(*state, std::vector<float>(512, 0.0f));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "silero vad model not downloaded");

  // A folder where the file should be is no model either.
  fs::create_directories(*vad::model_path());
  EXPECT_EQ(vad::ensure_loaded(*state).error(), "silero vad model not downloaded");
  // The folder has to go first, as a file cannot be copied over a directory.
  fs::remove(*vad::model_path());

  // A partial download is not reported as present; loading still tries it, and fails
  // without storing anything.
  const fs::path dest = place(shipped("silero_vad_v5.onnx"));
  fs::resize_file(dest, 1000000);
  EXPECT_FALSE(vad::model_present());
  auto loaded = vad::ensure_loaded(*state);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().starts_with("load " + dest.string() + ": ")) << loaded.error();
  // No session may be kept after a failed load, or the next call would take it as loaded and not
  // try again.
  EXPECT_FALSE(state->session);

  // The next call tries again, and succeeds once the file is whole.
  place(shipped("silero_vad_v5.onnx"));
  EXPECT_TRUE(vad::model_present());
  EXPECT_TRUE(vad::ensure_loaded(*state));
}

// Bytes this process has read through read(2) and its kin so far.
std::uint64_t bytes_read_so_far() {
  std::ifstream in("/proc/self/io");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("rchar:")) return std::stoull(line.substr(6));
  return 0;
}

TEST_F(VadModel, AFileFarLargerThanTheModelIsNotDownloadedAndNeverRead) {
  const fs::path dest = place(shipped("silero_vad_v5.onnx"));
  // One byte over the limit tests the border itself. Two billion bytes would make an actual read
  // obvious in the byte count.
  for (std::uint64_t size : {vad::kModelMaxBytes + 1, std::uint64_t(2'000'000'000)}) {
    SCOPED_TRACE(size);
    fs::resize_file(dest, size);  // sparse: nothing is written
    EXPECT_FALSE(vad::model_present());
    auto state = vad::new_state();
    const std::uint64_t before = bytes_read_so_far();
    EXPECT_EQ(vad::ensure_loaded(*state).error(), "silero vad model not downloaded");
    // Building a session directly applies the limit too, with a message of its own. The 9,310,096
    // bytes are four times the model's 2,327,524.
    auto built = korvelith_lib::onnx::build_session(dest, vad::kModelMaxBytes);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), "read " + dest.string() + ": the file is larger than 9310096 bytes");
    // One MiB leaves room for small reads made elsewhere in the process, yet is far below either
    // file size.
    EXPECT_LT(bytes_read_so_far() - before, 1u << 20) << "the file was read";
    EXPECT_FALSE(state->session);
  }
  // The model itself, and a file at the limit, still count as there.
  fs::resize_file(dest, vad::kModelMaxBytes);
  // The limit is inclusive. Presence goes by size and not by content, as the padded file still
  // counts.
  EXPECT_TRUE(vad::model_present());
  place(shipped("silero_vad_v5.onnx"));
  EXPECT_TRUE(vad::model_present());
  EXPECT_TRUE(vad::ensure_loaded(*vad::new_state()));
}

TEST_F(VadModel, ConcurrentFirstUsersShareOneSession) {
  place(shipped("silero_vad_v5.onnx"));
  auto state = vad::new_state();
  constexpr int kUsers = 6;
  // Releases the six threads together, so that their first loads overlap and do not run one after
  // another.
  std::barrier start(kUsers);
  std::vector<const void*> seen(kUsers, nullptr);
  std::vector<std::thread> users;
  for (int i = 0; i < kUsers; ++i) {
    // The index is captured by value, since the loop changes i while earlier threads are still
    // running.
    users.emplace_back([&, i] {
      start.arrive_and_wait();
      vad::VadStream stream;
      auto p = stream.push(*state, std::vector<float>(512, 0.0f));
      EXPECT_TRUE(p) << p.error();
      // Guards the read of the shared session. The results need no lock of their own, as each
      // thread writes its own slot and they are read after the joins.
      std::lock_guard lock(state->session_lock);
      seen[i] = state->session ? state->session->get() : nullptr;
    });
  }
  for (auto& t : users) t.join();
  ASSERT_NE(seen[0], nullptr);
  // Equal pointers mean that no thread replaced the session another one had loaded.
  for (const void* s : seen) EXPECT_EQ(s, seen[0]);
}

}  // namespace
