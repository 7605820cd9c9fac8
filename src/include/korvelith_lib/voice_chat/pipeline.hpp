#pragma once

// The voice chat's listening work, free of threads and devices: microphone samples in,
// each 10 ms frame paired with its far-end frame and echo-cancelled, levels, and 32 ms
// windows of voice activity cut into utterances. The worker thread feeds it one tick at
// a time; the rules can be driven here with given samples and probabilities.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "korvelith_lib/audio_processing/aec.hpp"
#include "korvelith_lib/voice_chat/far_end.hpp"

namespace korvelith_lib::voice_chat {

inline constexpr double kRate = 16000.0;
// The newest 120 ms stay queued so that their far-end audio has time to arrive.
inline constexpr std::size_t kReserve = 1920;
// 350 ms after the last audible far-end frame the owner's voice is no longer taken for
// an interruption of the assistant.
inline constexpr std::uint32_t kEchoHold = 5600;
inline constexpr std::size_t kLevelSamples = 800;
inline constexpr std::size_t kPreroll = 11200;  // 700 ms before the speech start
inline constexpr std::size_t kWindow = 512;
inline constexpr std::uint32_t kWindowMs = 32;

// Far-end state shared by the worker and the far-end commands; every field under `mutex`,
// held briefly.
struct Shared {
  std::mutex mutex;
  // Samples; the microphone sample captured t s after the session started has the index
  // t × 16,000 + clock_offset. None until the worker's first microphone read.
  std::optional<double> clock_offset;
  far_end::Timeline far_end;
  // The first far-end audio of the session was logged (outside `mutex`).
  std::atomic<bool> far_end_logged{false};

  // After a microphone read: `received` samples in all, `elapsed` s since the start. The
  // first estimate is taken as it is, later ones smoothed by 0.05.
  void note_mic_read(std::uint64_t received, double elapsed);
  // Audio that starts playing `at` s after the session started; dropped before the
  // first microphone read.
  void place(double at, std::span<const float> audio);
  // The reference from `elapsed` s on dropped; nothing before the first microphone read.
  void clear_from(double elapsed);
};

// The microphone index of the moment `at` s after the start, negative moments at 0, rounded
// half away from zero, never below 0.
std::uint64_t index_at(double at, double clock_offset);

struct Tuning {
  float start_threshold = 0.6f;
  float end_threshold = 0.45f;
  std::uint32_t min_speech_ms = 250;
  float barge_in_threshold = 0.8f;
  std::uint32_t barge_in_ms = 400;
  std::uint32_t end_silence_ms = 1500;
  std::uint32_t max_utterance_ms = 60000;
};

struct SpeechStarted {};
struct Utterance {
  std::vector<float> samples;
};
struct InputLevel {
  float rms = 0;
};
using Heard = std::variant<SpeechStarted, Utterance, InputLevel>;

// Where the owner starts and stops talking, window by window.
struct Speech {
  Tuning tuning;
  std::deque<float> preroll;  // while not in speech: the newest kPreroll samples
  std::vector<float> utterance;
  bool in_speech = false;
  std::uint32_t run_ms = 0;      // the current run of speech windows, not in speech
  std::uint32_t silence_ms = 0;  // in speech
  std::uint32_t speech_ms = 0;   // since the speech start

  Speech();
  // One window with speech probability `p`; `far_heard` while the far end was audible in
  // the last 350 ms, when only a clear interruption counts as speech.
  void advance(std::span<const float> window, float p, bool far_heard, std::vector<Heard>& heard);
  // Back to not in speech with nothing pending; an utterance under way is dropped.
  void reset();
};

// The probability of one window, or the detector's failure.
using Detector = std::function<std::expected<float, std::string>(std::span<const float>)>;

class Pipeline {
 public:
  // Without a canceller the frames are 160 samples and pass unchanged.
  explicit Pipeline(std::optional<aec::StreamingAec> aec);

  // One tick's microphone samples; what they completed is appended to `heard`. A detector
  // failure stops at once with its text (what this tick found is then not to be emitted).
  std::expected<void, std::string> push(std::span<const float> samples, Shared& shared, const Detector& detect,
                                        std::vector<Heard>& heard);
  // Muted: everything pending dropped, the next sample has index `received`. The canceller,
  // the echo hold and the detector keep their state.
  void mute(std::uint64_t received);

  std::uint64_t cursor() const { return cursor_; }
  std::uint32_t echo_hold() const { return echo_hold_; }
  bool has_aec() const { return aec_.has_value(); }
  const Speech& speech() const { return speech_; }

 private:
  std::size_t frame_len_;
  std::deque<float> mic_queue_;
  std::uint64_t cursor_ = 0;  // index of mic_queue_.front()
  std::optional<aec::StreamingAec> aec_;
  std::uint32_t echo_hold_ = 0;
  float level_sum_ = 0;
  std::size_t level_count_ = 0;
  std::vector<float> vad_pending_;
  Speech speech_;
};

}  // namespace korvelith_lib::voice_chat
