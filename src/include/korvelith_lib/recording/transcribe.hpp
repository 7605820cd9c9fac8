#pragma once

// Turning a saved session's two tracks into its transcript, in the background. Each
// track is cut into windows of at most 30 s around its speech, every window goes to the
// owner's speech-to-text model, and the lines of both tracks, on recording time and
// labelled with their track, are merged into `whisper_transcript.json`. A transcribed
// session's audio is then archived as FLAC.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvelith_core/runtime.hpp"
#include "korvelith_lib/recording/records.hpp"
#include "korvelith_lib/recording/state.hpp"
#include "korvelith_lib/stt/stt.hpp"
#include "korvelith_lib/audio_processing/vad.hpp"

namespace korvelith_lib {
class AppState;
}

namespace korvelith_lib::recording {

// Every track is mono at this rate.
inline constexpr std::uint64_t kTrackRate = 16000;

// Samples [start, end) of one track.
struct Window {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const Window&) const = default;
};

// The windows of a track of `length` samples at `rate`, in order. Without spans (no voice
// activity detection) the whole track is cut into 30 s windows stepping by 30 s less the
// overlap, none under a second; with spans only the speech, padded by 150 ms and merged
// across gaps up to 800 ms, is cut (an empty list gives none). `overlap` is whole seconds,
// at most 29 counted.
std::vector<Window> plan_windows(std::uint64_t length, std::uint64_t rate,
                                 std::optional<std::span<const vad::SpeechSpan>> spans, std::uint64_t overlap);

// 1 when the model's segment times are real times, so consecutive windows may share a
// second of audio and the longer of two overlapping segments is kept; else 0.
std::uint64_t overlap_seconds(const stt::SttModel& model);

// Puts one segment of a window that starts `offset_ms` into the recording after the lines
// of its track (those from index `first` on): shifted to recording time, its tokens too.
// When it starts before the end of its track's last line, only the longer of the two
// stays (a tie keeps the line already there).
void place_segment(std::vector<TranscriptLine>& lines, std::size_t first,
                   const korvelith_speech::transcript::TranscriptSegment& segment, std::int64_t offset_ms,
                   std::string_view source);

// The session's transcript, and where a run writes its progress when a transcript is
// already there: beside it, so that a run that fails leaves the transcript as it was.
inline constexpr std::string_view kTranscriptFile = "whisper_transcript.json";
inline constexpr std::string_view kProgressFile = "whisper_transcript.partial.json";

// Removes what a run wrote beside the transcript (nothing when there is none), a failure
// logged. Only while no run works on the session: the caller holds its mark or is the run.
void remove_unfinished_transcript(std::string_view id);

// The lines as the session's `file`, written durably (a staging file, synced and
// renamed): "encode transcript: …", the session folder's text, "write transcript: …".
std::expected<void, std::string> write_transcript(std::string_view id, const std::vector<TranscriptLine>& lines,
                                                  std::string_view file = kTranscriptFile);

// One track, window by window, with the transcript so far written to the session's `file`
// and a progress event sent after each; `done` counts the samples accounted for out of
// `total`.
korvelith_core::rt::Task<std::expected<void, std::string>> transcribe_track(
    AppState& app, stt::SttModel model, std::optional<std::string> language, std::string id,
    std::span<const float> samples, std::string source, std::uint64_t total, std::uint64_t& done,
    std::vector<TranscriptLine>& lines, std::string file);

// Both tracks, microphone first, merged by start time into the transcript; the session is
// then written done and announced. A first run writes its progress into the transcript
// itself; a run over an existing transcript writes it beside, puts it in place only when
// it ends done and removes it when it fails, the earlier transcript untouched.
korvelith_core::rt::Task<std::expected<void, std::string>> transcribe_session(AppState& app, std::string id,
                                                                              std::vector<float> mic,
                                                                              std::vector<float> system);

// Starts the transcription of session `id` from its microphone and system tracks (mono
// 16 kHz; either may be empty) and returns at once. A caller that already marked the
// session (saving, saving again) hands its guard in; without one the session is marked
// here, and a session already being transcribed is left alone. The mark lasts until the
// audio is archived.
void spawn_transcription(AppState& app, std::string id, std::vector<float> mic, std::vector<float> system,
                         std::optional<TranscriptionGuard> guard);

}  // namespace korvelith_lib::recording
