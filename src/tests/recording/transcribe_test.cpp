// Transcribing a saved session: the window plan, where segments land, the transcript
// file, and whole sessions handed to spawn_transcription with the real Silero model and a
// remote model at a loopback server of the test's own.

#include "korvelith_lib/recording/transcribe.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "korvelith_lib/dictation/dictation.hpp"
#include "korvelith_lib/audio_processing/flac_file.hpp"
#include "korvelith_lib/recording/save.hpp"
#include "korvelith_lib/recording/store.hpp"
#include "korvelith_lib/audio_processing/vad.hpp"
#include "korvelith_speech/audio.hpp"
#include "korvelith_testing/command.hpp"
#include "korvelith_testing/ctl_session.hpp"
#include "korvelith_testing/http_server.hpp"
#include "korvelith_testing/pulse.hpp"
#include "korvelith_testing/speech.hpp"
#include "support/speech_app.hpp"

namespace fs = std::filesystem;
namespace rec = korvelith_lib::recording;
namespace stt = korvelith_lib::stt;
using korvelith_lib::ipc::Json;
using korvelith_lib::vad::SpeechSpan;
using korvelith_speech::transcript::TranscriptSegment;
using korvelith_speech::transcript::TranscriptToken;
using korvelith_testing::eventually;
using korvelith_testing::HttpExchange;
using korvelith_testing::HttpRequest;
using korvelith_testing::read_file;
using korvelith_testing::TempDir;
using rec::Window;

