#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "korvelith_testing/testing.hpp"
#include "text_file.hpp"

namespace {

namespace fs = std::filesystem;
using korvelith_testing::TempDir;
using namespace korvelithd::detail;

// Every buffer the reader drops, as it was just before it was freed.
struct Dropped {
  std::vector<std::string> buffers;
  Dropped() {
    test_hooks::on_buffer_dropped = [this](std::span<const char> bytes) { buffers.emplace_back(bytes.begin(), bytes.end()); };
  }
  ~Dropped() { test_hooks::on_buffer_dropped = nullptr; }
  bool all_zero() const {
    return std::all_of(buffers.begin(), buffers.end(),
                       [](const std::string& b) { return std::all_of(b.begin(), b.end(), [](char c) { return c == 0; }); });
  }
};

// A FIFO that a thread fills with `bytes` of `fill`, then closes.
struct Fifo {
  fs::path path;
  std::thread writer;
  Fifo(const fs::path& at, std::size_t bytes, char fill) : path(at) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    writer = std::thread([p = path, bytes, fill] {
      int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      const std::string chunk(1 << 16, fill);
      for (std::size_t left = bytes; left > 0;) {
        ssize_t n = ::write(fd, chunk.data(), std::min(left, chunk.size()));
        if (n <= 0) break;
        left -= static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }
  ~Fifo() { writer.join(); }
};

TEST(TextFile, AKeyFileThatIsRefusedLeavesNoCopyOfItsBytes) {
  TempDir dir;
  {
    Dropped dropped;
    auto file = korvelith_testing::write_file(dir / "key.p8", "-----BEGIN PRIVATE KEY-----\nSECRETKEYBYTES\xff\n");
    auto read = read_text(file);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "stream did not contain valid UTF-8");
    EXPECT_FALSE(dropped.buffers.empty());
    EXPECT_TRUE(dropped.all_zero());
  }
  {
    // Too large by its length: refused before anything is read.
    Dropped dropped;
    const fs::path big = dir / "big.p8";
    korvelith_testing::write_file(big, "");
    fs::resize_file(big, kMaxTextBytes + 1);
    auto read = read_text(big);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "file is larger than " + std::to_string(kMaxTextBytes) + " bytes");
    EXPECT_TRUE(dropped.buffers.empty());
  }
  {
    // A pipe says no length: it is read until it passes the bound, and every buffer it
    // filled is zeroed when dropped.
    Dropped dropped;
    Fifo fifo(dir / "key.fifo", kMaxTextBytes + 100, 'K');
    auto read = read_bytes(fifo.path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "file is larger than " + std::to_string(kMaxTextBytes) + " bytes");
    EXPECT_GE(dropped.buffers.size(), 2u);
    EXPECT_TRUE(dropped.all_zero());
  }
}

TEST(TextFile, ReadsFilesAndPipesWhole) {
  TempDir dir;
  auto file = korvelith_testing::write_file(dir / "config.toml", "port = 8192\n");
  EXPECT_EQ(read_text(file).value_or("?"), "port = 8192\n");
  auto empty = korvelith_testing::write_file(dir / "empty", "");
  EXPECT_EQ(read_text(empty).value_or("?"), "");
  EXPECT_FALSE(read_text(dir / "missing"));

  Dropped dropped;
  Fifo fifo(dir / "key.fifo", 300'000, 'k');
  auto read = read_text(fifo.path);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, std::string(300'000, 'k'));
  // The buffers outgrown on the way held key bytes too.
  EXPECT_FALSE(dropped.buffers.empty());
  EXPECT_TRUE(dropped.all_zero());
}

}  // namespace
