/*
 * Turns raw microphone samples into voice events: echo is removed frame by frame against the
 * far-end timeline, and the result feeds a level meter and a speech detector. Shared ties playback
 * time to microphone sample indexes, and its mutex guards that mapping and the timeline, which the
 * page's commands fill while the worker reads. Pipeline and Speech have no lock and belong to one
 * thread.
 */
#include "korvelith_lib/voice_chat/pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "korvelith_core/log.hpp"

namespace korvelith_lib::voice_chat {

void Shared::note_mic_read(std::uint64_t received, double elapsed) {
  // How far the sample count is from what the elapsed time predicts. The first estimate is taken
  // whole, later ones move the offset by 5%, so an offset of 0 and an estimate of 100 give 5 and
  // one late read barely shifts it.
  const double estimate = static_cast<double>(received) - elapsed * kRate;
  std::lock_guard lock(mutex);
  clock_offset = clock_offset ? *clock_offset + (estimate - *clock_offset) * 0.05 : estimate;
}

std::uint64_t index_at(double at, double clock_offset) {
  const double index = std::round(std::max(at, 0.0) * kRate + clock_offset);
  return index > 0 ? static_cast<std::uint64_t>(index) : 0;
}

void Shared::place(double at, std::span<const float> audio) {
  std::lock_guard lock(mutex);
  // Before the first microphone read there is no offset to place the audio by, so it is dropped.
  if (clock_offset) far_end.insert(index_at(at, *clock_offset), audio);
}

void Shared::clear_from(double elapsed) {
  std::lock_guard lock(mutex);
  if (clock_offset) far_end.keep_before(index_at(elapsed, *clock_offset));
}

Speech::Speech() { utterance.reserve(kPreroll); }

void Speech::advance(std::span<const float> window, float p, bool far_heard, std::vector<Heard>& heard) {
  if (!in_speech) {
    preroll.insert(preroll.end(), window.begin(), window.end());
    if (preroll.size() > kPreroll) preroll.erase(preroll.begin(), preroll.end() - kPreroll);
    const float threshold = far_heard ? tuning.barge_in_threshold : tuning.start_threshold;
    const std::uint32_t needed = far_heard ? tuning.barge_in_ms : tuning.min_speech_ms;
    // One window below the threshold starts the count again. While the far end is heard, the
    // barge-in values apply instead.
    run_ms = p >= threshold ? run_ms + kWindowMs : 0;
    if (run_ms >= needed) {
      // The utterance opens with the preroll, so the sound that led up to the detection is kept.
      utterance.assign(preroll.begin(), preroll.end());
      preroll.clear();
      in_speech = true;
      silence_ms = 0;
      speech_ms = run_ms;
      heard.emplace_back(SpeechStarted{});
    }
    return;
  }
  utterance.insert(utterance.end(), window.begin(), window.end());
  speech_ms += kWindowMs;
  // A probability between the two thresholds neither clears the silence count nor adds to it.
  if (p >= tuning.start_threshold)
    silence_ms = 0;
  else if (p < tuning.end_threshold)
    silence_ms += kWindowMs;
  // An utterance at the length limit is cut even in mid-speech; what follows must pass the start
  // test again.
  if (silence_ms >= tuning.end_silence_ms || speech_ms >= tuning.max_utterance_ms) {
    heard.emplace_back(Utterance{std::exchange(utterance, {})});
    in_speech = false;
    run_ms = 0;
    silence_ms = 0;
  }
}

void Speech::reset() {
  preroll.clear();
  utterance.clear();
  in_speech = false;
  run_ms = silence_ms = speech_ms = 0;
}

Pipeline::Pipeline(std::optional<aec::StreamingAec> aec)
    : frame_len_(aec ? aec->frame_size() : 160), aec_(std::move(aec)) {
  vad_pending_.reserve(1024);
}

std::expected<void, std::string> Pipeline::push(std::span<const float> samples, Shared& shared,
                                                const Detector& detect, std::vector<Heard>& heard) {
  mic_queue_.insert(mic_queue_.end(), samples.begin(), samples.end());
  std::vector<float> near(frame_len_);
  std::vector<float> far(frame_len_);
  // At least kReserve samples stay queued, so processing trails the newest sample by that much.
  while (mic_queue_.size() >= frame_len_ + kReserve) {
    std::copy_n(mic_queue_.begin(), frame_len_, near.begin());
    mic_queue_.erase(mic_queue_.begin(), mic_queue_.begin() + static_cast<std::ptrdiff_t>(frame_len_));
    bool sound;
    {
      std::lock_guard lock(shared.mutex);
      sound = shared.far_end.take_frame(cursor_, far);
    }
    cursor_ += frame_len_;
    // Counted in samples: refilled by each audible far-end frame, otherwise run down by one frame
    // to zero.
    echo_hold_ = sound ? kEchoHold : (echo_hold_ > frame_len_ ? echo_hold_ - static_cast<std::uint32_t>(frame_len_) : 0);

    if (aec_) {
      std::string failed;
      // The far end goes in before the microphone frame it is to be removed from.
      if (auto r = aec_->render(far); !r)
        failed = "aec render frame: " + r.error();
      else if (auto c = aec_->capture(near); !c)
        failed = "aec capture frame: " + c.error();
      if (!failed.empty()) {
        korvelith_core::log::line("voice-chat", "echo cancellation failed, continuing without: " + failed);
        aec_.reset();
      }
    }

    for (float v : near) level_sum_ += v * v;
    level_count_ += near.size();
    if (level_count_ >= kLevelSamples) {
      heard.emplace_back(InputLevel{std::sqrt(level_sum_ / static_cast<float>(level_count_))});
      level_sum_ = 0;
      level_count_ = 0;
    }

    vad_pending_.insert(vad_pending_.end(), near.begin(), near.end());
    while (vad_pending_.size() >= kWindow) {
      std::vector<float> window(vad_pending_.begin(), vad_pending_.begin() + kWindow);
      vad_pending_.erase(vad_pending_.begin(), vad_pending_.begin() + kWindow);
      auto p = detect(window);
      if (!p) return std::unexpected(p.error());
      speech_.advance(window, *p, echo_hold_ > 0, heard);
    }
  }
  return {};
}

void Pipeline::mute(std::uint64_t received) {
  mic_queue_.clear();
  vad_pending_.clear();
  speech_.reset();
  level_sum_ = 0;
  level_count_ = 0;
  // The queue is empty, so the next sample pushed has index `received`; the far end stays aligned
  // after unmuting.
  cursor_ = received;
}

}  // namespace korvelith_lib::voice_chat