namespace {

// Samples per second for every track and window in these tests. Sample counts and WAV sizes divide
// by it, and span times in milliseconds turn into samples at 16 per millisecond.
constexpr std::uint64_t kRate = 16000;

// Builds a window from seconds, so expected plans read in the unit the cases are named in:
// `secs(29, 59)` is samples 464000 to 944000. A window runs up to, but does not include, its
// second number.
Window secs(double a, double b) {
  return {static_cast<std::uint64_t>(a * kRate), static_cast<std::uint64_t>(b * kRate)};
}

TEST(PlanWindows, CutsTracksAroundSpeechOrIntoFixedWindows) {
  using Spans = std::vector<SpeechSpan>;
  // One plan to check. `length` and `want` are in samples, `spans` in milliseconds and `overlap`
  // in seconds, so a case mixes three units.
  struct Case {
    const char* name;
    std::uint64_t length;
    // `std::nullopt` and an empty list mean different things: without spans the whole track is cut
    // into fixed windows, while an empty list says that no speech was found and gives no windows
    // at all.
    std::optional<Spans> spans;
    std::uint64_t overlap;
    std::vector<Window> want;
  };
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  // With spans, each stretch of speech gets 150 ms of padding at both ends. {1000, 2000} and
  // {2500, 3000} lie 500 ms apart, so they join to 1000..3000, pad to 850..3150 and become samples
  // 13600..50400. Without spans a rest of half a second is left out, but a short stretch of speech
  // is kept: {-2000, 100} clamps to 0..250 ms, which is 4000 samples. An overlap of 40 s would
  // step backwards from a 30 s window, so the step is held at one second.
  const Case cases[] = {
      {"0.9 s without spans", 14400, std::nullopt, 1, {}},
      {"61 s with overlap", 61 * kRate, std::nullopt, 1, {secs(0, 30), secs(29, 59), secs(58, 61)}},
      {"61 s without overlap", 61 * kRate, std::nullopt, 0, {secs(0, 30), secs(30, 60), secs(60, 61)}},
      {"60.5 s: the half second rest is no window", 60 * kRate + 8000, std::nullopt, 0, {secs(0, 30), secs(30, 60)}},
      {"exactly 30 s is one window", 30 * kRate, std::nullopt, 1, {secs(0, 30)}},
      {"an overlap beyond 29 s still steps a second", 32 * kRate, std::nullopt, 40, {secs(0, 30), secs(1, 31), secs(2, 32)}},
      {"no speech found", 60 * kRate, Spans{}, 1, {}},
      {"spans closer than 800 ms merge", 60 * kRate, Spans{{1000, 2000}, {2500, 3000}}, 1, {{13600, 50400}}},
      {"spans far apart stay apart", 60 * kRate, Spans{{1000, 2000}, {5000, 6000}}, 0, {{13600, 34400}, {77600, 98400}}},
      {"the pad stops at the track's ends", 3 * kRate, Spans{{0, 100}, {2950, 4000}}, 0, {{0, 4000}, {44800, 48000}}},
      {"a 70 s stretch with overlap", 100 * kRate, Spans{{150, 70150}}, 1,
       {{0, 480000}, {464000, 944000}, {928000, 1124800}}},
      {"a 70 s stretch without overlap", 100 * kRate, Spans{{150, 70150}}, 0,
       {{0, 480000}, {480000, 960000}, {960000, 1124800}}},
      {"inverted, empty and negative spans", 10 * kRate, Spans{{3000, 2000}, {4000, 4000}, {-500, -100}, {-2000, 100}},
       0, {{0, 4000}}},
      {"a span past the end is dropped", 2 * kRate, Spans{{5000, 6000}}, 0, {}},
      {"huge times saturate instead of wrapping", 10 * kRate,
       Spans{{9000, std::numeric_limits<std::int64_t>::max()}, {std::numeric_limits<std::int64_t>::max() - 1,
                                                                 std::numeric_limits<std::int64_t>::max()}},
       0, {{141600, 160000}}},
  };
  for (const auto& c : cases) {
    // The optional has to stay unset when the case has no spans, or the fixed-window cases would
    // turn into "no speech found". The span only points into the case's vector, which outlives the
    // call.
    std::optional<std::span<const SpeechSpan>> spans;
    if (c.spans) spans = std::span<const SpeechSpan>(*c.spans);
    EXPECT_EQ(rec::plan_windows(c.length, kRate, spans, c.overlap), c.want) << c.name;
  }
  // The saturating step ends a plan whose next start cannot be counted.
  auto far = rec::plan_windows(huge, huge / 2, std::nullopt, 0);
  // Thirty seconds at a rate of `huge / 2` does not fit in 64 bits. The first window therefore has
  // to clamp to the track's length, and planning has to stop there instead of wrapping round to a
  // small start.
  ASSERT_EQ(far.size(), 1u);
  EXPECT_EQ(far[0], (Window{0, huge}));

  EXPECT_EQ(rec::overlap_seconds({stt::SttModel::Whisper{"/m.bin"}}), 1u);
  EXPECT_EQ(rec::overlap_seconds({stt::SttModel::Granite{}}), 0u);
  // The two remote rows differ only in the last flag, so that flag alone decides between one
  // second of overlap and none.
  EXPECT_EQ(rec::overlap_seconds({stt::RemoteStt{"p", "b", "m", false, true}}), 1u);
  EXPECT_EQ(rec::overlap_seconds({stt::RemoteStt{"p", "b", "m", false, false}}), 0u);
}

TEST(PlaceSegment, KeepsTheLongerOfTwoOverlappingLinesOfOneTrack) {
  using Lines = std::vector<rec::TranscriptLine>;
  // This line covers 1000..3000 ms, so the last case's segment at 1500..1600 would be dropped as
  // the shorter one if the two tracks were compared.
  const rec::TranscriptLine mic_line{1000, 3000, "mic words", "mic", std::nullopt};
  struct Case {
    const char* name;
    Lines before;
    // Index in `before` where the current track's lines begin. Lines ahead of it belong to the
    // other track and must come through untouched; when it equals the size of `before`, the track
    // has no lines yet.
    std::size_t first;
    TranscriptSegment segment;
    // Milliseconds from the start of the track to the start of the window. A segment's own times
    // count from its window, so 500..900 at offset 29000 lands at 29500..29900.
    std::int64_t offset;
    Lines after;
  };
  // Only the track's last line is compared, by length. In the tie both lines last 2000 ms,
  // 28000..30000 against 29000..31000, and the old one stays. In the replacement 3000 ms beats
  // 1500 ms, and the new line brings its own start, 29000, rather than widening the old one. Lines
  // that merely touch, one ending at 2000 and the next starting there, do not overlap.
  const Case cases[] = {
      {"the first line of a track", {mic_line}, 1, {500, 900, " hi ", std::nullopt}, 29000,
       {mic_line, {29500, 29900, " hi ", "system", std::nullopt}}},
      {"no overlap appends", {{0, 2000, "a", "system", std::nullopt}}, 0, {0, 500, "b", std::nullopt}, 2000,
       {{0, 2000, "a", "system", std::nullopt}, {2000, 2500, "b", "system", std::nullopt}}},
      {"shorter overlapping segment is dropped", {{0, 30000, "long", "system", std::nullopt}}, 0,
       {0, 500, "dup", std::nullopt}, 29000, {{0, 30000, "long", "system", std::nullopt}}},
      {"a tie keeps the line already there", {{28000, 30000, "old", "system", std::nullopt}}, 0,
       {0, 2000, "new", std::nullopt}, 29000, {{28000, 30000, "old", "system", std::nullopt}}},
      {"longer overlapping segment replaces the last line only",
       {{0, 1000, "one", "system", std::nullopt}, {28500, 30000, "two", "system", std::nullopt}}, 0,
       {0, 3000, "three", std::nullopt}, 29000,
       {{0, 1000, "one", "system", std::nullopt}, {29000, 32000, "three", "system", std::nullopt}}},
      {"the other track is never compared", {mic_line}, 1, {0, 100, "x", std::nullopt}, 1500,
       {mic_line, {1500, 1600, "x", "system", std::nullopt}}},
  };
  for (const auto& c : cases) {
    // `place_segment` edits the list in place, so each case works on a copy of its constant input.
    Lines lines = c.before;
    rec::place_segment(lines, c.first, c.segment, c.offset, "system");
    EXPECT_EQ(lines, c.after) << c.name;
  }

  Lines lines;
  rec::place_segment(lines, 0, {100, 900, "two words", std::vector<TranscriptToken>{{"two", 100, 400}, {"words", 500, 900}}},
                     58000, "mic");
  // This one starts at 59000, after the first line's end at 58900, so both lines remain.
  rec::place_segment(lines, 0, {1000, 1200, "none", std::nullopt}, 58000, "mic");
  ASSERT_EQ(lines.size(), 2u);
  // Tokens have to move by the same offset as their line, or word times would count from the
  // window while line times count from the track: 100 becomes 58100.
  EXPECT_EQ(lines[0].tokens, (std::vector<TranscriptToken>{{"two", 58100, 58400}, {"words", 58500, 58900}}));
  // A segment that came without tokens keeps none; the field stays unset instead of becoming an
  // empty list.
  EXPECT_FALSE(lines[1].tokens);
}

// --- Whole sessions ------------------------------------------------------------------

// espeak-ng's words from where the voice starts, cut or padded to `seconds`.
std::vector<float> speech(const fs::path& dir, double seconds) {
  auto out = korvelith_testing::spoken_samples(
      dir / "words", "The quick brown fox jumps over the lazy dog and keeps on running far away");
  // Seconds are counted at `kRate`, so 3 gives 48000 samples. The exact length lets the tests work
  // out where later words begin in a track.
  out.resize(static_cast<std::size_t>(seconds * kRate), 0.0f);
  return out;
}

void append(std::vector<float>& track, const std::vector<float>& more) { track.insert(track.end(), more.begin(), more.end()); }
// Grows the track by the given time with zeros. The new size is counted from the present one, so
// calls can alternate with `append` to lay out a track piece by piece.
void silence(std::vector<float>& track, double seconds) { track.resize(track.size() + static_cast<std::size_t>(seconds * kRate), 0.0f); }

// One upload as the remote endpoint saw it.
struct Upload {
  // Stays zero when no WAV data is found in the request, which the size checks in the tests then
  // catch.
  std::uint64_t samples = 0;
  bool private_files = false;  // its window folder 0700 and every file in it 0600
};

// The remote endpoint: reads the window out of each upload and answers one segment over
// the whole window, "w{n}", with a token; the request numbered `fail_at` gets a 500.
class RemoteModel {
 public:
  explicit RemoteModel(fs::path tmpdir) : tmpdir_(std::move(tmpdir)) {}

