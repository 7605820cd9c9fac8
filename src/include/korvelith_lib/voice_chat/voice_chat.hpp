#pragma once

// Voice chat: the owner talks with the chat hands-free while its answers are played. A
// worker thread, "korvelith-voice-chat", borrows dictation's microphone, takes what it
// captured every 30 ms through the listening pipeline (echo cancellation against the
// far-end timeline, voice activity, utterance cutting) and sends every finished utterance
// to a transcription task on the runtime. The page gets levels, speech starts and ends,
// transcripts and the session's end as `voice-chat:` events.
//
// Locks: `VoiceChatState::mutex` guards only the session slot and is never held while a
// worker is waited for; `Shared::mutex` is held briefly by the worker and the far-end
// commands.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "korvelith_core/channel.hpp"
#include "korvelith_core/json.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_lib/voice_chat/pipeline.hpp"

namespace korvelith_lib {
class AppState;
}
namespace korvelith_lib::ipc {
class Dispatcher;
}
namespace korvelith_lib::dictation {
struct DictationState;
}
namespace korvelith_lib::vad {
struct VadState;
}

namespace korvelith_lib::voice_chat {

// Event payloads.
struct Level {
  float rms = 0;
};
struct Transcript {
  std::string text;
};
struct Message {
  std::string message;
};
struct Ended {
  std::optional<std::string> reason;
};
korvelith_core::json::OrderedJson to_json(const Level& v);
korvelith_core::json::OrderedJson to_json(const Transcript& v);
korvelith_core::json::OrderedJson to_json(const Message& v);
korvelith_core::json::OrderedJson to_json(const Ended& v);

using Flag = std::shared_ptr<std::atomic<bool>>;
// Utterances from the worker to the transcription task, without a bound (the worker
// never waits); closing it is the worker's last act.
using Utterances = korvelith_core::Channel<std::vector<float>>;

class Session {
 public:
  Session(std::thread worker, Flag finished, Flag stop_flag, Flag muted, std::shared_ptr<Shared> shared,
          std::chrono::steady_clock::time_point started, std::string window);
  Session(Session&&) = default;
  Session& operator=(Session&&) = default;
  ~Session();

  // The worker has not finished nor been told to stop; never blocks.
  bool running() const;
  // Sets `stop` and waits for the worker to finish.
  void stop();
  // Sets `stop` only: the worker ends at its next tick.
  void request_stop() { stop_->store(true); }

  const Flag& muted() const { return muted_; }
  const std::shared_ptr<Shared>& shared() const { return shared_; }
  std::chrono::steady_clock::time_point started() const { return started_; }
  // The window whose page started it.
  const std::string& window() const { return window_; }

 private:
  std::optional<std::thread> worker_;
  Flag finished_;  // set by the worker thread as it ends
  Flag stop_;
  Flag muted_;
  std::shared_ptr<Shared> shared_;
  std::chrono::steady_clock::time_point started_;
  std::string window_;
};

struct VoiceChatState {
  std::mutex mutex;  // the slot only
  std::optional<Session> session;
  // Raised by every `end`, so that a start in progress can tell it was ended meanwhile.
  std::atomic<std::uint64_t> generation{0};
  // Under `mutex`: the page resets of each window, so that a start in progress can tell
  // its page went away meanwhile.
  std::map<std::string, std::uint64_t, std::less<>> page_resets;
};

std::shared_ptr<VoiceChatState> new_state();
// Registers the process's one `VoiceChatState`; a session still running at shut-down is
// ended with the recorder's step.
void install_state(AppState& app);
void install_voice_chat_commands(ipc::Dispatcher& dispatcher, AppState& app);

// The worker thread's body: ticks of 30 ms until `stop` is set, the voice-activity
// detector fails or the microphone's stream ends (its device or the sound server lost). However it ends, it gives the microphone back; after a failure it also
// sets `stop` and emits `voice-chat:ended` with the failure. Closes `utterances`.
void run(AppState& app, std::shared_ptr<dictation::DictationState> dictation, std::shared_ptr<vad::VadState> vad,
         std::shared_ptr<Shared> shared, Flag stop, Flag muted, std::chrono::steady_clock::time_point started,
         Utterances utterances);

// Ends the session, if any. Only a worker that was still running is reported: logged, and
// with a reason also told to the page as `voice-chat:ended`.
void end(AppState& app, std::optional<std::string> reason);

// The page in `window` is reloading or gone: the session it started ends as a stop does,
// its worker waited for on the blocking pool; a start it has under way fails. Returns at
// once (the main thread calls it).
void end_for_page(AppState& app, std::string_view window);

// One transcript per utterance, in order; ends when the channel closes or once `stop` is
// found set (a result that comes after it is dropped).
korvelith_core::rt::Task<void> transcribe_turns(AppState& app, Utterances utterances, Flag stop);

}  // namespace korvelith_lib::voice_chat
