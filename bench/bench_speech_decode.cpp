// Decoding one hour of speech to 16 kHz mono: the wall time and the peak resident memory
// of each decode, for an mp3 and an m4a made with ffmpeg from a looped spoken sentence.
// Each decode runs in a child of its own, so its peak is its own.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "korvelith_speech/audio.hpp"
#include "korvelith_testing/command.hpp"
#include "korvelith_testing/testing.hpp"

namespace au = korvelith_speech::audio;
using korvelith_testing::run_program;

namespace {

bool make(const std::vector<std::string>& args) {
  auto r = run_program("ffmpeg", args);
  if (r.status != 0) std::fprintf(stderr, "ffmpeg failed: %s\n", r.err.c_str());
  return r.status == 0;
}

void measure(const std::filesystem::path& file) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const auto start = std::chrono::steady_clock::now();
    auto got = au::decode_file_to_mono_16k(file);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (!got) {
      std::fprintf(stderr, "%s: %s\n", file.filename().c_str(), got.error().c_str());
      ::_exit(1);
    }
    std::printf("%-10s %10zu samples  %8lld ms  ", file.filename().c_str(), got->size(),
                static_cast<long long>(ms.count()));
    std::fflush(stdout);
    ::_exit(0);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  std::printf("peak %6.1f MB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
}

}  // namespace

int main() {
  korvelith_testing::TempDir dir;
  const auto spoken = dir / "spoken.wav";
  auto say = run_program("espeak-ng", {"-w", spoken.string(), "One hour of speech, said again and again, for the decoder."});
  if (say.status != 0) {
    std::fprintf(stderr, "espeak-ng failed: %s\n", say.err.c_str());
    return 1;
  }
  const std::vector<std::string> loop{"-nostdin", "-loglevel", "error", "-y", "-stream_loop", "-1",
                                      "-i",       spoken.string(), "-t", "3600"};
  auto with = [&](std::vector<std::string> tail) {
    auto args = loop;
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  };
  const auto mp3 = dir / "hour.mp3";
  const auto m4a = dir / "hour.m4a";
  if (!make(with({"-c:a", "libmp3lame", "-b:a", "48k", mp3.string()})) ||
      !make(with({"-c:a", "aac", "-b:a", "48k", m4a.string()})))
    return 1;
  std::printf("one hour of speech (22,050 Hz mono source) to 16 kHz mono\n");
  measure(mp3);
  measure(m4a);
  return 0;
}