  // Requests count from 1, so the initial 0 matches none. Set it before handing a session over,
  // because `answer` reads it outside the lock.
  void fail_at(std::size_t n) { fail_at_ = n; }
  // Hands out a copy made under the lock, so a test can walk the list while the server is still
  // able to take requests.
  std::vector<Upload> uploads() const {
    std::lock_guard lock(mutex_);
    return uploads_;
  }
  std::string base() const { return server_.url("/v1"); }

 private:
  void answer(const HttpRequest& req, HttpExchange& ex) {
    Upload up;
    // The WAV's data chunk inside the multipart body: 16-bit mono.
    auto data = req.body.find("data", req.body.find("WAVEfmt "));
    if (data != std::string::npos) {
      std::uint32_t bytes = 0;
      // The chunk's size follows its four-letter tag as a little-endian 32-bit number. `memcpy`
      // reads it without needing the body to be aligned.
      std::memcpy(&bytes, req.body.data() + data + 4, 4);
      up.samples = bytes / 2;
    }
    // Checked while the request is still being answered: the window folder is gone once the
    // session ends, so a test could not look at it afterwards.
    up.private_files = window_files_private();
    std::size_t n = 0;
    {
      // The upload is stored and numbered under one lock, so every request gets its own number in
      // order of arrival. A request that is about to fail is counted too.
      std::lock_guard lock(mutex_);
      uploads_.push_back(up);
      n = uploads_.size();
    }
    if (n == fail_at_) {
      ex.respond(500, R"({"error":{"message":"engine fell over"}})", {{"Content-Type", "application/json"}});
      return;
    }
    // 48000 samples give 3000 ms. The segment always starts at 0 because the endpoint knows
    // nothing of the window's place in the track; adding that is the transcriber's part.
    const std::int64_t ms = static_cast<std::int64_t>(up.samples * 1000 / kRate);
    Json segment = {{"start_ms", 0}, {"end_ms", ms}, {"text", "w" + std::to_string(n)},
                    {"tokens", Json::array({{{"text", "w"}, {"start_ms", 0}, {"end_ms", 10}}})}};
    Json reply = {{"text", "w"}, {"korvelith", {{"segments", Json::array({segment})}}}};
    ex.respond(200, reply.dump(), {{"Content-Type", "application/json"}});
  }

