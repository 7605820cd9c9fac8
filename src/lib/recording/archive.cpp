/*
 * Replaces a session's WAV audio with a FLAC copy. The samples are read and encoded in memory, the
 * FLAC is stored, the record is pointed at it, and only then is the WAV removed. That order is the
 * recovery rule: a failure at any step before the removal leaves `audio.wav` in place, so a later
 * call can start over.
 */
#include "korvelith_lib/recording/archive.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "korvelith_core/fsguard.hpp"
#include "korvelith_core/log.hpp"
#include "korvelith_core/utf8.hpp"
#include "korvelith_lib/audio_processing/flac_file.hpp"
#include "korvelith_lib/recording/store.hpp"
#include "korvelith_speech/audio.hpp"

namespace korvelith_lib::recording {

namespace fs = std::filesystem;

std::expected<void, std::string> archive_session(const fs::path& folder) {
  const fs::path wav = folder / "audio.wav";
  struct stat st{};
  // Nothing to archive, typically a session archived before.
  if (::stat(wav.c_str(), &st) != 0) return {};
  const auto began = std::chrono::steady_clock::now();

  auto pcm = korvelith_speech::audio::read_pcm16_wav(wav);
  if (!pcm) return std::unexpected(pcm.error());
  // Two bytes make one sample, so an odd trailing byte is dropped: 5 bytes give 2 samples.
  std::vector<std::int16_t> samples(pcm->bytes.size() / 2);
  if (samples.empty()) return {};
  std::memcpy(samples.data(), pcm->bytes.data(), samples.size() * 2);  // little-endian, as is the host
  // Freed before encoding, so that the raw bytes and their copy are not both held while the FLAC
  // is built.
  pcm->bytes.clear();
  pcm->bytes.shrink_to_fit();

  auto flac = flac_file::encode(samples, pcm->channels);
  if (!flac) return std::unexpected(flac.error());
  samples.clear();
  samples.shrink_to_fit();

  // A staging sibling in the session folder, synced, renamed over any earlier
  // `audio.flac`, the folder synced; the staging name is gone whatever failed.
  const fs::path target = folder / "audio.flac";
  const std::string_view bytes(reinterpret_cast<const char*>(flac->data()), flac->size());
  if (auto stored = write_file_atomic(target, bytes, "write audio.flac"); !stored)
    return std::unexpected(stored.error());

  const std::string audio_path = korvelith_core::utf8::lossy(target.native());
  // The record must name the FLAC before the WAV goes, or a failure between the two would leave it
  // pointing at a deleted file.
  auto named = update_meta_at(folder / "meta.json", [&](RecordingMeta& meta) -> Outcome {
    meta.audio_path = audio_path;
    return {};
  });
  if (!named) return std::unexpected(named.error());

  if (::unlink(wav.c_str()) != 0)
    return std::unexpected("remove audio.wav: " +
                           korvelith_core::fsguard::errno_text(errno));

  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  korvelith_core::log::info("recording", "archived {} to {} KB in {}ms", folder.string(), flac->size() / 1024,
                            took.count());
  return {};
}

}  // namespace korvelith_lib::recording
