// capture-probe FOLDER [--system] [--fsize BYTES]
// Starts a microphone worker on the default input (and system audio on the default
// output's monitor with --system), hands both to a capture writer for FOLDER, prints
// "capturing" once it runs, and stops when standard input closes: the outcome
// ("mic=N system=N") or the failure on standard output. --fsize limits the size of the
// files it may write (SIGXFSZ ignored), as a full disk would.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "korvelith_lib/audio/mic_worker.hpp"
#include "korvelith_lib/audio/system_audio.hpp"
#include "korvelith_lib/capture/capture.hpp"
#include "korvelith_lib/core/events.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: capture-probe FOLDER [--system] [--fsize BYTES]\n");
    return 2;
  }
  bool with_system = false;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--system") == 0) {
      with_system = true;
    } else if (std::strcmp(argv[i], "--fsize") == 0 && i + 1 < argc) {
      const rlim_t bytes = std::strtoull(argv[++i], nullptr, 10);
      const rlimit limit{bytes, bytes};
      ::signal(SIGXFSZ, SIG_IGN);
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
  }
  static korvelith_lib::Events events;
  auto mic = korvelith_lib::audio::MicWorker::spawn();
  if (auto started = mic.start(events); !started) {
    std::printf("mic: %s\n", started.error().message().c_str());
    return 1;
  }
  std::optional<korvelith_lib::audio::system_audio::SystemAudioWorker> system;
  if (with_system) {
    auto built = korvelith_lib::audio::system_audio::SystemAudioWorker::build();
    if (!built || !built->start()) {
      std::printf("system audio unavailable\n");
      return 1;
    }
    system.emplace(std::move(*built));
  }
  auto writer = korvelith_lib::capture::CaptureWriter::spawn(argv[1], std::move(mic), std::move(system));
  if (!writer) {
    std::printf("spawn: %s\n", writer.error().c_str());
    return 1;
  }
  std::printf("capturing\n");
  std::fflush(stdout);
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  auto outcome = std::move(*writer).stop();
  if (!outcome) {
    std::printf("failed: %s\n", outcome.error().c_str());
    return 1;
  }
  std::printf("mic=%llu system=%llu\n", static_cast<unsigned long long>(outcome->mic_samples),
              static_cast<unsigned long long>(outcome->system_samples));
  return 0;
}
