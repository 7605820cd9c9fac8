// A minute of speech transcribed through the daemon (POST /v1/audio/transcriptions, as a
// WAV and as the same audio in MP3) against the same WAV posted to whisper-server's own
// /inference, on the tiny whisper model, alternating, from one client (curl): the medians
// and the ratio daemon/engine. The daemon's share is the multipart parse, the spill to
// disk and the decode.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <korvelith_core/runtime.hpp>
#include <korvelith_speech/audio.hpp>
#include <korvelith_speech/whisper.hpp>
#include <korvelith_testing/command.hpp>
#include <korvelith_testing/speech.hpp>
#include <korvelith_testing/testing.hpp>

#include "speech_daemon.hpp"

namespace {

namespace rt = korvelith_core::rt;
namespace fs = std::filesystem;

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Seconds for one curl POST of `fields` to `url`, or -1 when it did not answer 200.
double post(const std::string& url, const std::vector<std::string>& fields, const std::string& key) {
  std::vector<std::string> args = {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "600", "-H", "Expect:"};
  if (!key.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + key});
  for (const auto& f : fields) args.insert(args.end(), {"-F", f});
  args.push_back(url);
  const auto t0 = std::chrono::steady_clock::now();
  auto run = korvelith_testing::run_program("/usr/bin/curl", args);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (run.out != "200") {
    std::fprintf(stderr, "bench_daemon_transcribe: %s answered %s %s\n", url.c_str(), run.out.c_str(), run.err.c_str());
    return -1;
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // One run by default: the tiny model takes about as long as the audio per run on a loaded machine.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  const fs::path real = korvelith_testing::sidecar_dir() / "whisper-server";
  if (!fs::exists(real)) return std::fprintf(stderr, "bench_daemon_transcribe: no whisper-server at %s\n", real.c_str()), 1;
  korvelith_testing::TempDir dir;
  korvelith_testing::ScopedEnv home("HOME", dir.path().string());
  const fs::path models = dir / ".config/korvelith/models";
  const fs::path model = korvelith_testing::tiny_whisper_model(models / "org/repo");

  // A spoken sentence with a pause after it, again and again for 60 s.
  auto phrase = korvelith_speech::audio::read_wav_i16(korvelith_testing::spoken_wav(
      dir / "phrase.wav", "The meeting moved to Thursday afternoon, and the notes go out to everyone tomorrow."));
  if (!phrase) return std::fprintf(stderr, "bench_daemon_transcribe: %s\n", phrase.error().c_str()), 1;
  std::vector<std::int16_t> minute;
  while (minute.size() < 60u * 16000u) {
    minute.insert(minute.end(), phrase->samples.begin(), phrase->samples.end());
    minute.insert(minute.end(), 8000, 0);
  }
  minute.resize(60u * 16000u);
  auto wav_bytes = korvelith_speech::audio::encode_wav_i16(minute, 16000);
  if (!wav_bytes) return std::fprintf(stderr, "bench_daemon_transcribe: %s\n", wav_bytes.error().c_str()), 1;
  const fs::path wav = korvelith_testing::write_file(dir / "minute.wav", *wav_bytes);
  // The engine is sent the samples the daemon's decode hands it (all but the last one), so
  // both requests ask it to transcribe the very same audio: the tiny model's random weights
  // decode a different number of tokens for a take one sample longer.
  auto engine_bytes = korvelith_speech::audio::encode_wav_i16(std::span(minute).first(minute.size() - 1), 16000);
  if (!engine_bytes) return std::fprintf(stderr, "bench_daemon_transcribe: %s\n", engine_bytes.error().c_str()), 1;
  const fs::path engine_wav = korvelith_testing::write_file(dir / "minute-engine.wav", *engine_bytes);
  const fs::path mp3 = dir / "minute.mp3";
  if (korvelith_testing::run_program("/usr/bin/ffmpeg", {"-loglevel", "error", "-y", "-i", wav.string(), "-c:a", "libmp3lame",
                                                         "-b:a", "64k", mp3.string()})
          .status != 0)
    return std::fprintf(stderr, "bench_daemon_transcribe: ffmpeg could not make the mp3\n"), 1;

  auto resolver = [real](std::string_view name) -> std::expected<fs::path, std::string> {
    if (name == "whisper-server") return real;
    return std::unexpected(std::string("not in this bench"));
  };
  auto whisper = korvelith_speech::whisper::WhisperServer::create(resolver);
  auto tts = korvelith_speech::tts::TtsServers::create(resolver);
  auto started = bench::start_speech_daemon(models, whisper, tts);
  if (!started) return std::fprintf(stderr, "bench_daemon_transcribe: %s\n", started.error().c_str()), 1;
  const std::string daemon =
      "http://127.0.0.1:" + std::to_string(started->status().bound[0].addr.port()) + "/v1/audio/transcriptions";
  const std::vector<std::string> daemon_form = {"model=whisper-1", "response_format=json"};

  // The first request through the daemon starts the engine; its port is then the direct one.
  std::vector<std::string> warm = daemon_form;
  warm.push_back("file=@" + wav.string());
  if (post(daemon, warm, bench::kSpeechKey) < 0) return 1;
  const std::string key = fs::canonical(model).string();
  auto port = whisper->warm_port(key, true);
  if (!port) port = whisper->warm_port(key, false);
  if (!port) return std::fprintf(stderr, "bench_daemon_transcribe: the engine did not stay up\n"), 1;
  const std::string direct = "http://127.0.0.1:" + std::to_string(*port) + "/inference";
  // The fields the daemon's engine client sends with it, so both ask the engine the same.
  const std::vector<std::string> direct_form = {"file=@" + engine_wav.string(), "response_format=verbose_json", "language=auto",
                                                "max_context=0"};
  if (post(direct, direct_form, "") < 0) return 1;

  std::vector<double> engine, through_wav, through_mp3;
  for (int i = 0; i < runs; ++i) {
    engine.push_back(post(direct, direct_form, ""));
    auto form = daemon_form;
    form.push_back("file=@" + wav.string());
    through_wav.push_back(post(daemon, form, bench::kSpeechKey));
    form.back() = "file=@" + mp3.string();
    through_mp3.push_back(post(daemon, form, bench::kSpeechKey));
  }
  if (std::ranges::any_of(engine, [](double s) { return s < 0; }) ||
      std::ranges::any_of(through_wav, [](double s) { return s < 0; }) ||
      std::ranges::any_of(through_mp3, [](double s) { return s < 0; }))
    return 1;
  const double e = median(engine), w = median(through_wav), m = median(through_mp3);
  std::printf("transcribing 60 s of speech, tiny whisper model, %d runs each (medians)\n", runs);
  std::printf("whisper-server /inference (WAV): %.2f s\n", e);
  std::printf("daemon, WAV: %.2f s, ratio daemon/engine %.3f (target <= 1.05)\n", w, w / e);
  std::printf("daemon, MP3: %.2f s, ratio daemon/engine %.3f (target <= 1.05)\n", m, m / e);
  whisper->shutdown();
  rt::block_on(started->stop());
  return 0;
}
