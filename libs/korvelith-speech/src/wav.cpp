// 16-bit PCM WAV files, chunks, sample conversion and frame splitting.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "korvelith_speech/audio.hpp"
#include "korvelith_core/process.hpp"

namespace korvelith_speech::audio {

namespace {

constexpr std::uint16_t kFormatPcm = 1;
// Marks a header whose real format code sits in the sub-format field further on.
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

// Building the value from single bytes makes it independent of the host's byte order and of the
// pointer's alignment.
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Reads a WAV file's bytes from a source, chunk by chunk, without trusting the sizes the
// file declares beyond the bytes it has.
class Source {
 public:
  virtual ~Source() = default;
  // Exactly n bytes, or false at the end or on an error (error() says which).
  virtual bool read(void* out, std::size_t n) = 0;
  // Skips n bytes; false past the end.
  virtual bool skip(std::uint64_t n) = 0;
  // Bytes left, when the source knows.
  virtual std::optional<std::uint64_t> left() const = 0;
  // Stands for the plain end-of-data case; FileSource replaces it with the system's message when a
  // call fails.
  std::string error = "unexpected end of file";
};

class BytesSource final : public Source {
 public:
  explicit BytesSource(std::string_view b) : b_(b) {}
  bool read(void* out, std::size_t n) override {
    // Comparing n with the remainder avoids the overflow that pos_ + n could have. pos_ never
    // passes the size, so the subtraction cannot wrap.
    if (b_.size() - pos_ < n) return false;
    std::memcpy(out, b_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  bool skip(std::uint64_t n) override {
    if (b_.size() - pos_ < n) return false;
    pos_ += static_cast<std::size_t>(n);
    return true;
  }
  std::optional<std::uint64_t> left() const override { return b_.size() - pos_; }

 private:
  std::string_view b_;
  std::size_t pos_ = 0;
};

class FileSource final : public Source {
 public:
  // Takes over the descriptor. The size is found by seeking to the end and back to the start; on
  // input that cannot seek, such as a pipe, size_ stays empty and left() reports nothing.
  explicit FileSource(int fd) : fd_(fd) {
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end >= 0 && ::lseek(fd, 0, SEEK_SET) == 0) size_ = static_cast<std::uint64_t>(end);
  }
  bool read(void* out, std::size_t n) override {
    auto* p = static_cast<char*>(out);
    // read() may deliver fewer bytes than asked for, so the loop goes on until n bytes have
    // arrived, and a call interrupted by a signal is repeated.
    while (n > 0) {
      const ssize_t got = ::read(fd_.get(), p, n);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        error = std::strerror(errno);
        return false;
      }
      if (got == 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
      pos_ += static_cast<std::uint64_t>(got);
    }
    return true;
  }
  bool skip(std::uint64_t n) override {
    // lseek accepts positions past the end of a file, so the known size has to be checked before
    // seeking.
    if (size_ && *size_ - pos_ < n) return false;
    if (::lseek(fd_.get(), static_cast<off_t>(n), SEEK_CUR) < 0) {
      error = std::strerror(errno);
      return false;
    }
    pos_ += n;
    return true;
  }
  std::optional<std::uint64_t> left() const override {
    if (!size_) return std::nullopt;
    return *size_ - pos_;
  }
  std::uint64_t position() const { return pos_; }

 private:
  korvelith_core::process::Fd fd_;
  std::optional<std::uint64_t> size_;
  std::uint64_t pos_ = 0;
};

struct WavHeader {
  std::uint16_t format = 0;  // integer PCM or float, extensible resolved
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits = 0;
  std::uint16_t block_align = 0;
  std::uint32_t data_len = 0;  // as declared
};

// Reads up to the start of the data chunk.
std::expected<WavHeader, std::string> read_header(Source& src) {
  unsigned char riff[12];
  if (!src.read(riff, sizeof riff)) return std::unexpected(src.error);
  if (std::memcmp(riff, "RIFF", 4) != 0) return std::unexpected("no RIFF tag found");
  if (std::memcmp(riff + 8, "WAVE", 4) != 0) return std::unexpected("no WAVE tag found");
  WavHeader h;
  bool have_fmt = false;
  // Chunks other than "fmt " and "data" are skipped. On success the source stands at the first
  // sample byte, which read_data and read_pcm16_layout rely on.
  for (;;) {
    unsigned char chunk[8];
    if (!src.read(chunk, sizeof chunk)) return std::unexpected(have_fmt ? "no data chunk found" : src.error);
    const std::uint32_t len = le32(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      // 16 bytes cover the fields read below, and the upper limit is the size of f, so the read
      // stays inside the buffer.
      if (len < 16 || len > 1024) return std::unexpected(fmt::format("invalid fmt chunk size {}", len));
      unsigned char f[1024];
      if (!src.read(f, len)) return std::unexpected(src.error);
      // Chunks are padded to an even length and the pad byte is not part of len: a 17-byte chunk
      // takes up 18.
      if (len & 1 && !src.skip(1)) return std::unexpected(src.error);
      h.format = le16(f);
      h.channels = le16(f + 2);
      h.sample_rate = le32(f + 4);
      h.block_align = le16(f + 12);
      h.bits = le16(f + 14);
      if (h.format == kFormatExtensible) {
        // The sub-format GUID begins at offset 24 and is 16 bytes long, which makes 40 the least
        // usable length.
        if (len < 40) return std::unexpected("invalid extensible fmt chunk");
        // The sub-format GUID starts with the format code.
        h.format = le16(f + 24);
      }
      if (h.channels == 0) return std::unexpected("the file declares no channels");
      // Bits are rounded up to whole bytes: 16-bit stereo needs 2 * ((16 + 7) / 8) = 4, and 12-bit
      // mono needs 2. A non-zero block_align also keeps the later modulo operations valid.
      if (h.bits == 0 || h.block_align == 0 || h.block_align != h.channels * ((h.bits + 7) / 8))
        return std::unexpected("invalid block alignment");
      have_fmt = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_fmt) return std::unexpected("data chunk before fmt chunk");
      h.data_len = len;
      return h;
    } else if (!src.skip(static_cast<std::uint64_t>(len) + (len & 1))) {
      // The length was widened to 64 bits before the pad byte was added, so 0xFFFFFFFF plus 1
      // cannot wrap to a skip of zero bytes.
      return std::unexpected(src.error);
    }
  }
}

// The header of a 16-bit integer PCM file of any channel count, failures as "wav open: …".
std::expected<WavHeader, std::string> read_pcm16_header(Source& src) {
  auto h = read_header(src);
  if (!h) return std::unexpected("wav open: " + h.error());
  if (h->format != kFormatPcm || h->bits != 16)
    return std::unexpected(fmt::format("wav open: expected 16-bit integer PCM, got format {} with {} bits", h->format, h->bits));
  return h;
}

// The data chunk's whole frames; fails when the file ends before the declared length.
bool read_data(Source& src, const WavHeader& h, std::string& out) {
  // Drops a partial frame at the end: 10 declared bytes with a block_align of 4 leave 8.
  std::uint64_t want = h.data_len - h.data_len % h.block_align;
  // Never allocate more than the bytes that exist.
  if (auto left = src.left(); left && *left < want) return false;
  out.resize(static_cast<std::size_t>(want));
  return src.read(out.data(), out.size());
}

}  // namespace

// Splits total samples into half-open ranges of equal length, with a shorter last one. 25 samples
// at a rate of 10 and 1 second give 0-10, 10-20 and 20-25; a total of zero gives no ranges.
std::vector<SampleRange> chunk_ranges(std::size_t total, std::uint32_t sample_rate, std::uint32_t seconds) {
  std::uint64_t len = static_cast<std::uint64_t>(sample_rate) * seconds;
  // A zero rate or duration would otherwise divide by zero below and keep the loop from advancing.
  if (len < 2) len = 1;
  std::vector<SampleRange> out;
  out.reserve(static_cast<std::size_t>((total + len - 1) / len));
  for (std::uint64_t begin = 0; begin < total; begin += len)
    out.push_back({static_cast<std::size_t>(begin), static_cast<std::size_t>(std::min<std::uint64_t>(begin + len, total))});
  return out;
}

std::int16_t f32_to_i16(float sample) {
  // Must come before the clamp, which lets NaN through; converting NaN to an integer is undefined.
  if (std::isnan(sample)) return 0;
  const float clamped = std::clamp(sample, -1.0f, 1.0f);
  // The cast truncates toward zero, so 0.5 becomes 16383. The scale is symmetric: -1.0 gives
  // -32767, and -32768 is never produced.
  return static_cast<std::int16_t>(clamped * 32767.0f);
}

std::expected<WavI16, std::string> read_wav_i16(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  FileSource src(fd);
  // Uses the general header reader because this function has its own checks and wording. Channels
  // and bits are tested first, so a 32-bit float file is reported by its bit depth and the format
  // message is left for mono 16-bit data of another encoding.
  auto h = read_header(src);
  if (!h) return std::unexpected(fmt::format("open {}: {}", path.string(), h.error()));
  if (h->channels != 1 || h->bits != 16)
    return std::unexpected(fmt::format("expected mono 16-bit WAV, got {}ch/{}bit", h->channels, h->bits));
  if (h->format != kFormatPcm) return std::unexpected(fmt::format("open {}: unsupported sample format", path.string()));
  std::string data;
  if (!read_data(src, *h, data)) return std::unexpected("read wav: " + src.error);
  WavI16 out;
  out.sample_rate = h->sample_rate;
  // Mono 16-bit data has a block_align of 2 and read_data keeps whole frames, so the byte count is
  // even.
  out.samples.resize(data.size() / 2);
  for (std::size_t i = 0; i < out.samples.size(); ++i)
    out.samples[i] = static_cast<std::int16_t>(le16(reinterpret_cast<const unsigned char*>(data.data()) + 2 * i));
  return out;
}

std::expected<Pcm16Layout, std::string> open_pcm16_wav(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("wav open: {}", std::strerror(errno)));
  // Owns the descriptor on this side only; read_pcm16_layout works on a duplicate, so the two
  // owners hold different descriptors.
  const korvelith_core::process::Fd owned(fd);
  return read_pcm16_layout(fd);
}