  // True only if at least one window file was seen and each folder and file had exactly the
  // expected mode. Finding nothing gives false, so a missing folder cannot pass as a private one.
  bool window_files_private() const {
    bool any = false;
    std::error_code ec;
    for (const auto& dir : fs::directory_iterator(tmpdir_, ec)) {
      // Other programs use the same temporary folder, and their files may have other modes.
      if (!dir.path().filename().string().starts_with("korvelith-recording-")) continue;
      struct stat st{};
      if (::stat(dir.path().c_str(), &st) != 0 || (st.st_mode & 0777) != 0700) return false;
      for (const auto& file : fs::directory_iterator(dir.path())) {
        if (::stat(file.path().c_str(), &st) != 0 || (st.st_mode & 0777) != 0600) return false;
        any = true;
      }
    }
    return any;
  }

  fs::path tmpdir_;
  std::size_t fail_at_ = 0;
  mutable std::mutex mutex_;
  std::vector<Upload> uploads_;
  korvelith_testing::HttpTestServer server_{[this](const HttpRequest& req, HttpExchange& ex) { answer(req, ex); }};
};

fs::path shipped_vad() { return korvelith_testing::sidecar_dir() / "onnxruntime" / "models" / "silero_vad_v5.onnx"; }

// Runs whole sessions inside the test's own process. A test picks a model with `choose_remote`,
// may install voice detection with `place_vad`, writes the session with `write_session` and then
// calls `run`, which returns only after the session is let go. What happened is read back from the
// transcript, the uploads, the progress events and the log.
class Transcription : public ::testing::Test {
 protected:
  Transcription() {
    // The environment already points at this folder when the constructor's body runs, but nothing
    // has made it yet.
    fs::create_directories(tmpdir);
    rec::install_state(s.app);
    korvelith_lib::vad::install_state(s.app);
    korvelith_lib::dictation::install_dictation_commands(s.dispatcher, s.app);
    // The callback holds `this`, and the members it fills are destroyed before `s`, which owns the
    // event source. The destructor therefore has to unsubscribe first.
    events = s.app.events().subscribe([this](const korvelith_lib::Event& e) {
      if (e.name != "recording:progress") return;
      std::lock_guard lock(events_mutex);
      progress.push_back(e.payload);
    });
  }
  ~Transcription() override { s.app.events().unsubscribe(events); }

  // Without this step the app finds no detection model and falls back to fixed windows, which one
  // test relies on.
  void place_vad() {
    auto dest = korvelith_lib::vad::model_path();
    ASSERT_TRUE(dest) << dest.error();
    fs::create_directories(dest->parent_path());
    fs::copy_file(shipped_vad(), *dest, fs::copy_options::overwrite_existing);
  }
  void choose_remote(bool timestamps = true) {
    // The timestamps flag chooses the window plan as well: when it is on, windows cut without a
    // pause between them overlap by one second.
    Json remote = {{"providerId", "studio"}, {"baseUrl", model.base()}, {"model", "m"}, {"timestamps", timestamps}};
    auto set = s.call("dictation_set_model", Json{{"engine", "whisper"}, {"remote", remote}});
    ASSERT_TRUE(set) << set.error();
  }
  // A session as saving leaves it: `audio.wav`, and `meta.json` saying transcribing.
  fs::path write_session(const std::vector<float>& mic, const std::vector<float>& system) {
    auto dir = rec::session_dir(id);
    EXPECT_TRUE(dir) << dir.error();
    EXPECT_TRUE(rec::write_wav(*dir / "audio.wav", mic, system));
    rec::RecordingMeta meta;
    meta.id = id;
    meta.started_at_ms = 1700000000000;
    // The longer track sets the duration. A microphone track of 50 s, 800000 samples, beside 5 s
    // of system audio gives 50000 ms.
    meta.duration_ms = static_cast<std::int64_t>(std::max(mic.size(), system.size()) * 1000 / kRate);
    meta.status = rec::RecordingStatus::transcribing(0);
    meta.audio_path = (*dir / "audio.wav").string();
    meta.whisper_transcript_path = (*dir / "whisper_transcript.json").string();
    EXPECT_TRUE(rec::write_meta(meta));
    return *dir;
  }
  // Hands the tracks over and waits until the session is let go, archived or not.
  rec::RecordingMeta run(std::vector<float> mic, std::vector<float> system) {
    // Progress events come before the archive step, so waiting for the done event would be too
    // early to read the record. Waiting for the id to be let go means that the status and
    // `audio_path` read below are the final ones.
    auto state = s.app.state<rec::RecordingState>();
    rec::spawn_transcription(s.app, id, std::move(mic), std::move(system), std::nullopt);
    EXPECT_TRUE(eventually([&] { return !state->is_transcribing(id); }));
    auto meta = rec::read_meta(id);
    EXPECT_TRUE(meta) << meta.error();
    return meta ? *meta : rec::RecordingMeta{};
  }
  rec::TranscriptFile transcript() {
    auto file = rec::TranscriptFile::parse(read_file(rec::session_dir(id).value() / "whisper_transcript.json"));
    EXPECT_TRUE(file) << file.error();
    return file ? *file : rec::TranscriptFile{};
  }
  std::vector<Json> events_seen() {
    std::lock_guard lock(events_mutex);
    return progress;
  }
  std::vector<std::string> window_folders() {
    std::vector<std::string> out;
    // espeak-ng and sox leave files of their own there.
    for (const auto& e : fs::directory_iterator(tmpdir))
      if (e.path().filename().string().starts_with("korvelith-recording-")) out.push_back(e.path().filename().string());
    return out;
  }

