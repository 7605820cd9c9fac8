#pragma once

// What the meeting recorder is doing right now: the recording being captured, whether a
// start is under way, and which sessions are being saved or transcribed with their live
// progress. One shared object for the process; nothing of it is persisted (a session's
// lasting state is its folder and `meta.json`).
//
// It keeps one rule: at most one meeting recording at a time, a start that has not
// finished yet included.
//
// Locks: three mutexes, no lock over the whole. `active` is taken before
// `start_reserved`, never the other way round; `transcriptions` is never held together
// with another. None is held across file work or a thread join; the recording start and
// the save may hold `active` while they emit an event (with_active).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "korvelith_lib/capture/capture.hpp"

namespace korvelith_lib {
class AppState;
}

namespace korvelith_lib::recording {

class RecordingState;

// The handle of a recording's call watch: its stop flag, raised when the handle goes.
class CallWatch {
 public:
  // Starts the thread that stops and saves recording `id` once the call applications
  // `apps` have left the microphone. A thread that cannot be made is logged; the handle
  // is given all the same and the recording runs on without the watch.
  static CallWatch spawn(AppState& app, std::shared_ptr<RecordingState> state, std::string id,
                         std::vector<std::string> apps);

  explicit CallWatch(std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false))
      : stop_(std::move(stop)) {}
  CallWatch(CallWatch&&) noexcept = default;
  CallWatch& operator=(CallWatch&&) noexcept = default;
  CallWatch(const CallWatch&) = delete;
  CallWatch& operator=(const CallWatch&) = delete;
  ~CallWatch() {
    if (stop_) stop_->store(true);
  }

  // What the watch thread polls.
  const std::shared_ptr<std::atomic<bool>>& stop_flag() const { return stop_; }

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
};

// A recording being captured.
struct ActiveRecording {
  ActiveRecording(capture::CaptureWriter writer, std::optional<CallWatch> call_watch = std::nullopt)
      : writer(std::move(writer)), call_watch(std::move(call_watch)) {}
  ActiveRecording(ActiveRecording&&) noexcept = default;
  ActiveRecording& operator=(ActiveRecording&&) = delete;
  // The capture first (its own drop stops a running writer and logs a failure), then
  // the call watch's flag.
  ~ActiveRecording() {
    writer.reset();
    call_watch.reset();
  }

  std::optional<capture::CaptureWriter> writer;  // none once taken out to be stopped
  std::optional<CallWatch> call_watch;           // with call applications only
};

// A start under way: from a successful reserve_start until the start ends, either way.
class StartReservation {
 public:
  explicit StartReservation(std::shared_ptr<RecordingState> state) : state_(std::move(state)) {}
  StartReservation(StartReservation&&) noexcept = default;
  StartReservation& operator=(StartReservation&&) = delete;
  StartReservation(const StartReservation&) = delete;
  ~StartReservation();

  // The session this start makes, once its id is chosen: from then on it counts as
  // being captured (is_capturing), before it is active.
  void name(const std::string& id);

 private:
  std::shared_ptr<RecordingState> state_;
};

// While it lives its session is marked as being saved or transcribed.
class TranscriptionGuard {
 public:
  // For an id that begin_transcription has just marked.
  TranscriptionGuard(std::shared_ptr<RecordingState> state, std::string id)
      : state_(std::move(state)), id_(std::move(id)) {}
  TranscriptionGuard(TranscriptionGuard&&) noexcept = default;
  TranscriptionGuard& operator=(TranscriptionGuard&&) = delete;
  TranscriptionGuard(const TranscriptionGuard&) = delete;
  ~TranscriptionGuard();

  const std::string& id() const { return id_; }

 private:
  std::shared_ptr<RecordingState> state_;
  std::string id_;
};

using StopResult = std::expected<capture::CaptureOutcome, std::string>;

class RecordingState : public std::enable_shared_from_this<RecordingState> {
 public:
  using ActiveMap = std::unordered_map<std::string, ActiveRecording>;

  // "a recording is already in progress" while one is reserved or active.
  std::expected<StartReservation, std::string> reserve_start();
  // Whether a recording is reserved or active: dictation, push-to-talk and voice chat
  // leave the microphone alone while it is.
  bool holds_mic() const;

  // True when `id` was not marked and now is, with progress 0; false when it already was.
  bool begin_transcription(std::string_view id);
  // Replaces a marked id's progress; nothing for an id not marked.
  void set_progress(std::string_view id, float progress);
  std::optional<float> live_progress(std::string_view id) const;
  bool is_transcribing(std::string_view id) const;

  // Whether session `id` is the one a start under way is making (named, not yet active
  // or not yet let go). May be asked inside with_active.
  bool is_starting(std::string_view id) const;
  // Whether session `id` is active or being started.
  bool is_capturing(std::string_view id) const;

  // Runs `fn` with the active recordings under their lock. Keep it short: no file work,
  // no joins, and no other lock of this state but start_reserved.
  template <typename F>
  decltype(auto) with_active(F&& fn) {
    std::lock_guard lock(active_mutex_);
    return std::forward<F>(fn)(active_);
  }

  // None when no recording `id` is active; else the stop's outcome or its failure. A
  // stop that succeeded with system audio records what it proved about that permission.
  std::optional<StopResult> stop_capture(std::string_view id);
  // On exit: stops every active capture and marks its session failed, so that a later
  // retranscription recovers the audio from the finished partial files.
  void shutdown();

  // Points where a test holds or disturbs the recorder; all unset in the app. Set them
  // before the recorder is used.
  struct TestHooks {
    // On the start's thread once `meta.json` says recording and the capture runs, before
    // the recording is entered as active.
    std::function<void(const std::string& id)> start_written;
    // On the save's thread once `audio.wav` and `meta.json` are committed, before the
    // tracks are read back.
    std::function<void(const std::filesystem::path& folder)> save_committed;
  };
  TestHooks test_hooks;

 private:
  friend class StartReservation;
  friend class TranscriptionGuard;

  mutable std::mutex active_mutex_;
  ActiveMap active_;
  mutable std::mutex start_mutex_;
  bool start_reserved_ = false;
  std::string start_id_;  // empty until the reserved start has chosen its id
  mutable std::mutex transcriptions_mutex_;
  std::unordered_map<std::string, float> transcriptions_;
};

std::shared_ptr<RecordingState> new_state();
// Registers the state and its step of the app's shut-down.
void install_state(AppState& app);

// What a finished capture proved about system-audio permission: granted when any system
// sample came, not granted when none came in a capture at least one second long (by the
// longer of the two sources), nothing otherwise or without system audio.
std::optional<bool> grant_from_outcome(const capture::CaptureOutcome& outcome);

// Milliseconds since the Unix epoch; 0 for a clock before 1970.
std::int64_t now_ms();
std::int64_t now_ms(std::chrono::system_clock::time_point now);

}  // namespace korvelith_lib::recording