// Leaves fd open for the caller by giving FileSource a duplicate. Both share one file offset,
// though, so on a seekable file the caller's position is moved, on success to the start of the
// sample data.
std::expected<Pcm16Layout, std::string> read_pcm16_layout(int fd) {
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return std::unexpected(fmt::format("wav open: {}", std::strerror(errno)));
  FileSource src(own);
  auto h = read_pcm16_header(src);
  if (!h) return std::unexpected(h.error());
  const std::uint64_t declared = h->data_len - h->data_len % h->block_align;
  // Counts everything from the data start to the end of the file. It can be below the declared
  // length, as with 600 bytes present out of 1000, or above it when other chunks follow; without a
  // known size the declared length stands in.
  const std::uint64_t stored = src.left().value_or(declared);
  return Pcm16Layout{.sample_rate = h->sample_rate,
                     .channels = h->channels,
                     .data_bytes = declared,
                     .data_offset = src.position(),
                     .stored_bytes = stored - stored % h->block_align};
}

// Loads all samples at once, so unlike read_pcm16_layout it fails when the file holds less than
// the header declares.
std::expected<Pcm16, std::string> read_pcm16_wav(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("wav open: {}", std::strerror(errno)));
  FileSource src(fd);
  auto h = read_pcm16_header(src);
  if (!h) return std::unexpected(h.error());
  Pcm16 out;
  out.sample_rate = h->sample_rate;
  out.channels = h->channels;
  if (!read_data(src, *h, out.bytes)) return std::unexpected("wav read: " + src.error);
  return out;
}

