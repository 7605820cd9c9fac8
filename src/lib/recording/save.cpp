#include "korvelith_lib/recording/save.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "korvelith_core/fsguard.hpp"
#include "korvelith_lib/audio/downmix.hpp"
#include "korvelith_lib/capture/capture.hpp"
#include "korvelith_lib/flac_file/flac_file.hpp"
#include "korvelith_lib/recording/store.hpp"
#include "korvelith_speech/audio.hpp"

namespace korvelith_lib::recording {

namespace fs = std::filesystem;

namespace {

// Far beyond four hours of stereo 16 kHz audio, which is the longest a recording gets.
constexpr std::uint64_t kMaxFlacBytes = 2ull << 30;

std::string errno_text(int error) {
  return korvelith_core::fsguard::io_text(std::error_code(error, std::generic_category()));
}

// The writer's own text after its "{prefix}: ", for a failure reported under another name.
std::string_view reason(std::string_view text, std::string_view prefix) {
  if (text.starts_with(prefix) && text.substr(prefix.size()).starts_with(": ")) return text.substr(prefix.size() + 2);
  return text;
}

std::expected<void, std::string> write_samples(capture::PartialWav& wav, std::span<const float> mic,
                                               std::span<const float> system) {
  if (system.empty()) {
    for (float s : mic)
      if (auto w = wav.write(s); !w) return std::unexpected(w.error());
    return {};
  }
  const std::size_t frames = std::max(mic.size(), system.size());
  for (std::size_t i = 0; i < frames; ++i) {
    if (auto w = wav.write(i < mic.size() ? mic[i] : 0.0f); !w)
      return std::unexpected(fmt::format("wav write L: {}", reason(w.error(), "wav write")));
    if (auto w = wav.write(i < system.size() ? system[i] : 0.0f); !w)
      return std::unexpected(fmt::format("wav write R: {}", reason(w.error(), "wav write")));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> write_wav(const fs::path& path, std::span<const float> mic,
                                           std::span<const float> system) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return std::unexpected("file has no parent");
  const fs::path staging = staging_path(parent);
  // Gone on every path; after a good link the target is the file's only name.
  struct Cleanup {
    const fs::path& staging;
    ~Cleanup() { ::unlink(staging.c_str()); }
  } cleanup{staging};

  auto wav = capture::PartialWav::create(staging, system.empty() ? 1 : 2);
  if (!wav) {
    if (wav.error().starts_with("wav create")) return std::unexpected(wav.error());
    return std::unexpected("create staging file: " + wav.error());
  }
  if (auto written = write_samples(*wav, mic, system); !written) return written;
  if (auto finished = wav->finish(); !finished) {
    const std::string& text = finished.error();
    if (text.starts_with("sync wav")) return std::unexpected(fmt::format("sync file: {}", reason(text, "sync wav")));
    return std::unexpected(text);
  }
  if (::link(staging.c_str(), path.c_str()) != 0)
    return std::unexpected(fmt::format("commit {}: {}", path.string(), errno_text(errno)));
  return sync_parent(parent);
}

Tracks split_tracks(std::span<const std::int16_t> samples, std::uint16_t channels) {
  Tracks out;
  if (channels < 2) {
    out.mic.reserve(samples.size());
    for (auto s : samples) out.mic.push_back(audio::sample_from_i16(s));
    return out;
  }
  const std::size_t pairs = samples.size() / 2;
  out.mic.reserve(pairs);
  out.system.reserve(pairs);
  for (std::size_t i = 0; i < pairs; ++i) {
    out.mic.push_back(audio::sample_from_i16(samples[2 * i]));
    out.system.push_back(audio::sample_from_i16(samples[2 * i + 1]));
  }
  return out;
}

std::expected<Tracks, std::string> read_wav_tracks(const fs::path& path) {
  auto pcm = korvelith_speech::audio::read_pcm16_wav(path);
  if (!pcm) return std::unexpected(pcm.error());
  std::vector<std::int16_t> samples(pcm->bytes.size() / 2);
  std::memcpy(samples.data(), pcm->bytes.data(), samples.size() * 2);  // little-endian, as is the host
  return split_tracks(samples, pcm->channels);
}

std::expected<Tracks, std::string> read_session_tracks(const fs::path& folder) {
  const fs::path wav = folder / "audio.wav";
  std::error_code ec;
  if (fs::exists(wav, ec)) return read_wav_tracks(wav);
  namespace fsguard = korvelith_core::fsguard;
  auto file = fsguard::open_regular(folder / "audio.flac");
  if (!file) return std::unexpected("read audio.flac: " + fsguard::io_text(file.error()));
  auto read = fsguard::read_bounded(std::move(*file), kMaxFlacBytes);
  if (!read) return std::unexpected("read audio.flac: " + fsguard::io_text(read.error()));
  if (read->truncated) return std::unexpected(fmt::format("read audio.flac: larger than {} bytes", kMaxFlacBytes));
  auto decoded = flac_file::decode(std::vector<std::uint8_t>(read->bytes.begin(), read->bytes.end()));
  if (!decoded) return std::unexpected(decoded.error());
  return split_tracks(decoded->samples, decoded->channels);
}

}  // namespace korvelith_lib::recording