  // The order of these members matters: `tmpdir` is built from `s.tmp`, and `tmp_env` and `model`
  // are built from `tmpdir`.
  speech_app::SpeechApp s;
  korvelith_testing::StderrToFile log;
  fs::path tmpdir = s.tmp / "tmp";
  korvelith_testing::ScopedEnv tmp_env{"TMPDIR", tmpdir.string()};
  RemoteModel model{tmpdir};
  std::string id = "2026-01-05_meeting";
  korvelith_lib::Events::SubscriptionId events = 0;
  std::mutex events_mutex;
  std::vector<Json> progress;
};

std::vector<std::string> sources(const rec::TranscriptFile& file) {
  std::vector<std::string> out;
  for (const auto& l : file.segments) out.push_back(l.source);
  return out;
}

TEST_F(Transcription, SpeechWindowsOfBothTracksBecomeOneTranscriptAndTheAudioIsArchived) {
  place_vad();
  choose_remote();
  const auto words = speech(s.tmp.path(), 5);
  std::vector<float> mic = words;
  // Forty seconds of silence is far more than the 800 ms that would join two stretches, so the
  // microphone gives two windows, the second starting near 45 s.
  silence(mic, 40);
  append(mic, words);
  std::vector<float> system;
  silence(system, 2);
  append(system, speech(s.tmp.path(), 3));
  const fs::path dir = write_session(mic, system);
  // Read before the run, because archiving removes the WAV and these bytes are what the FLAC file
  // is compared with.
  const auto wav = korvelith_speech::audio::read_pcm16_wav(dir / "audio.wav");
  ASSERT_TRUE(wav) << wav.error();

  auto meta = run(mic, system);
  EXPECT_EQ(meta.status, rec::RecordingStatus::done());

  // Only speech went out: two windows of the microphone, one of the system audio, each a
  // few seconds long, from window folders that only the owner could read.
  const auto uploads = model.uploads();
  ASSERT_EQ(uploads.size(), 3u);
  for (const auto& up : uploads) {
    // Windows hold 3 or 5 s of words with a little padding. A fixed 30 s window, or one that took
    // in the long silence, would break the upper bound.
    EXPECT_GT(up.samples, 2 * kRate);
    EXPECT_LT(up.samples, 7 * kRate);
    EXPECT_TRUE(up.private_files);
  }
  const auto file = transcript();
  ASSERT_EQ(file.segments.size(), 3u);
  EXPECT_EQ(sources(file), (std::vector<std::string>{"mic", "system", "mic"}));
  EXPECT_EQ(file.segments[0].text, "w1");
  // Numbers show the order of sending, positions the order in time. Both microphone windows go out
  // first as w1 and w2, then the system's as w3, yet w3 starts near 2 s and so stands between
  // them.
  EXPECT_EQ(file.segments[1].text, "w3");
  EXPECT_EQ(file.segments[2].text, "w2");
  // The tolerance leaves room for the 150 ms of padding and for the detector not placing the start
  // of speech exactly.
  EXPECT_NEAR(file.segments[1].start_ms, 2000, 300);
  EXPECT_NEAR(file.segments[2].start_ms, 45000, 300);
  ASSERT_TRUE(file.segments[2].tokens);
  // The endpoint puts both the segment and its token at 0, so they are equal again after the shift
  // only if both were moved by the same offset.
  EXPECT_EQ((*file.segments[2].tokens)[0].start_ms, file.segments[2].start_ms);

  // Progress rose window by window to the end of the last one, then came the done event.
  const auto seen = events_seen();
  ASSERT_EQ(seen.size(), 4u);
  double last = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i]["id"], id);
    ASSERT_EQ(seen[i]["status"]["kind"], "transcribing") << seen[i];
    const double p = seen[i]["status"]["progress"].get<double>();
    EXPECT_GT(p, last);
    EXPECT_LE(p, 1.0);
    last = p;
  }
  EXPECT_EQ(seen[3], (Json{{"id", id}, {"status", {{"kind", "done"}}}}));

  // The audio is now a FLAC file that holds the same samples.
  EXPECT_FALSE(fs::exists(dir / "audio.wav"));
  EXPECT_EQ(meta.audio_path, (dir / "audio.flac").string());
  // The system's own `flac` tool tests the file first, so the check does not rest only on the
  // project's decoder.
  const auto tested = korvelith_testing::run_program("/usr/bin/flac", {"-t", "-s", (dir / "audio.flac").string()});
  EXPECT_EQ(tested.status, 0) << tested.err;
  auto decoded = korvelith_lib::flac_file::decode([&] {
    const std::string bytes = read_file(dir / "audio.flac");
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }());
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->channels, 2);
  // Samples are 16 bits wide, hence two bytes each. The sizes have to agree before the comparison
  // below may read that many bytes from both.
  ASSERT_EQ(decoded->samples.size() * 2, wav->bytes.size());
  EXPECT_EQ(std::memcmp(decoded->samples.data(), wav->bytes.data(), wav->bytes.size()), 0);
  const std::string text = log.text();
  std::size_t archived = 0;
  for (auto at = text.find("[recording] archived "); at != std::string::npos; at = text.find("[recording] archived ", at + 1))
    ++archived;
  // Counting matches, rather than looking for one, catches a session that is archived twice.
  EXPECT_EQ(archived, 1u) << text;
  EXPECT_NE(text.find("[recording] vad source=mic: "), std::string::npos) << text;
  EXPECT_NE(text.find("[recording] chunk 1/2 source=mic ("), std::string::npos) << text;
  EXPECT_EQ(window_folders(), std::vector<std::string>{});
}

