// CPU time that capture costs per second of 48 kHz stereo input: the microphone's data
// callback (lock, downmix to 16 kHz mono, append) on 10 ms device buffers, and system
// audio's callback (append) plus the reader's 100 ms drain and downmix.

#include <time.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "korvelith_lib/audio/mic_worker.hpp"
#include "korvelith_lib/audio/system_audio.hpp"

namespace audio = korvelith_lib::audio;

namespace {

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

constexpr int kSeconds = 600;

}  // namespace

int main() {
  std::vector<float> cycle(960);  // 10 ms of 48 kHz stereo
  for (std::size_t i = 0; i < cycle.size(); ++i) cycle[i] = 0.5f * std::sin(0.01f * static_cast<float>(i));

  audio::CaptureBuf mic;
  mic.downmix = audio::StreamingDownmix::for_device(48000, 2);
  double t0 = thread_cpu_seconds();
  for (int tick = 0; tick < kSeconds * 100; ++tick) {
    mic.append(cycle);
    if (tick % 10 == 9) {  // the capture writer drains every 100 ms
      std::lock_guard lock(mic.mutex);
      mic.samples.clear();
    }
  }
  const double mic_cpu = thread_cpu_seconds() - t0;

  auto worker = audio::system_audio::SystemAudioWorker::build(audio::system_audio::CoreAudioApi{
      .create_tap = [](auto&, std::uint32_t& id) { id = 1; return 0; },
      .create_io_proc = [](auto&, const auto&, std::uint32_t& id) { id = 1; return 0; },
      .device_start = [](auto&, std::uint32_t, std::uint32_t) { return 0; },
      .device_stop = [](auto&, std::uint32_t, std::uint32_t) { return 0; },
      .destroy_io_proc = [](auto&, std::uint32_t, std::uint32_t) { return 0; },
      .destroy_aggregate = [](auto&, std::uint32_t) { return 0; },
      .destroy_tap = [](auto&, std::uint32_t) { return 0; },
  });
  if (!worker) return 1;
  std::size_t out = 0;
  t0 = thread_cpu_seconds();
  for (int tick = 0; tick < kSeconds * 100; ++tick) {
    audio::system_audio::io_proc(cycle, worker->buffer().get());
    if (tick % 10 == 9) out += worker->drain().size();
  }
  const double system_cpu = thread_cpu_seconds() - t0;

  std::printf("microphone callback + downmix   %8.1f us CPU per second of 48 kHz stereo\n", mic_cpu * 1e6 / kSeconds);
  std::printf("system audio callback + drain   %8.1f us CPU per second of 48 kHz stereo (%zu samples out)\n",
              system_cpu * 1e6 / kSeconds, out);
  return 0;
}
