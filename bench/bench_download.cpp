// Download throughput: one file from the loopback hub stand-in over TLS through the
// app's download job, against `curl -o` of the same file, alternating over several rounds
// of one run (the first argument, 8 by default; an odd number is taken up to the next even
// one, so each of the two goes first equally often). For scale each round also writes as
// many bytes straight to a file and syncs it: the download's file is on the disk when it is
// done, so that is as fast as a download can be on this disk, whatever the network.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "hub_standin/hub_standin.hpp"
#include "korvelith_core/hf.hpp"
#include "korvelith_core/hf/download.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_testing/command.hpp"
#include "korvelith_testing/testing.hpp"

namespace hf = korvelith_core::hf;
namespace rt = korvelith_core::rt;

namespace {

// The middle value; with an even count, the mean of the two middle ones, so neither half
// of the rounds decides it alone.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Seconds to write `bytes` of `block` over and over to `path` and sync it; what failed.
std::expected<double, std::string> write_and_sync(const std::filesystem::path& path, const std::string& block,
                                                  std::size_t bytes) {
  auto started = std::chrono::steady_clock::now();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::string("open: ") + std::strerror(errno));
  std::string failed;
  for (std::size_t done = 0; failed.empty() && done < bytes; done += block.size()) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n < 0) failed = std::string("write: ") + std::strerror(errno);
    else if (n != static_cast<ssize_t>(block.size())) failed = "write: short write";
  }
  if (failed.empty() && ::fdatasync(fd) != 0) failed = std::string("fdatasync: ") + std::strerror(errno);
  ::close(fd);
  if (!failed.empty()) return std::unexpected(failed);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// Waits until the file system holding `folder` has written out what is pending on it,
