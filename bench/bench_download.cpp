// Download throughput: one file from the loopback hub stand-in over TLS through the
// app's download job, against `curl -o` of the same file, in one run.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <random>
#include <string>

#include "hub_standin/hub_standin.hpp"
#include "korvelith_core/hf.hpp"
#include "korvelith_core/hf/download.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_testing/command.hpp"
#include "korvelith_testing/testing.hpp"

namespace hf = korvelith_core::hf;
namespace rt = korvelith_core::rt;

int main() {
  constexpr std::size_t kBytes = std::size_t{256} << 20;
  std::string content(kBytes, '\0');
  std::mt19937_64 gen(1);
  for (std::size_t i = 0; i + 8 <= kBytes; i += 8) {
    auto v = gen();
    std::memcpy(content.data() + i, &v, 8);
  }
  hub_standin::FileRoute file;
  file.path = "/o/n/resolve/main/m.gguf";
  file.content = content;
  hub_standin::Script script;
  script.files.push_back(std::move(file));
  hub_standin::HubStandin hub(std::move(script));
  content.clear();

  korvelith_testing::TempDir home;
  hub.write_ca(home / "ca.pem");
  korvelith_testing::ScopedEnv env_home("HOME", home.path().string());
  korvelith_testing::ScopedEnv env_hub(hf::kEndpointSetting, hub.base());
  korvelith_testing::ScopedEnv env_ca(hf::kCaFileSetting, (home / "ca.pem").string());
  korvelith_testing::ScopedEnv no_token("HF_TOKEN", std::nullopt);

  auto state = hf::new_state();
  auto sender = hf::new_progress_sink();
  auto progress = sender.subscribe();
  auto started = std::chrono::steady_clock::now();
  auto id = rt::block_on(hf::start_download(state, sender, "o/n", "m.gguf"));
  if (!id) {
    std::fprintf(stderr, "download: %s\n", id.error().c_str());
    return 1;
  }
  hf::ProgressPayload last;
  for (;;) {
    auto next = rt::block_on(progress.recv());
    if (!next) continue;  // lagged: the last record is still to come
    if (next->done || next->paused) {
      last = *next;
      break;
    }
  }
  double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (last.error || last.downloaded_bytes != kBytes) {
    std::fprintf(stderr, "download: %s\n", last.error.value_or("short").c_str());
    return 1;
  }

  started = std::chrono::steady_clock::now();
  auto curl = korvelith_testing::run_program(
      "/usr/bin/curl", {"-sS", "--fail", "--cacert", (home / "ca.pem").string(), "-o", (home / "curl.bin").string(),
                        hub.base() + "/o/n/resolve/main/m.gguf"});
  double theirs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (curl.status != 0) {
    std::fprintf(stderr, "curl: %s\n", curl.err.c_str());
    return 1;
  }

  // The download's file is on the disk when it is done; curl's only once it is synced.
  started = std::chrono::steady_clock::now();
  {
    const int fd = ::open((home / "curl.bin").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      (void)::fsync(fd);
      ::close(fd);
    }
  }
  const double synced = theirs + std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  const double mib = double(kBytes) / (1024.0 * 1024.0);
  std::printf("download: %.0f MiB over loopback TLS in %.3f s: %.1f MiB/s\n", mib, ours, mib / ours);
  std::printf("curl -o:  %.0f MiB over loopback TLS in %.3f s: %.1f MiB/s\n", mib, theirs, mib / theirs);
  std::printf("curl -o, then its file synced: %.3f s\n", synced);
  std::printf("download / curl throughput: %.2f   (target >= 0.95)\n", theirs / ours);
  std::printf("download / (curl -o + sync) throughput: %.2f\n", synced / ours);
  rt::shutdown();
  return 0;
}