TEST_F(Transcription, AnEngineFailureKeepsTheLinesSoFarAndTheWav) {
  place_vad();
  choose_remote();
  const auto words = speech(s.tmp.path(), 3);
  std::vector<float> mic = words;
  std::vector<float> system;
  for (int i = 0; i < 3; ++i) {
    append(system, words);
    // Three seconds between the words keeps them apart, so the system audio gives three windows of
    // its own.
    silence(system, 3);
  }
  const fs::path dir = write_session(mic, system);
  model.fail_at(4);  // the microphone's one window, then the third of the system audio

  auto meta = run(mic, system);
  // The message is the endpoint's own error text with the model's name, "m", in front.
  EXPECT_EQ(meta.status, rec::RecordingStatus::failed("m: engine fell over"));
  // Four uploads and no fifth: the failed window is not sent again.
  EXPECT_EQ(model.uploads().size(), 4u);
  const auto file = transcript();
  // Both tracks open with the same words, so their first lines start alike and the microphone's
  // comes first.
  EXPECT_EQ(sources(file), (std::vector<std::string>{"mic", "system", "system"}));
  EXPECT_EQ(file.segments.back().text, "w3");
  EXPECT_TRUE(fs::exists(dir / "audio.wav"));
  EXPECT_FALSE(fs::exists(dir / "audio.flac"));
  EXPECT_EQ(meta.audio_path, (dir / "audio.wav").string());
  const auto seen = events_seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), (Json{{"id", id}, {"status", {{"kind", "failed"}, {"error", "m: engine fell over"}}}}));
  EXPECT_EQ(window_folders(), std::vector<std::string>{});
}

TEST_F(Transcription, WithoutVoiceActivityTheTrackIsCutIntoFixedWindows) {
  choose_remote();
  // Pure silence is sent all the same, because without a detector nothing tells speech from quiet.
  std::vector<float> mic(61 * kRate, 0.0f);
  write_session(mic, {});
  auto meta = run(mic, {});
  EXPECT_EQ(meta.status, rec::RecordingStatus::done());
  std::vector<std::uint64_t> sizes;
  for (const auto& up : model.uploads()) sizes.push_back(up.samples);
  // With one second of overlap the windows are 0..30, 29..59 and 58..61 s, so the last one holds 3
  // s, not 1.
  EXPECT_EQ(sizes, (std::vector<std::uint64_t>{30 * kRate, 30 * kRate, 3 * kRate}));
  // With timestamps each window starts 29 s after the one before: the second window's
  // line overlaps the first and is no longer, so the first stays; the third's is clear.
  const auto file = transcript();
  ASSERT_EQ(file.segments.size(), 2u);
  EXPECT_EQ(file.segments[0].text, "w1");
  EXPECT_EQ(file.segments[1].text, "w3");
  EXPECT_EQ(file.segments[1].start_ms, 58000);
  EXPECT_NE(log.text().find("[recording] vad off for source=mic: silero vad model not downloaded"), std::string::npos)
      << log.text();
  const auto seen = events_seen();
  ASSERT_EQ(seen.size(), 4u);
  // Progress is the end of the window just finished within the audio, so the last window, ending
  // at 61 s of 61, gives exactly 1. The fourth event is the done event.
  EXPECT_FLOAT_EQ(seen[2]["status"]["progress"].get<float>(), 1.0f);
}

