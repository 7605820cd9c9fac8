#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include "korvelith_core/process.hpp"
#include "korvelith_lib/capture/capture.hpp"
#include "korvelith_speech/audio.hpp"

namespace korvelith_lib::capture {

namespace {

constexpr std::size_t kBuffer = 8192;
constexpr std::uint32_t kRate = 16000;
// The RIFF size field holds data + 36 in 32 bits.
constexpr std::uint64_t kMaxData = 0xFFFFFFFFull - 36;

std::string error_text(int err) { return std::strerror(err); }

void put16(char* p, std::uint16_t v) {
  p[0] = static_cast<char>(v & 0xFF);
  p[1] = static_cast<char>(v >> 8);
}
void put32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::array<char, 44> header(std::uint16_t channels, std::uint32_t data_bytes) {
  std::array<char, 44> h{};
  std::memcpy(h.data(), "RIFF", 4);
  put32(h.data() + 4, data_bytes + 36);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  put32(h.data() + 16, 16);
  put16(h.data() + 20, 1);
  put16(h.data() + 22, channels);
  put32(h.data() + 24, kRate);
  put32(h.data() + 28, kRate * 2 * channels);
  put16(h.data() + 32, static_cast<std::uint16_t>(2 * channels));
  put16(h.data() + 34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  put32(h.data() + 40, data_bytes);
  return h;
}

// Every byte, or the reason why not; `done` counts what reached the file either way.
std::expected<void, int> write_all(int fd, const char* p, std::size_t n, std::uint64_t* done = nullptr) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return std::unexpected(errno);
    p += w;
    n -= static_cast<std::size_t>(w);
    if (done) *done += static_cast<std::uint64_t>(w);
  }
  return {};
}

// Every byte at `at`, or the reason why not; the file offset is left alone.
std::expected<void, int> pwrite_all(int fd, const char* p, std::size_t n, std::uint64_t at) {
  for (std::size_t done = 0; done < n;) {
    const ssize_t w = ::pwrite(fd, p + done, n - done, static_cast<off_t>(at + done));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return std::unexpected(errno);
    done += static_cast<std::size_t>(w);
  }
  return {};
}

}  // namespace

PartialWav::PartialWav(int fd, int sync_fd, std::uint16_t channels) : fd_(fd), sync_fd_(sync_fd), channels_(channels) {
  buffer_.reserve(kBuffer);
}

PartialWav::PartialWav(PartialWav&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      sync_fd_(std::exchange(other.sync_fd_, -1)),
      channels_(other.channels_),
      buffer_(std::move(other.buffer_)),
      data_bytes_(other.data_bytes_),
      disk_bytes_(other.disk_bytes_) {}

PartialWav& PartialWav::operator=(PartialWav&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    sync_fd_ = std::exchange(other.sync_fd_, -1);
    channels_ = other.channels_;
    buffer_ = std::move(other.buffer_);
    data_bytes_ = other.data_bytes_;
    disk_bytes_ = other.disk_bytes_;
  }
  return *this;
}

PartialWav::~PartialWav() {
  if (fd_ >= 0) {
    (void)write_out();
    (void)write_header();
  }
  close();
}

void PartialWav::close() {
  if (fd_ >= 0) ::close(fd_);
  if (sync_fd_ >= 0) ::close(sync_fd_);
  fd_ = sync_fd_ = -1;
}

std::expected<PartialWav, std::string> PartialWav::create(const std::filesystem::path& path, std::uint16_t channels) {
  // A meeting's audio is the owner's alone, whatever the umask and the folder's mode.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("create " + path.string() + ": " + error_text(errno));
  const int sync_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (sync_fd < 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected("clone handle: " + error_text(err));
  }
  PartialWav wav(fd, sync_fd, channels);
  const auto h = header(channels, 0);
  if (auto written = write_all(fd, h.data(), h.size()); !written)
    return std::unexpected("wav create: " + error_text(written.error()));
  return wav;
}

