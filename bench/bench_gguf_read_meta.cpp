// read_meta over a folder of 1,000 generated GGUF headers: cold (parsing every header)
// and warm (served from the per-file cache), in files per second, with the number of
// headers each pass actually opened.
//
// The cache holds 256 files and is emptied whole when full, so a warm pass over more
// than 256 files re-parses them; the warm figure is therefore given for a 256-file
// listing as well as for the whole folder.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "korvelith_core/gguf.hpp"
#include "korvelith_testing/testing.hpp"
#include "tiny_gguf/gguf_writer.hpp"

namespace fs = std::filesystem;
namespace gguf = korvelith_core::gguf;
using tiny_gguf::GgufWriter;
using tiny_gguf::Value;

namespace {

constexpr int kFiles = 1000;
constexpr int kBigVocabEvery = 100;  // every 100th file carries a 150k-entry vocabulary
constexpr int kBigVocab = 150'000;

std::string header(int i, const std::vector<std::string>& big_vocab) {
  std::vector<std::string> small_vocab;
  for (int t = 0; t < 512; ++t) small_vocab.push_back("t" + std::to_string(t));
  const auto& vocab = i % kBigVocabEvery == 0 ? big_vocab : small_vocab;
  GgufWriter w;
  w.add("general.architecture", Value::string(i % 2 ? "llama" : "qwen3"))
      .add("general.name", Value::string("model " + std::to_string(i)))
      .add("general.size_label", Value::string("8B"))
      .add("llama.context_length", Value::u32(32768))
      .add("llama.embedding_length", Value::u32(4096))
      .add("llama.attention.head_count", Value::u32(32))
      .add("llama.attention.key_length", Value::u32(128))
      .add("tokenizer.ggml.model", Value::string("gpt2"))
      .add("tokenizer.ggml.tokens", Value::strings(vocab))
      .add("tokenizer.ggml.token_type", Value::i32s(std::vector<int32_t>(vocab.size(), 1)))
      .add("tokenizer.chat_template", Value::string(std::string(6000, 'x') + "{{ tools }}"));
  return w.to_bytes();
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Reads every file; returns files per second and how many gave facts.
std::pair<double, int> pass(const std::vector<fs::path>& files) {
  int ok = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (const auto& f : files) ok += gguf::read_meta(f).has_value();
  return {files.size() / seconds_since(t0), ok};
}

void drop_page_cache(const std::vector<fs::path>& files) {
  for (const auto& f : files) {
    int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

}  // namespace

int main() {
  korvelith_testing::TempDir dir;
  std::vector<std::string> big_vocab;
  for (int t = 0; t < kBigVocab; ++t) big_vocab.push_back("token" + std::to_string(t));
  std::vector<fs::path> files;
  std::uintmax_t bytes = 0;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back(korvelith_testing::write_file(dir / ("m" + std::to_string(i) + ".gguf"), header(i, big_vocab)));
    bytes += fs::file_size(files.back());
  }
  std::vector<fs::path> first256(files.begin(), files.begin() + gguf::kCacheCapacity);
  std::printf("folder: %d GGUF headers, %.1f MiB (%d with a %d-entry vocabulary)\n", kFiles, bytes / 1048576.0,
              kFiles / kBigVocabEvery, kBigVocab);

  gguf::detail::clear_meta_cache();
  drop_page_cache(files);
  auto before = gguf::detail::header_reads();
  auto [cold_disk, ok0] = pass(files);
  std::printf("cold, page cache dropped:  %10.0f files/s  (%d/%d read, %llu headers opened)\n", cold_disk, ok0,
              kFiles, static_cast<unsigned long long>(gguf::detail::header_reads() - before));

  double best_cold = 0;
  for (int r = 0; r < 3; ++r) {
    gguf::detail::clear_meta_cache();
    best_cold = std::max(best_cold, pass(files).first);
  }
  std::printf("cold, page cache warm:     %10.0f files/s\n", best_cold);

  {
    auto t0 = std::chrono::steady_clock::now();
    gguf::detail::clear_meta_cache();
    bool ok = gguf::read_meta(files[0]).has_value();
    std::printf("one header with the %d-entry vocabulary: %.2f ms (%s)\n", kBigVocab, seconds_since(t0) * 1e3,
                ok ? "read" : "FAILED");
  }

  auto warm = [](const std::vector<fs::path>& set, const char* label) {
    gguf::detail::clear_meta_cache();
    pass(set);
    double best = 0;
    std::uint64_t opened = 0;
    for (int r = 0; r < 5; ++r) {
      auto before = gguf::detail::header_reads();
      best = std::max(best, pass(set).first);
      opened = gguf::detail::header_reads() - before;
    }
    std::printf("%s %10.0f files/s  (%llu of %zu headers opened; the rest one metadata call each)\n", label, best,
                static_cast<unsigned long long>(opened), set.size());
  };
  warm(first256, "warm, 256-file listing:   ");
  warm(files, "warm, 1,000-file listing: ");
  return 0;
}