TEST_F(Transcription, SessionsThatEndEarly) {
  auto state = s.app.state<rec::RecordingState>();

  // Both tracks empty: an empty transcript, done, nothing sent.
  choose_remote();
  write_session({}, {});
  EXPECT_EQ(run({}, {}).status, rec::RecordingStatus::done());
  EXPECT_TRUE(transcript().segments.empty());
  EXPECT_EQ(events_seen().back(), (Json{{"id", id}, {"status", {{"kind", "done"}}}}));

  // A second request while the session is transcribed only logs.
  ASSERT_TRUE(state->begin_transcription(id));
  {
    rec::TranscriptionGuard held(state, id);
    const std::size_t before = events_seen().size();
    // Called directly and not through `run`, which would wait for the id to be let go while the
    // guard here still holds it.
    rec::spawn_transcription(s.app, id, std::vector<float>(2 * kRate), {}, std::nullopt);
    EXPECT_TRUE(eventually([&] { return log.text().find("ignoring duplicate") != std::string::npos; }));
    EXPECT_NE(log.text().find("[recording] id=" + id + " already has a transcription running; ignoring duplicate"),
              std::string::npos);
    EXPECT_EQ(events_seen().size(), before);
  }
  EXPECT_TRUE(model.uploads().empty());

  // A temporary folder that cannot be made fails the session before anything is sent.
  {
    // A plain file stands where the temporary folder should be, so no folder can be made inside
    // it. The earlier setting returns at the end of the block.
    korvelith_testing::write_file(s.tmp / "not-a-folder", "x");
    korvelith_testing::ScopedEnv file_tmp("TMPDIR", (s.tmp / "not-a-folder").string());
    auto meta = run(std::vector<float>(2 * kRate), {});
    const auto* failed = std::get_if<rec::RecordingStatus::Failed>(&meta.status.value);
    ASSERT_TRUE(failed);
    // Only the prefix is compared, since the rest of the message comes from the failed system
    // call.
    EXPECT_TRUE(failed->error.starts_with("tempdir: ")) << failed->error;
  }

  // No model: failed with the owner's hint, and no window folder was made.
  ASSERT_TRUE(s.call("dictation_set_model", Json{{"engine", "whisper"}}));
  auto meta = run(std::vector<float>(2 * kRate), {});
  EXPECT_EQ(meta.status, rec::RecordingStatus::failed("no speech-to-text model selected — open Settings → Speech-to-Text"));
  EXPECT_TRUE(window_folders().empty());
  // Covers the temporary folder case too, where the remote model was still chosen and could have
  // been reached.
  EXPECT_TRUE(model.uploads().empty());
}

// The whole road as the app takes it: a meeting recorded from the test's own sound server,
// stopped, saved, transcribed by the whisper stand-in and archived.
TEST(RecordingRoad, AStoppedRecordingEndsDoneWithTheEnginesText) {
  TempDir home;
  korvelith_testing::ScopedEnv home_env("HOME", home.path().string());
  korvelith_testing::PulseTestServer pulse{{16000, 1}};
  ASSERT_TRUE(pulse.ready()) << pulse.log();
  const fs::path model = korvelith_testing::write_file(home / ".config/korvelith/models/ggml-base.bin", "weights");
  korvelith_testing::write_file(model.string() + ".reply.json",
                                R"({"segments":[{"id":0,"text":" the budget review","start":0.0,"end":1.5}]})");
  const auto words = speech(home.path(), 3);

  korvelith_testing::CtlSession ctl(korvelith_testing::CtlSession::home_env(home.path()), {},
                                    korvelith_testing::CtlSession::standin_program());
  EXPECT_EQ(ctl.ok("dictation_set_model", {{"engine", "whisper"}, {"path", model.string()}}), nullptr);
  const auto meta = ctl.ok("recording_start");
  ASSERT_TRUE(meta.is_object()) << meta;
  const std::string id = meta["id"];
  const fs::path dir = home / ".config/korvelith/recordings" / id;
  ASSERT_TRUE(pulse.feed_mic(words));
  std::error_code ec;
  ASSERT_TRUE(eventually([&] { return fs::file_size(dir / "audio.partial.wav", ec) >= 44 + 2 * 2 * kRate; }));
  EXPECT_EQ(ctl.ok("recording_stop", {{"id", id}}), nullptr);

  // Passes over progress events until the first with another status, so a failure ends the wait as
  // well and shows up in the comparison below instead of as a timeout.
  const auto done = ctl.event("recording:progress", [](const auto& p) { return p["status"]["kind"] != "transcribing"; },
                              std::chrono::seconds(120));
  EXPECT_EQ(done, (korvelith_testing::CtlSession::Json{{"id", id}, {"status", {{"kind", "done"}}}}));
  auto file = rec::TranscriptFile::parse(read_file(dir / "whisper_transcript.json"));
  ASSERT_TRUE(file) << file.error();
  ASSERT_FALSE(file->segments.empty());
  // Every window gets the same reply, so however many lines there are, each must carry this text.
  // Only the microphone was fed, so no line may come from the system audio.
  for (const auto& line : file->segments) {
    EXPECT_EQ(line.text, " the budget review");
    EXPECT_EQ(line.source, "mic");
  }
  // The archive follows the done status; the session is let go once it is in place.
  EXPECT_TRUE(eventually([&] { return !fs::exists(dir / "audio.wav"); }));
  EXPECT_TRUE(fs::exists(dir / "audio.flac"));
  const auto record = korvelith_testing::CtlSession::Json::parse(read_file(dir / "meta.json"));
  EXPECT_EQ(record["status"], (korvelith_testing::CtlSession::Json{{"kind", "done"}}));
  EXPECT_EQ(record["audio_path"], (dir / "audio.flac").string());
  EXPECT_EQ(ctl.end(), 0);
}