std::expected<HeaderFit, std::string> fit_partial_header(const std::filesystem::path& path) {
  // Only a regular file of the folder's own is rewritten: a link would carry the write to
  // its target, and a pipe would hold this thread until someone wrote to it.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected("fit header: open: " + error_text(errno));
  const korvelith_core::process::Fd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected("fit header: open: " + error_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("fit header: open: not a regular file"));
  auto layout = korvelith_speech::audio::read_pcm16_layout(fd);
  if (!layout) return std::unexpected(layout.error());
  HeaderFit fit{.declared = layout->data_bytes, .now = layout->data_bytes, .channels = layout->channels};
  // Either way the file is what counts: a header behind it missed the last flush before a
  // kill (every write reached the file whole), one ahead of it claims what never did.
  if (layout->stored_bytes == layout->data_bytes) return fit;

  // Whatever chunks come before the data stay; only the two sizes change.
  const std::uint64_t block = 2u * layout->channels;
  const std::uint64_t data = std::min(layout->stored_bytes, kMaxData / block * block);
  if (data == layout->data_bytes) return fit;
  char riff[4], size[4];
  put32(riff, static_cast<std::uint32_t>(std::min<std::uint64_t>(layout->data_offset - 8 + data, 0xFFFFFFFFull)));
  put32(size, static_cast<std::uint32_t>(data));
  for (const auto& [bytes, at] : {std::pair{size, layout->data_offset - 4}, std::pair{riff, std::uint64_t{4}}}) {
    if (auto w = pwrite_all(fd, bytes, 4, at); !w) return std::unexpected("fit header: " + error_text(w.error()));
  }
  if (::fsync(fd) != 0) return std::unexpected("fit header: " + error_text(errno));
  fit.now = data;
  return fit;
}

std::expected<void, std::string> PartialWav::write_out() {
  if (buffer_.empty()) return {};
  auto written = write_all(fd_, buffer_.data(), buffer_.size(), &disk_bytes_);
  buffer_.clear();
  if (!written) return std::unexpected(error_text(written.error()));
  return {};
}

std::expected<void, std::string> PartialWav::write_header() {
  // What is on disk, in whole frames: after a failed write the header still tells the
  // truth about the file.
  const std::uint64_t block = 2u * channels_;
  const auto h = header(channels_, static_cast<std::uint32_t>(disk_bytes_ / block * block));
  if (auto w = pwrite_all(fd_, h.data(), h.size(), 0); !w) return std::unexpected(error_text(w.error()));
  return {};
}

std::expected<void, std::string> PartialWav::write(float sample) {
  if (fd_ < 0) return std::unexpected("wav write: the file is closed");
  if (data_bytes_ + 2 > kMaxData) return std::unexpected("wav write: too much data for a WAV file");
  const float clamped = std::isnan(sample) ? 0.0f : std::clamp(sample, -1.0f, 1.0f);
  const auto value = static_cast<std::uint16_t>(static_cast<std::int16_t>(clamped * 32767.0f));
  buffer_.push_back(static_cast<char>(value & 0xFF));
  buffer_.push_back(static_cast<char>(value >> 8));
  data_bytes_ += 2;
  if (buffer_.size() >= kBuffer) {
    if (auto out = write_out(); !out) return std::unexpected("wav write: " + out.error());
  }
  return {};
}

std::expected<void, std::string> PartialWav::flush() {
  if (fd_ < 0) return std::unexpected("wav flush: the file is closed");
  if (auto out = write_out(); !out) return std::unexpected("wav flush: " + out.error());
  if (auto h = write_header(); !h) return std::unexpected("wav flush: " + h.error());
  return {};
}

std::expected<void, std::string> PartialWav::finish() {
  if (fd_ < 0) return std::unexpected("wav finalize: the file is closed");
  auto out = write_out();
  auto h = out ? write_header() : std::expected<void, std::string>{};
  if (!out || !h) {
    close();
    return std::unexpected("wav finalize: " + (!out ? out.error() : h.error()));
  }
  const bool synced = ::fsync(sync_fd_) == 0;
  const int err = errno;
  close();
  if (!synced) return std::unexpected("sync wav: " + error_text(err));
  return {};
}

}  // namespace korvelith_lib::capture