// the removal of the last round's files among it. A failure is told: the figures after it
// may then carry the write-back of what came before.
void settle_disk(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "settle %s: open: %s\n", folder.c_str(), std::strerror(errno));
    return;
  }
  if (::syncfs(fd) != 0) std::fprintf(stderr, "settle %s: syncfs: %s\n", folder.c_str(), std::strerror(errno));
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::size_t kBytes = std::size_t{256} << 20;
  std::string content(kBytes, '\0');
  std::mt19937_64 gen(1);
  for (std::size_t i = 0; i + 8 <= kBytes; i += 8) {
    auto v = gen();
    std::memcpy(content.data() + i, &v, 8);
  }
  const std::string block = content.substr(0, std::size_t{8} << 20);
  hub_standin::FileRoute file;
  file.path = "/o/n/resolve/main/m.gguf";
  file.content = content;
  hub_standin::Script script;
  script.files.push_back(std::move(file));
  hub_standin::HubStandin hub(std::move(script));
  content.clear();

  korvelith_testing::TempDir ca_dir;
  hub.write_ca(ca_dir / "ca.pem");
  korvelith_testing::ScopedEnv env_hub(hf::kEndpointSetting, hub.base());
  korvelith_testing::ScopedEnv env_ca(hf::kCaFileSetting, (ca_dir / "ca.pem").string());
  korvelith_testing::ScopedEnv no_token("HF_TOKEN", std::nullopt);

  // Rounds alternate the two downloads, each into a fresh folder, and the figures are the
  // medians: on a shared machine a single pair measures the neighbours as much as the
  // transfer.
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
  rounds += rounds % 2;
  const double mib = double(kBytes) / (1024.0 * 1024.0);
  std::vector<double> ours_s, theirs_s, synced_s, disk_s;
  // Each round's curl time over its download time, apart for the two orders.
  std::vector<double> ratio_ours_first, ratio_theirs_first;
  // Which of the two goes first alternates too, as often one way as the other: the second
  // of a pair finds the page cache and the disk's write-back in the state the first left
  // them. Every round starts once the disk has written out what the one before left, its
  // files' removal among it.
  for (int round = 0; round < rounds; ++round) {
    korvelith_testing::TempDir home;
    const std::filesystem::path temp_root = home.path().parent_path();
    if (round == 0) settle_disk(temp_root);
    korvelith_testing::ScopedEnv env_home("HOME", home.path().string());
    auto download = [&]() -> double {
      auto state = hf::new_state();
      auto sender = hf::new_progress_sink();
      auto progress = sender.subscribe();
      auto started = std::chrono::steady_clock::now();
      auto id = rt::block_on(hf::start_download(state, sender, "o/n", "m.gguf"));
      if (!id) {
        std::fprintf(stderr, "download: %s\n", id.error().c_str());
        return -1;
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
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      if (last.error || last.downloaded_bytes != kBytes) {
        std::fprintf(stderr, "download: %s\n", last.error.value_or("short").c_str());
        return -1;
      }
      return took;
    };
    // curl -o, and curl -o with its file then synced: the download's file is on the disk
    // when it is done, curl's only once it is synced.
    auto with_curl = [&]() -> std::pair<double, double> {
      auto started = std::chrono::steady_clock::now();
      auto curl = korvelith_testing::run_program(
          "/usr/bin/curl", {"-sS", "--fail", "--cacert", (ca_dir / "ca.pem").string(), "-o",
                            (home / "curl.bin").string(), hub.base() + "/o/n/resolve/main/m.gguf"});
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      if (curl.status != 0) {
        std::fprintf(stderr, "curl: %s\n", curl.err.c_str());
        return {-1, -1};
      }
      started = std::chrono::steady_clock::now();
      const int fd = ::open((home / "curl.bin").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
      }
      return {took, took + std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()};
    };
    const bool ours_first = round % 2 == 0;
    double ours = -1;
    std::pair<double, double> theirs{-1, -1};
    if (ours_first) {
      ours = download();
      if (ours >= 0) theirs = with_curl();
    } else {
      theirs = with_curl();
      if (theirs.first >= 0) ours = download();
    }
    if (ours < 0 || theirs.first < 0) return 1;
    // Measured on a settled disk too, not on curl's write-back.
    settle_disk(temp_root);
    const auto written = write_and_sync(home / "disk.bin", block, kBytes);
    if (!written) {
      std::fprintf(stderr, "disk: %s\n", written.error().c_str());
      return 1;
    }
    const double disk = *written;
    std::printf("round %d (%s first): download %.3f s (%.1f MiB/s), curl -o %.3f s (%.1f MiB/s), curl -o + sync %.3f s, "
                "disk write + sync %.3f s\n",
                round + 1, ours_first ? "download" : "curl", ours, mib / ours, theirs.first, mib / theirs.first,
                theirs.second, disk);
    ours_s.push_back(ours);
    theirs_s.push_back(theirs.first);
    synced_s.push_back(theirs.second);
    disk_s.push_back(disk);
    (ours_first ? ratio_ours_first : ratio_theirs_first).push_back(theirs.first / ours);
    for (const auto& entry : std::filesystem::directory_iterator(home.path())) std::filesystem::remove_all(entry.path());
    settle_disk(temp_root);
  }

  const double ours = median(ours_s), theirs = median(theirs_s), synced = median(synced_s), disk = median(disk_s);
  std::printf("download: %.0f MiB over loopback TLS, median of %d: %.3f s, %.1f MiB/s\n", mib, rounds, ours, mib / ours);
  std::printf("curl -o:  %.0f MiB over loopback TLS, median of %d: %.3f s, %.1f MiB/s\n", mib, rounds, theirs,
              mib / theirs);
  std::printf("curl -o, then its file synced: %.3f s\n", synced);
  std::printf("the same bytes written straight to a file and synced: %.3f s, %.1f MiB/s\n", disk, mib / disk);
  std::printf("download / curl throughput: %.2f   (target >= 0.95)\n", theirs / ours);
  std::vector<double> ratios = ratio_ours_first;
  ratios.insert(ratios.end(), ratio_theirs_first.begin(), ratio_theirs_first.end());
  std::printf("download / curl throughput per round, median of %d: %.2f (download first: %.2f, curl first: %.2f)\n",
              rounds, median(ratios), median(ratio_ours_first), median(ratio_theirs_first));
  std::printf("download / (curl -o + sync) throughput: %.2f\n", synced / ours);
  std::printf("download / (disk write + sync) throughput: %.2f\n", disk / ours);
  rt::shutdown();
  return 0;
}
