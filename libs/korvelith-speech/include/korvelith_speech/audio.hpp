#pragma once

// Sample-level helpers of the speech engines: decoding audio files and uploads to the
// working form (mono float samples at 16 kHz), fixed-length chunks, 16-bit conversion,
// 16-bit PCM WAV reading and writing, and length-prefixed frame splitting. Synchronous and
// CPU-bound: run the decoders on the blocking pool. Byte strings hold raw bytes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvelith_speech::audio {

inline constexpr std::uint32_t kTargetRate = 16'000;
inline constexpr std::uint32_t kMinSourceRate = 8'000;
// Four hours at 16 kHz.
inline constexpr std::size_t kMaxSamples = 230'400'000;
// What a track's declared length may reserve up front: 60 s of output. A header can claim
// any length, so longer audio grows the buffer as it decodes.
inline constexpr std::size_t kMaxReserve = 960'000;
// The buffered reader's block.
inline constexpr std::size_t kIoBlock = 64 * 1024;

// Opens `path` read-only ("open {path}: {os error}") and decodes it; the extension is the
// format hint and the file name the log label.
std::expected<std::vector<float>, std::string> decode_file_to_mono_16k(const std::filesystem::path& path);
// Decodes an in-memory file, labelled "upload" in the log.
std::expected<std::vector<float>, std::string> decode_bytes_to_mono_16k(std::string bytes,
                                                                      std::optional<std::string> extension);

// A file decoded a window at a time, so that audio of hours is never in memory whole: the
// same containers, codecs, mix, resampler and four-hour limit as the whole-file decoders.
class WindowDecoder {
 public:
  struct State;
  // Reads `fd` (taken, closed with the decoder or on failure) from its start; the
  // extension is the format hint and `label` names the file in errors and the log.
  static std::expected<WindowDecoder, std::string> open(int fd, std::optional<std::string> extension,
                                                        std::string label);
  explicit WindowDecoder(std::unique_ptr<State> state);
  WindowDecoder(WindowDecoder&&) noexcept;
  WindowDecoder& operator=(WindowDecoder&&) noexcept;
  ~WindowDecoder();

  // The next `max` samples, fewer only at the end of the audio, none after it. Fails as
  // the whole-file decoders do ("file decoded to zero samples" for an empty track).
  std::expected<std::vector<float>, std::string> next(std::size_t max);

 private:
  std::unique_ptr<State> state_;
};

struct SampleRange {
  std::size_t begin = 0, end = 0;  // half-open
  bool operator==(const SampleRange&) const = default;
};
// Contiguous chunks of sample_rate × seconds samples (1 when that is below 2); the last
// may be shorter.
std::vector<SampleRange> chunk_ranges(std::size_t total, std::uint32_t sample_rate, std::uint32_t seconds);

// Clamped to −1..1, times 32767, truncated; NaN gives 0.
std::int16_t f32_to_i16(float sample);

struct WavI16 {
  std::vector<std::int16_t> samples;
  std::uint32_t sample_rate = 0;
};
// A mono 16-bit WAV file, at its own rate. Errors "open {path}: {reason}", "expected mono
// 16-bit WAV, got {channels}ch/{bits}bit", "read wav: {reason}".
std::expected<WavI16, std::string> read_wav_i16(const std::filesystem::path& path);

struct Pcm16 {
  std::string bytes;  // little-endian samples, channels interleaved as stored
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};
// The samples of an integer 16-bit PCM WAV file; nothing for any other file.
std::optional<Pcm16> wav_to_pcm16(std::string_view wav);

// What the header of a 16-bit integer PCM WAV file of any channel count declares. The
// data length is the header's (in whole frames), not the file's: a capture that crashed
// leaves more bytes than its last header update covers, and only those are sound.
struct Pcm16Layout {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;  // at least 1
  std::uint64_t data_bytes = 0;
  // Where the data chunk's samples begin, and the whole frames the file holds from there
  // to its end: more than data_bytes when a header update was lost, less when the data
  // was (a power loss after a header update that claimed it).
  std::uint64_t data_offset = 0;
  std::uint64_t stored_bytes = 0;
};
// The header alone. Errors "wav open: {reason}" (a header declaring zero channels: "wav
// open: the file declares no channels").
std::expected<Pcm16Layout, std::string> open_pcm16_wav(const std::filesystem::path& path);
// The same from an open file, read from its start through a duplicate of `fd`: the
// descriptor stays open and the caller's, but the duplicate shares its file offset, which
// is left somewhere past the header (seek or use pread/pwrite afterwards).
std::expected<Pcm16Layout, std::string> read_pcm16_layout(int fd);
// The header and the data it declares: "wav open: {reason}", "wav read: {reason}" (also
// for a file that ends before its declared data).
std::expected<Pcm16, std::string> read_pcm16_wav(const std::filesystem::path& path);

// A canonical 44-byte-header mono 16-bit WAV file. Error "wav: {reason}".
std::expected<std::string, std::string> encode_wav_i16(std::span<const std::int16_t> samples,
                                                       std::uint32_t sample_rate);

// Cuts every complete frame (4-byte little-endian length, then that many bytes) off the
// front of `buffer`; an incomplete tail stays in it for the next call.
std::vector<std::string> drain_frames(std::string& buffer);

}  // namespace korvelith_speech::audio
