/*
 * Keeps track of which recording is starting, capturing or transcribing, and ends captures on stop
 * and at shutdown. A start is first a reservation and then an entry in active_; a transcription is
 * an entry in its own map until its guard is destroyed. Where both the active and the start state
 * are needed, active_mutex_ is taken before start_mutex_, and new code has to keep that order or
 * risk a deadlock. The transcriptions have a mutex of their own, which the methods here take
 * alone.
 */
#include "korvelith_lib/recording/state.hpp"

#include <algorithm>
#include <vector>

#include "korvelith_core/log.hpp"
#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_lib/recording/permissions.hpp"
#include "korvelith_lib/recording/store.hpp"

namespace korvelith_lib::recording {

namespace {
constexpr std::string_view kInterrupted =
    "recording was interrupted by quitting; retry transcription to recover audio";
}

StartReservation::~StartReservation() {
  if (!state_) return;
  std::lock_guard lock(state_->start_mutex_);
  state_->start_reserved_ = false;
  state_->start_id_.clear();
}

// Until this is called the reservation has no id: holds_mic() is already true, but is_starting()
// is false for every id.
void StartReservation::name(const std::string& id) {
  std::lock_guard lock(state_->start_mutex_);
  state_->start_id_ = id;
}

// Removing the id is what lets begin_transcription() accept the same recording again.
TranscriptionGuard::~TranscriptionGuard() {
  if (!state_) return;
  std::lock_guard lock(state_->transcriptions_mutex_);
  state_->transcriptions_.erase(id_);
}

// Both locks are held from the check to the reservation, so two starts cannot both find the
// recorder free. The state must be owned by a shared_ptr, as new_state() makes it, or
// shared_from_this() throws.
std::expected<StartReservation, std::string> RecordingState::reserve_start() {
  std::lock_guard active(active_mutex_);
  std::lock_guard reserved(start_mutex_);
  if (start_reserved_ || !active_.empty()) return std::unexpected(std::string("a recording is already in progress"));
  start_reserved_ = true;
  return StartReservation(shared_from_this());
}

bool RecordingState::holds_mic() const {
  std::lock_guard active(active_mutex_);
  if (!active_.empty()) return true;
  // Taken with the active lock still held, so a start moving from reservation to active entry is
  // not missed in between.
  std::lock_guard reserved(start_mutex_);
  return start_reserved_;
}

bool RecordingState::is_starting(std::string_view id) const {
  std::lock_guard reserved(start_mutex_);
  // An unnamed reservation has an empty start_id_, which an empty id would otherwise match.
  return start_reserved_ && !id.empty() && start_id_ == id;
}

bool RecordingState::is_capturing(std::string_view id) const {
  // Both under the active lock: a start enters its recording as active before it lets go
  // of its reservation, so one of the two always names it.
  std::lock_guard active(active_mutex_);
  return active_.contains(std::string(id)) || is_starting(id);
}

// Check and entry are one step, so of two callers with the same id only one gets true. Only that
// one may create a TranscriptionGuard: another guard would erase the winner's entry when
// destroyed.
bool RecordingState::begin_transcription(std::string_view id) {
  std::lock_guard lock(transcriptions_mutex_);
  return transcriptions_.try_emplace(std::string(id), 0.0f).second;
}

void RecordingState::set_progress(std::string_view id, float progress) {
  std::lock_guard lock(transcriptions_mutex_);
  // Progress that comes after the entry is gone is dropped; adding it again would make the
  // recording look busy with no guard to clear it.
  if (auto it = transcriptions_.find(std::string(id)); it != transcriptions_.end()) it->second = progress;
}

std::optional<float> RecordingState::live_progress(std::string_view id) const {
  std::lock_guard lock(transcriptions_mutex_);
  auto it = transcriptions_.find(std::string(id));
  if (it == transcriptions_.end()) return std::nullopt;
  return it->second;
}

bool RecordingState::is_transcribing(std::string_view id) const {
  std::lock_guard lock(transcriptions_mutex_);
  return transcriptions_.contains(std::string(id));
}

// An empty optional means that nothing was active under this id, while an error inside it means
// that the capture ended badly. Taking the entry out under the lock gives it to one caller only,
// and the slow stop then runs without blocking others.
std::optional<StopResult> RecordingState::stop_capture(std::string_view id) {
  ActiveMap::node_type entry;
  {
    std::lock_guard lock(active_mutex_);
    entry = active_.extract(std::string(id));
  }
  if (entry.empty()) return std::nullopt;
  ActiveRecording& recording = entry.mapped();
  const auto began = std::chrono::steady_clock::now();
  recording.call_watch.reset();
  StopResult result = recording.writer ? std::move(*recording.writer).stop()
                                       : StopResult(std::unexpected(std::string("capture already stopped")));
  recording.writer.reset();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  korvelith_core::log::info("recording", "stop id={}: capture finalized in {}ms", id, took.count());
  if (result) {
    if (auto granted = grant_from_outcome(*result)) record_system_audio_grant(*granted);
  }
  return result;
}

// Copies the ids first, because stop_capture() takes active_mutex_ itself and removes entries from
// the map being walked.
void RecordingState::shutdown() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(active_mutex_);
    for (const auto& [id, recording] : active_) ids.push_back(id);
  }
  for (const auto& id : ids) {
    auto stopped = stop_capture(id);
    // Another caller took this capture in the meantime, so its status is not overwritten as
    // interrupted.
    if (!stopped) continue;
    if (!*stopped) korvelith_core::log::line("recording", "stop capture on exit: " + stopped->error());
    if (auto marked = set_status(id, RecordingStatus::failed(std::string(kInterrupted))); !marked)
      korvelith_core::log::line("recording", "mark recording interrupted on exit: " + marked.error());
  }
}

std::shared_ptr<RecordingState> new_state() { return std::make_shared<RecordingState>(); }

void install_state(AppState& app) {
  auto state = new_state();
  app.manage(state);
  // The lambda's own shared_ptr keeps the state alive until the shutdown step has run.
  app.on_shutdown(ShutdownStep::Recorder, [state] { state->shutdown(); });
}

// No value means undecided, and the stored grant stays as it is. With system audio on, 24000
// microphone samples and no system samples give false, 8000 and none give no value, and a single
// system sample gives true.
std::optional<bool> grant_from_outcome(const capture::CaptureOutcome& outcome) {
  if (!outcome.system_audio) return std::nullopt;
  if (outcome.system_samples > 0) return true;
  // One second of 16 kHz audio from the longer source, with the microphone delivering,
  // is long enough for the system's side to have delivered something if it could.
  if (std::max(outcome.mic_samples, outcome.system_samples) >= 16000) return false;
  return std::nullopt;
}

std::int64_t now_ms(std::chrono::system_clock::time_point now) {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
  // A clock set before 1970 gives a negative count, which is raised to 0.
  return since.count() < 0 ? 0 : static_cast<std::int64_t>(since.count());
}

std::int64_t now_ms() { return now_ms(std::chrono::system_clock::now()); }

}  // namespace korvelith_lib::recording