TEST(WriteTranscript, AKilledWriterLeavesAWholeTranscript) {
  TempDir tmp;
  korvelith_testing::ScopedEnv home("HOME", tmp.path().string());
  const std::string id = "killed";
  std::vector<rec::TranscriptLine> lines;
  // Twenty thousand lines with tokens make a single write long enough for a kill to have a chance
  // of landing inside it.
  for (int i = 0; i < 20000; ++i)
    lines.push_back({i * 1000, i * 1000 + 900, "words spoken in the meeting number " + std::to_string(i), "mic",
                     std::vector<TranscriptToken>{{"words", i * 1000, i * 1000 + 100}}});
  ASSERT_TRUE(rec::write_transcript(id, lines));
  const fs::path file = rec::session_dir(id).value() / "whisper_transcript.json";
  const auto size = fs::file_size(file);
  struct stat before{};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  // The child rewrites the file as fast as it can until it is killed, mid-write or not.
  // It says so through a pipe once it has rewritten it and begins the next write.
  int rewrote[2];
  ASSERT_EQ(::pipe2(rewrote, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child never returns into the test runner. It writes one byte only after a full rewrite,
  // then loops until the signal ends it.
  if (child == 0) {
    ::close(rewrote[0]);
    (void)rec::write_transcript(id, lines);
    (void)!::write(rewrote[1], "w", 1);
    for (;;) (void)rec::write_transcript(id, lines);
  }
  ::close(rewrote[1]);
  pollfd ready{.fd = rewrote[0], .events = POLLIN, .revents = 0};
  // `poll` also returns 1 when the other end closes, so a child that died early would get past
  // this line. The checks of the exit status and the modification time are what rule that out.
  EXPECT_EQ(::poll(&ready, 1, 60'000), 1) << "the child never rewrote the file";
  ::close(rewrote[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));

  struct stat after{};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_TRUE(after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
      << "the child never rewrote the file";
  // The child writes the same lines, so the size and content must match whether the last completed
  // write was the first one or any later one.
  EXPECT_EQ(fs::file_size(file), size);
  auto parsed = rec::TranscriptFile::parse(read_file(file));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->segments, lines);

  // A disk that fills up mid-write: the write fails, and the last transcript stays whole.
  std::vector<rec::TranscriptLine> more = lines;
  // Twice the lines against a limit of half the old file's size, so this write has to run into the
  // limit.
  more.insert(more.end(), lines.begin(), lines.end());
  const pid_t full = ::fork();
  ASSERT_GE(full, 0);
  if (full == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The limit is set in a child so that it does not stay on the test's own process. With
    // `SIGXFSZ` ignored, passing it makes the write return an error instead of killing the child.
    const rlimit limit{size / 2, size / 2};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The child reports through its exit code: 0 for the expected error, 1 if the write claimed
    // success, 2 for some other error. `_exit` skips the exit handlers inherited from the parent.
    auto written = rec::write_transcript(id, more);
    ::_exit(written ? 1 : written.error().starts_with("write transcript: ") ? 0 : 2);
  }
  ::waitpid(full, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  parsed = rec::TranscriptFile::parse(read_file(file));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->segments, lines);

  // A folder where the file must go is a failure, not a transcript reported written.
  fs::remove(file);
  // With a non-empty folder at the target path, the new content can be written but not put in
  // place, so the error names the commit step.
  fs::create_directories(file / "x");
  auto blocked = rec::write_transcript(id, lines);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("write transcript: commit ")) << blocked.error();
  auto invalid = rec::write_transcript("../escape", lines);
  ASSERT_FALSE(invalid);
  // A bad id is refused with its own message, without the "write transcript: " prefix that the
  // file errors carry.
  EXPECT_EQ(invalid.error(), "invalid recording id: ../escape");
}

}  // namespace
