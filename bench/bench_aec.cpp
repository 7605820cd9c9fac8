// Echo cancellation's cost: CPU time of one 100 ms capture tick with the streaming
// canceller on (ten 10 ms frame pairs through the pipeline into the partial files), and
// the time aec3_clean takes, scaled to one hour of audio.

#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "korvelith_lib/audio_processing/aec.hpp"
#include "korvelith_lib/capture/capture.hpp"
#include "korvelith_testing/testing.hpp"

namespace {

// Times two paths through the echo canceller on signals made up in memory. First a minute of
// identical ticks goes through a Pipeline that owns both partial WAV files and the StreamingAec,
// measured by the calling thread's CPU clock. Then ten minutes of sound and its delayed echo go
// through aec3_clean, measured by wall time. A failed step ends the run with exit code 1.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The second sine slowly swells and fades the tone: 0.0003 rad a sample is one turn in about
// 20,944 samples, 1.3 s at 16 kHz.
std::vector<float> signal(std::size_t n, float f, float level) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = level * std::sin(f * static_cast<float>(i)) * std::sin(0.0003f * i);
  return out;
}

}  // namespace

int main() {
  korvelith_testing::TempDir dir;
  auto audio_file = korvelith_lib::capture::PartialWav::create(dir / "audio.partial.wav", 2);
  auto capture_file = korvelith_lib::capture::PartialWav::create(dir / "capture.partial.wav", 2);
  auto aec = korvelith_lib::aec::StreamingAec::create();
  if (!audio_file || !capture_file || !aec) return 1;
  korvelith_lib::capture::Pipeline pipeline{.audio_file = std::move(*audio_file),
                                            .capture_file = std::move(*capture_file),
                                            .last_flush = std::chrono::steady_clock::now(),
                                            .aec = std::move(*aec),
                                            .has_system = true};
  const auto far = signal(1600, 0.05f, 0.3f);
  // The microphone hears nothing but the far sound, at half level and without delay.
  auto mic = far;
  for (float& s : mic) s *= 0.5f;
  constexpr int kTicks = 600;  // a minute
  const double t0 = thread_cpu_seconds();
  for (int tick = 0; tick < kTicks; ++tick)
    if (!pipeline.push(mic, far)) return 1;
  const double tick_cpu = (thread_cpu_seconds() - t0) / kTicks;

  constexpr std::size_t kMinutes = 10;
  const auto system = signal(kMinutes * 60 * 16000, 0.03f, 0.3f);
  auto near = system;
  // The echo comes 640 samples late, 40 ms at 16 kHz: near[640] is half of system[0], and what
  // precedes it is silence.
  for (std::size_t i = 0; i < near.size(); ++i) near[i] = i >= 640 ? 0.5f * system[i - 640] : 0.0f;
  const auto t1 = std::chrono::steady_clock::now();
  auto cleaned = korvelith_lib::aec::aec3_clean(near, system);
  const double clean_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
  if (!cleaned) return 1;

  std::printf("capture tick (100 ms) with AEC3      %8.1f us CPU\n", tick_cpu * 1e6);
  // Ten minutes scale by 6 to an hour, so a 2 s run prints 12.0 s.
  std::printf("aec3_clean, one hour of audio         %8.1f s (measured on %zu min)\n", clean_s * 60.0 / kMinutes,
              kMinutes);
  return 0;
}
