// Voice activity and FLAC archiving of meeting tracks: windows per second of the
// whole-track speech pass with the real Silero v5 model (a one-hour track is 112,500
// windows), and encoding plus verification of one hour of 16 kHz stereo.

#include <cmath>
#include <cstdio>
#include <random>

#include "korvelith_lib/audio_processing/flac_file.hpp"
#include "korvelith_lib/audio_processing/vad.hpp"
#include "korvelith_testing/testing.hpp"
#include "timing.hpp"

namespace fs = std::filesystem;

namespace {

// Speech-like loudness changes over a tone with a little noise; 16-bit.
std::vector<std::int16_t> track(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 300.0f);
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Every third second is quiet, starting with the first: sample 48,000 is in second 3, so its
    // peak is 300 instead of 6,000, about the level of the noise.
    const float envelope = (i / 16000) % 3 == 0 ? 0.05f : 1.0f;
    const float s = envelope * 6000.0f * std::sin(i * (0.03f + 0.01f * std::sin(i * 1e-4f))) + noise(rng);
    // The noise has no upper bound, and converting a float outside the 16-bit range is undefined,
    // so the value is clamped first.
    v[i] = static_cast<std::int16_t>(std::clamp(s, -32768.0f, 32767.0f));
  }
  return v;
}

int bench_vad() {
  korvelith_testing::TempDir home;
  korvelith_testing::ScopedEnv env("HOME", home.path().string());
  auto dest = korvelith_lib::vad::model_path();
  if (!dest) {
    std::fprintf(stderr, "model path: %s\n", dest.error().c_str());
    return 1;
  }
  // copy_file does not create folders, and the model has to be in place before ensure_loaded runs.
  fs::create_directories(dest->parent_path());
  fs::copy_file(korvelith_testing::sidecar_dir() / "onnxruntime" / "models" / "silero_vad_v5.onnx", *dest);
  auto state = korvelith_lib::vad::new_state();
  // Loading happens here, before the clock, so the first of the three passes does not pay for it.
  if (auto ok = korvelith_lib::vad::ensure_loaded(*state); !ok) {
    std::fprintf(stderr, "vad: %s\n", ok.error().c_str());
    return 1;
  }
  const auto pcm = track(16000 * 120, 1);  // two minutes, 3,750 windows
  std::vector<float> samples(pcm.begin(), pcm.end());
  for (auto& s : samples) s /= 32767.0f;
  const double windows = static_cast<double>(samples.size()) / korvelith_lib::vad::kWindow;
  std::vector<double> ms;
  for (int i = 0; i < 3; ++i) {
    auto t = bench::Clock::now();
    auto spans = korvelith_lib::vad::detect_speech(*state, samples);
    ms.push_back(bench::since(t));
    if (!spans) {
      std::fprintf(stderr, "vad: %s\n", spans.error().c_str());
      return 1;
    }
  }
  std::sort(ms.begin(), ms.end());
  // The middle of three sorted times. If 3,750 windows took 500 ms, that is 7,500 windows/s, and
  // the 112,500 windows of an hour would take 15 s.
  const double per_second = windows / (ms[1] / 1000.0);
  std::printf("vad detect_speech                 %10.0f windows/s   one hour %7.1f s   (median of 3)\n", per_second,
              112500.0 / per_second);
  return 0;
}

int bench_flac() {
  const std::size_t hour = 16000ull * 3600;
  const auto mic = track(hour, 2), system = track(hour, 3);
  std::vector<std::int16_t> stereo(2 * hour);
  // Interleaves the tracks, microphone on the even samples and system sound on the odd ones, as
  // the channel count of 2 passed to encode expects.
  for (std::size_t i = 0; i < hour; ++i) {
    stereo[2 * i] = mic[i];
    stereo[2 * i + 1] = system[i];
  }
  std::size_t bytes = 0;
  bench::report("flac encode + verify, 1 h 16 kHz stereo", 1, [&] {
    auto file = korvelith_lib::flac_file::encode(stereo, 2);
    if (!file) std::fprintf(stderr, "flac: %s\n", file.error().c_str());
    // A failed encode leaves 0 here, which the return value below turns into exit code 1.
    bytes = file ? file->size() : 0;
  });
  // Two bytes a sample: 115,200,000 samples are 230.4 MB, in millions of bytes.
  std::printf("flac file                         %10.1f MB of %.1f MB PCM\n", bytes / 1e6, stereo.size() * 2 / 1e6);
  return bytes ? 0 : 1;
}

}  // namespace

// A single bar runs both benchmarks even when one fails, which a double bar would not. C++ leaves
// open which runs first, and neither needs the other.
int main() { return bench_vad() | bench_flac(); }
