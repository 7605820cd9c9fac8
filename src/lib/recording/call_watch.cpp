/*
 * Stops a recording by itself once the call it accompanies is over. A detached thread reads the
 * current microphone users at a fixed interval and feeds them to a small state machine, which
 * reports the end only after a watched app has been seen and has then stayed away. The thread then
 * announces the stop, hands the save to the runtime and exits; a shared flag ends it earlier.
 */
#include "korvelith_lib/recording/call_watch.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "korvelith_core/log.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_lib/core/event_names.hpp"
#include "korvelith_lib/recording/records.hpp"
#include "korvelith_lib/recording/save.hpp"
#include "korvelith_lib/recording/state.hpp"

namespace korvelith_lib::recording {

namespace rt = korvelith_core::rt;

namespace {

constexpr auto kPoll = std::chrono::seconds(2);

rt::Task<void> auto_stop(AppState& app, std::shared_ptr<RecordingState> state, std::string id) {
  auto saving = finish_recording(app, std::move(state), std::move(id), true);
  auto saved = co_await std::move(saving);
  // A failed save has recorded and announced itself; a refusal changes nothing.
  if (!saved) korvelith_core::log::line("recording", "auto-stop recording: " + saved.error());
}

void watch(AppState& app, std::shared_ptr<RecordingState> state, std::string id, CallEnd call,
           std::shared_ptr<std::atomic<bool>> stop) {
  while (!stop->load()) {
    std::this_thread::sleep_for(kPoll);
    // Checked again because the flag may have been set during the sleep; a stopped watch must not
    // start a save.
    if (stop->load()) return;
    auto users = meetings::read_mic_users();
    if (!users) {
      korvelith_core::log::line("recording", "call watch: " + users.error());
      // A failed read leaves the call's state as it was, so an absence already being timed keeps
      // running.
      continue;
    }
    if (!call.poll(*users, CallEnd::Clock::now())) continue;
    korvelith_core::log::info("recording", "id={}: call ended, stopping", id);
    // Emitted before the next line moves `id` away.
    app.events().emit(event_names::kRecordingAutoStopped, ProgressPayload{id, RecordingStatus::recording()}.to_json());
    rt::spawn("recording auto-stop", auto_stop(app, std::move(state), std::move(id)));
    return;
  }
}

}  // namespace

// Absence is timed from the first poll without a watched app, and a reappearance resets it. Whole
// seconds must exceed 4: with polls at 0, 2, 4 and 6 seconds of absence, the one at 6 returns
// true.
bool CallEnd::poll(const std::vector<meetings::MicUser>& users, Clock::time_point now) {
  const bool present = std::any_of(users.begin(), users.end(), [&](const meetings::MicUser& user) {
    return std::find(watched.begin(), watched.end(), user.bundle_id) != watched.end();
  });
  if (present) {
    seen = true;
    absent_since.reset();
    return false;
  }
  // Until a watched app has used the microphone, its absence means the call has not begun.
  if (!seen) return false;
  if (!absent_since) absent_since = now;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *absent_since).count() > 4;
}

CallWatch CallWatch::spawn(AppState& app, std::shared_ptr<RecordingState> state, std::string id,
                           std::vector<std::string> apps) {
  CallWatch handle;
  try {
    // `app` is held by reference on a detached thread, so it must outlive the watch.
    std::thread thread([&app, state = std::move(state), id, call = CallEnd{std::move(apps), false, std::nullopt},
                        stop = handle.stop_flag()]() mutable {
      // "recording-call-watch", cut to the 15 characters a thread name holds.
      ::pthread_setname_np(::pthread_self(), "recording-call");
      watch(app, std::move(state), std::move(id), std::move(call), std::move(stop));
    });
    thread.detach();
  } catch (const std::system_error& e) {
    korvelith_core::log::line("recording", std::string("call watch not started: ") + e.what());
  }
  return handle;
}

}  // namespace korvelith_lib::recording
