// Transcribing and archiving meeting recordings: a three-hour two-track session through
// the whole transcription against a remote model on loopback that answers every window
// at once (fixed 30 s windows, as without voice activity), with the share of the time
// spent rewriting the partial transcript after each window; then archiving one hour of
// 16 kHz stereo as FLAC.

#include <cmath>
#include <cstdio>
#include <future>
#include <random>

#include "korvelith_core/json.hpp"
#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_lib/dictation/dictation.hpp"
#include "korvelith_lib/recording/archive.hpp"
#include "korvelith_lib/recording/save.hpp"
#include "korvelith_lib/recording/store.hpp"
#include "korvelith_lib/recording/transcribe.hpp"
#include "korvelith_testing/http_server.hpp"
#include "korvelith_testing/testing.hpp"
#include "timing.hpp"

namespace fs = std::filesystem;
namespace rec = korvelith_lib::recording;
namespace rt = korvelith_core::rt;
using korvelith_core::json::Json;

namespace {

constexpr std::size_t kRate = 16000;

// A fixed seed gives the same samples on each run. The phase restarts every 16,000 samples, which
// keeps the sine's argument small: one hour is 57,600,000 samples, and a float holds whole numbers
// exactly only up to 16,777,216, so a running index would blur the tone.
std::vector<float> tone(std::size_t n, float freq, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = 0.3f * std::sin(static_cast<float>(i % 16000) * freq) + noise(rng);
  return v;
}

// Fills the record in memory only; the caller still has to pass it to write_meta. The two file
// names must stay the ones the benchmarks below open by hand in the same folder.
rec::RecordingMeta session(const std::string& id, const fs::path& dir) {
  rec::RecordingMeta meta;
  meta.id = id;
  meta.status = rec::RecordingStatus::transcribing(0);
  meta.audio_path = (dir / "audio.wav").string();
  meta.whisper_transcript_path = (dir / "whisper_transcript.json").string();
  return meta;
}

int bench_transcription() {
  // Three segments a window, as a talkative meeting gives.
  korvelith_testing::HttpTestServer server([](const korvelith_testing::HttpRequest&, korvelith_testing::HttpExchange& ex) {
    // The segments run 0 to 8,000, 9,000 to 17,000 and 18,000 to 26,000 ms, so all three end
    // inside a 30 s window.
    Json segments = Json::array();
    for (int i = 0; i < 3; ++i)
      segments.push_back({{"start_ms", i * 9000}, {"end_ms", i * 9000 + 8000},
                          {"text", " and then we talked about the plan for the next quarter"}});
    ex.respond(200, Json{{"korvelith", {{"segments", segments}}}}.dump(), {{"Content-Type", "application/json"}});
  });
  korvelith_lib::AppState app;
  rec::install_state(app);
  auto dictation = korvelith_lib::dictation::new_state();
  app.manage(dictation);
  {
    // The inner block releases the mutex again before the transcription starts.
    std::lock_guard lock(dictation->mutex);
    dictation->inner.model = korvelith_lib::stt::SttModel{korvelith_lib::stt::RemoteStt{"bench", server.url("/v1"), "m", false, true}};
  }
  const std::string id = "bench-three-hours";
  auto dir = rec::session_dir(id);
  if (!dir || !rec::write_meta(session(id, *dir))) {
    std::fprintf(stderr, "session folder failed\n");
    return 1;
  }

  // 172,800,000 samples a track, about 691 MB as floats, and two such tracks are built. Silence
  // will do because the server's answer does not depend on what it is sent.
  const std::size_t n = 3 * 3600 * kRate;
  // The clock starts before the arguments are built, so the total covers filling the two tracks as
  // well as the transcription.
  auto t = bench::Clock::now();
  auto run = rec::transcribe_session(app, id, std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f));
  auto outcome = rt::block_on(std::move(run));
  const double total = bench::since(t);
  if (!outcome) {
    std::fprintf(stderr, "transcription: %s\n", outcome.error().c_str());
    return 1;
  }

  // The same rewrites on their own: the list as it grew, window by window.
  auto file = rec::TranscriptFile::parse(korvelith_testing::read_file(*dir / "whisper_transcript.json"));
  if (!file) {
    std::fprintf(stderr, "transcript: %s\n", file.error().c_str());
    return 1;
  }
  // Each request the server saw counts as one window, over both tracks together.
  const std::size_t windows = server.request_count();
  // Integer division: 2,160 segments over 720 windows give 3. It also keeps the index w *
  // per_window + k below the segment count, and the test for zero windows avoids dividing by zero.
  const std::size_t per_window = windows ? file->segments.size() / windows : 0;
  std::vector<rec::TranscriptLine> growing;
  t = bench::Clock::now();
  for (std::size_t w = 0; w < windows; ++w) {
    for (std::size_t k = 0; k < per_window; ++k) growing.push_back(file->segments[w * per_window + k]);
    // Each pass hands over the whole list so far, 3 lines, then 6, then 9, so the cost of a
    // rewrite grows with the length of the meeting.
    if (auto ok = rec::write_transcript(id, growing); !ok) {
      std::fprintf(stderr, "rewrite: %s\n", ok.error().c_str());
      return 1;
    }
  }
  const double rewrites = bench::since(t);
  std::printf("three-hour two-track transcription: %zu windows, %zu lines, %.0f ms in all\n", windows,
              file->segments.size(), total);
  // The share compares this separate replay with the full run timed earlier; the rewrites are not
  // timed inside that run.
  std::printf("  rewriting the transcript after each window: %.0f ms (%.1f%%), last file %.1f KB\n", rewrites,
              100.0 * rewrites / total, static_cast<double>(fs::file_size(*dir / "whisper_transcript.json")) / 1024);
  return 0;
}

// Only archive_session is timed. Making the tones and writing the WAV come first, outside the
// clock.
int bench_archive() {
  const std::string id = "bench-archive";
  auto dir = rec::session_dir(id);
  if (!dir || !rec::write_meta(session(id, *dir))) {
    std::fprintf(stderr, "session folder failed\n");
    return 1;
  }
  const std::size_t n = 3600 * kRate;
  // The tracks differ in pitch and noise, since two equal channels would be unusually easy for a
  // stereo encoder to compress.
  if (auto ok = rec::write_wav(*dir / "audio.wav", tone(n, 0.05f, 1), tone(n, 0.11f, 2)); !ok) {
    std::fprintf(stderr, "wav: %s\n", ok.error().c_str());
    return 1;
  }
  // Taken before archiving, so the figure does not depend on audio.wav still being there
  // afterwards.
  const double wav_mb = static_cast<double>(fs::file_size(*dir / "audio.wav")) / (1 << 20);
  auto t = bench::Clock::now();
  if (auto ok = rec::archive_session(*dir); !ok) {
    std::fprintf(stderr, "archive: %s\n", ok.error().c_str());
    return 1;
  }
  const double ms = bench::since(t);
  const double flac_mb = static_cast<double>(fs::file_size(*dir / "audio.flac")) / (1 << 20);
  std::printf("archive one hour of stereo: %.0f ms, %.1f MB WAV -> %.1f MB FLAC\n", ms, wav_mb, flac_mb);
  return 0;
}

}  // namespace

int main() {
  korvelith_testing::TempDir home;
  // Declared after the folder, so it is destroyed first and HOME stops pointing there before the
  // folder object goes.
  korvelith_testing::ScopedEnv env("HOME", home.path().string());
  int rc = bench_transcription();
  // Archiving runs only when the transcription succeeded, but the runtime is shut down either way,
  // after the last block_on.
  if (rc == 0) rc = bench_archive();
  rt::shutdown();
  return rc;
}
