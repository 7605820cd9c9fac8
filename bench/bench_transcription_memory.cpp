// The daemon's peak resident memory while four uploads of 200 MB (a 16 kHz mono WAV; the
// size in MB from KORVELITH_BENCH_UPLOAD_MB) are transcribed at once through POST
// /v1/audio/transcriptions, the whisper side answered by the stand-in. Uploads go to disk
// as they arrive and two at a time are decoded, so the peak stays near two decodes.

#include <korvelith_core/runtime.hpp>
#include <korvelith_speech/audio.hpp>
#include <korvelith_testing/command.hpp>
#include <korvelith_testing/testing.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "speech_daemon.hpp"

namespace {

namespace rt = korvelith_core::rt;
namespace fs = std::filesystem;

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::atol(line.c_str() + std::string_view(key).size());
  return -1;
}

}  // namespace

int main() {
  const char* sized = std::getenv("KORVELITH_BENCH_UPLOAD_MB");
  const std::size_t mb = sized ? std::strtoul(sized, nullptr, 10) : 200;
  korvelith_testing::TempDir dir;
  korvelith_testing::ScopedEnv home("HOME", dir.path().string());
  const fs::path models = dir / ".config/korvelith/models";
  korvelith_testing::write_file(models / "org/repo/ggml-base.en.bin", "weights");

  // A tone as long as the upload's size allows.
  std::vector<std::int16_t> tone((mb << 20) / 2);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<std::int16_t>((i * 97) % 20000 - 10000);
  auto wav = korvelith_speech::audio::encode_wav_i16(tone, 16000);
  std::vector<std::int16_t>().swap(tone);
  if (!wav) return std::fprintf(stderr, "%s\n", wav.error().c_str()), 1;
  const fs::path upload = korvelith_testing::write_file(dir / "upload.wav", *wav);
  std::string().swap(*wav);

  auto resolver = [](std::string_view name) -> std::expected<fs::path, std::string> {
    return korvelith_testing::binary_dir() / "standins" / std::string(name);
  };
  auto whisper = korvelith_speech::whisper::WhisperServer::create(resolver);
  auto tts = korvelith_speech::tts::TtsServers::create(resolver);
  auto started = bench::start_speech_daemon(models, whisper, tts);
  if (!started) return std::fprintf(stderr, "%s\n", started.error().c_str()), 1;
  const std::string url = "http://127.0.0.1:" + std::to_string(started->status().bound[0].addr.port()) +
                          "/v1/audio/transcriptions";

  // The upload's making is not the daemon's: the peak counts from here.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = status_kib("VmRSS:");
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  std::vector<int> codes(4);
  for (int i = 0; i < 4; ++i)
    clients.emplace_back([&, i] {
      auto run = korvelith_testing::run_program(
          "/usr/bin/curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Authorization: Bearer bench-key",
                            "-F", "file=@" + upload.string(), url});
      codes[i] = std::atoi(run.out.c_str());
    });
  for (auto& t : clients) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("uploads: 4 x %zu MB, answered %d %d %d %d in %.1f s\n", mb, codes[0], codes[1], codes[2], codes[3],
              seconds);
  std::printf("resident before: %ld MiB, peak: %ld MiB\n", before / 1024, status_kib("VmHWM:") / 1024);
  whisper->shutdown();
  rt::block_on(started->stop());
  return 0;
}