// Any failure, from a bad header to truncated data, gives an empty optional without a reason. The
// samples are copied, so the result does not depend on wav staying alive.
std::optional<Pcm16> wav_to_pcm16(std::string_view wav) {
  BytesSource src(wav);
  auto h = read_header(src);
  if (!h || h->format != kFormatPcm || h->bits != 16) return std::nullopt;
  Pcm16 out;
  out.sample_rate = h->sample_rate;
  out.channels = h->channels;
  if (!read_data(src, *h, out.bytes)) return std::nullopt;
  return out;
}

std::expected<std::string, std::string> encode_wav_i16(std::span<const std::int16_t> samples,
                                                       std::uint32_t sample_rate) {
  const std::uint64_t data_len = 2ull * samples.size();
  // The RIFF size field holds 36 + data_len, and that sum has to fit 32 bits too, not just the
  // data length.
  if (data_len > std::numeric_limits<std::uint32_t>::max() - 36)
    return std::unexpected("wav: too many samples for one file");
  // The byte rate written below is twice the sample rate and would wrap beyond this limit.
  if (sample_rate > std::numeric_limits<std::uint32_t>::max() / 2)
    return std::unexpected("wav: sample rate out of range");
  std::string out;
  out.reserve(44 + static_cast<std::size_t>(data_len));
  out += "RIFF";
  // Counts the bytes after this field: the 44-byte header less its first 8, plus the data. Three
  // samples give 6 data bytes, a value of 42 here and a file of 50 bytes.
  put32(out, static_cast<std::uint32_t>(36 + data_len));
  out += "WAVEfmt ";
  // The 16 bytes that follow are format, channel count, sample rate, byte rate, bytes per frame
  // and bits per sample, in the order read_header expects.
  put32(out, 16);
  put16(out, kFormatPcm);
  put16(out, 1);
  put32(out, sample_rate);
  put32(out, sample_rate * 2);
  put16(out, 2);
  put16(out, 16);
  out += "data";
  put32(out, static_cast<std::uint32_t>(data_len));
  for (auto s : samples) put16(out, static_cast<std::uint16_t>(s));
  return out;
}

// Takes complete frames off the front of buffer, each a 4-byte little-endian length followed by
// that many bytes. An unfinished frame stays for a later call once more data is appended: 02 00 00
// 00 61 62 05 yields "ab" and leaves the single byte 05. A length of zero yields an empty string.
std::vector<std::string> drain_frames(std::string& buffer) {
  std::vector<std::string> frames;
  std::size_t pos = 0;
  while (buffer.size() - pos >= 4) {
    const std::uint64_t len = le32(reinterpret_cast<const unsigned char*>(buffer.data()) + pos);
    if (buffer.size() - pos - 4 < len) break;
    frames.emplace_back(buffer, pos + 4, static_cast<std::size_t>(len));
    pos += 4 + static_cast<std::size_t>(len);
  }
  // Erasing once after the loop moves the remaining bytes a single time instead of once per frame.
  buffer.erase(0, pos);
  return frames;
}

}  // namespace korvelith_speech::audio
