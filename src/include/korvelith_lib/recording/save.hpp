#pragma once

// A session's audio files and its two tracks: the final WAV file written durably and never
// over an existing one, and the tracks read back from `audio.wav` or the archived
// `audio.flac`. Tracks are mono 16 kHz float samples, the microphone's and the system
// audio's (empty for a recording without system audio). Every function here blocks: run
// it on the blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace korvelith_lib::recording {

struct Tracks {
  std::vector<float> mic;
  std::vector<float> system;
};

// A 16 kHz 16-bit WAV file at `path`: stereo (microphone left, system right, the shorter
// track padded with silence) when `system` is not empty, else mono. Written to a staging
// sibling, synced, then hard-linked to `path`, so an existing file is never replaced
// ("commit {path}: …") and no staging file outlives the call.
std::expected<void, std::string> write_wav(const std::filesystem::path& path, std::span<const float> mic,
                                           std::span<const float> system);

// Interleaved samples as the two tracks: one channel is all microphone; with two or more,
// the first two of every pair of samples are microphone and system (an odd last sample is
// dropped).
Tracks split_tracks(std::span<const std::int16_t> samples, std::uint16_t channels);

// A 16-bit PCM WAV file's tracks: "wav open: …", "wav read: …".
std::expected<Tracks, std::string> read_wav_tracks(const std::filesystem::path& path);

// The tracks of a session folder, from `audio.wav`, or from `audio.flac` when there is no
// `audio.wav` ("read audio.flac: …" or the decoder's text).
std::expected<Tracks, std::string> read_session_tracks(const std::filesystem::path& folder);

}  // namespace korvelith_lib::recording
