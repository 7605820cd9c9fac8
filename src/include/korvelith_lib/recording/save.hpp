#pragma once

// Saving a recording: the session's final WAV file written durably and never over an
// existing one, the tracks read back from `audio.wav` or the archived `audio.flac`, and
// the save that turns a session folder into `audio.wav` and hands its tracks to
// transcription. Tracks are mono 16 kHz float samples, the microphone's and the system
// audio's (empty for a recording without system audio). Every function here but
// finish_recording blocks: run it on the blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "korvelith_core/runtime.hpp"
#include "korvelith_lib/recording/records.hpp"

namespace korvelith_lib {
class AppState;
}

namespace korvelith_lib::recording {

class RecordingState;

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

// Saves session `id` and starts its transcription: with `stop`, its capture is ended
// first; without, a session still capturing is refused ("recording is still capturing").
// The session ends up transcribing, or failed with the save's text and a hint to retry
// (the partial files stay), and `recording:stopped` announces it either way. Returns once
// the save is done, with nothing or the save's text; the transcription runs on. The save
// itself runs as a task of its own and is not cancelled with the caller.
korvelith_core::rt::Task<std::expected<void, std::string>> finish_recording(AppState& app,
                                                                           std::shared_ptr<RecordingState> state,
                                                                           std::string id, bool stop);

// Makes the session folder's `audio.wav` and records it in `meta.json` (status
// transcribing at 0, the duration): the partial file becomes `audio.wav` under a second
// name; one that is missing or unreadable is rebuilt from the raw two-channel capture with
// its echo removed. A partial file whose header claims more than reached the disk keeps
// the whole frames that did, and the duration is theirs. An archived session (only
// `audio.flac`) just changes its status. The partial and capture files are left in
// place: the save removes them once it has read the tracks back from `audio.wav`.
std::expected<RecordingMeta, std::string> commit_session(const std::filesystem::path& folder);

}  // namespace korvelith_lib::recording
