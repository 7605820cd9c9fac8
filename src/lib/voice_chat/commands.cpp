// The voice chat commands: start and stop a session, ask whether one runs, mute it, and
// hand it the far end (what the page plays) or cut that short when playback stops.

#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "korvelith_core/log.hpp"
#include "korvelith_lib/dictation/dictation.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"
#include "korvelith_lib/audio_processing/vad.hpp"
#include "korvelith_lib/voice_chat/voice_chat.hpp"

namespace korvelith_lib::voice_chat {

namespace rt = korvelith_core::rt;
using Clock = std::chrono::steady_clock;
using Result = std::expected<void, std::string>;

namespace {

// Runs in stages: retire a finished session, load the voice activity model, claim the microphone,
// spawn the worker, then install the session. The mutex is held only at the two ends and never
// across an await, so a stop or a page reset can slip in between; the counters read at entry are
// compared again before the session is installed.
rt::Task<Result> start(ipc::Call& call, std::shared_ptr<VoiceChatState> state, std::shared_ptr<vad::VadState> vad,
                       std::shared_ptr<dictation::DictationState> dictation) {
  AppState& app = call.app;
  const std::uint64_t generation = state->generation.load();
  std::optional<Session> finished;
  std::uint64_t page = 0;
  // Reads a map that end_for_page changes under state->mutex, so call it only with that lock held.
  // A window without an entry counts as 0, and its first reset makes that 1.
  auto page_now = [&] {
    auto it = state->page_resets.find(call.window);
    return it == state->page_resets.end() ? std::uint64_t{0} : it->second;
  };
  {
    std::lock_guard lock(state->mutex);
    page = page_now();
    if (state->session) {
      // Starting twice is a success that leaves the running session alone. One whose worker has
      // already ended is taken out here and joined after the lock is released.
      if (state->session->running()) co_return Result{};
      finished = std::exchange(state->session, std::nullopt);
    }
  }
  if (finished) finished->stop();

  std::expected<void, std::string> loaded;
  try {
    auto loading = rt::blocking([vad] { return vad::ensure_loaded(*vad); });
    loaded = co_await std::move(loading);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string("join vad: ") + e.what());
  }
  if (!loaded) co_return std::unexpected("voice activity model: " + loaded.error());
  // Gives up early while there is still nothing to undo: the microphone is not claimed yet.
  if (state->generation.load() != generation)
    co_return std::unexpected(std::string("voice mode was stopped while it started"));

  // Opening the microphone waits for its worker: off the runtime's threads.
  auto claiming = rt::blocking([&app] { return dictation::claim_mic_for_voice_chat(app); });
  auto claimed = co_await std::move(claiming);
  if (!claimed) co_return std::unexpected(std::move(claimed.error()));

  // These flags are shared, not owned by one side: the session sets `stop` and `muted`, the worker
  // polls them, and the transcription task watches `stop` too.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto muted = std::make_shared<std::atomic<bool>>(false);
  auto finished_flag = std::make_shared<std::atomic<bool>>(false);
  auto shared = std::make_shared<Shared>();
  // The zero point for both clocks: the worker measures microphone reads from it, and
  // place_far_end measures playback times from it.
  const auto started = Clock::now();
  Utterances utterances(std::numeric_limits<std::size_t>::max());
  // Spawned before the thread exists, so the failure path below has to close the channel, or this
  // task would keep waiting for utterances.
  rt::spawn("voice chat transcription", transcribe_turns(app, utterances, stop));

  std::thread worker;
  try {
    worker = std::thread([&app, dictation, vad, shared, stop, muted, started, utterances, finished_flag]() mutable {
      // "korvelith-voice-chat", cut to the 15 characters a thread name holds.
      ::pthread_setname_np(::pthread_self(), "korvelith-voice");
      try {
        run(app, dictation, vad, shared, stop, muted, started, utterances);
      } catch (const std::exception& e) {
        // Never one to take the process down; the microphone still goes back.
        korvelith_core::log::line("voice-chat", std::string("worker failed: ") + e.what());
        dictation::release_mic_from_voice_chat(*dictation);
        utterances.close();
      }
      // Set after the microphone is released on both paths. The thread stays joinable after this,
      // so running() needs the flag to tell that the work is over.
      finished_flag->store(true);
    });
  } catch (const std::system_error& e) {
    dictation::release_mic_from_voice_chat(*dictation);
    utterances.close();
    co_return std::unexpected(std::string("spawn voice chat: ") + e.what());
  }
  Session session(std::move(worker), finished_flag, stop, muted, shared, started, call.window);

  std::optional<Session> replaced;
  bool installed = false;
  {
    // Check and install share one lock with end() and end_for_page(), so either they find the
    // session or this finds their change. The page count matters on its own: a reset before the
    // session is installed raises it from 0 to 1 but leaves the generation as it was.
    std::lock_guard lock(state->mutex);
    // A page that went away meanwhile does not get a session it can no longer stop.
    if (state->generation.load() == generation && page_now() == page) {
      replaced = std::exchange(state->session, std::move(session));
      installed = true;
    }
  }
  if (!installed) {
    // The session was not moved from on this path. Stopping it joins the worker, which gives back
    // the microphone and closes the channel on its way out.
    session.stop();
    co_return std::unexpected(std::string("voice mode was stopped while it started"));
  }
  if (replaced) replaced->stop();
  korvelith_core::log::line("voice-chat", "listening");
  co_return Result{};
}

rt::Task<Result> stop(ipc::Call& call) {
  // end() joins the worker thread, so it runs on the blocking pool. Without a reason no ended
  // event is sent to the page.
  auto ending = rt::blocking([&app = call.app] { end(app, std::nullopt); });
  co_await std::move(ending);
  co_return Result{};
}

rt::Task<std::expected<bool, std::string>> active(ipc::Call&, std::shared_ptr<VoiceChatState> state) {
  std::lock_guard lock(state->mutex);
  co_return state->session && state->session->running();
}

rt::Task<Result> set_muted(ipc::Call&, std::shared_ptr<VoiceChatState> state, bool muted) {
  std::lock_guard lock(state->mutex);
  // Without a session this succeeds and is not remembered: a later session starts unmuted.
  if (state->session) state->session->muted()->store(muted);
  co_return Result{};
}

struct Timing {
  std::shared_ptr<Shared> shared;
  Clock::time_point started;
};
// Copies what the far-end commands need while the lock is held. The shared pointer keeps the
// timeline alive even if the session ends while a caller is still using it.
std::optional<Timing> timing(VoiceChatState& state) {
  std::lock_guard lock(state.mutex);
  if (!state.session) return std::nullopt;
  return Timing{state.session->shared(), state.session->started()};
}

// `startInMs` as the page sends it: a number, or null for the NaN that JSON cannot carry.
rt::Task<Result> place_far_end(ipc::Call&, std::shared_ptr<VoiceChatState> state, ipc::Json start_in_ms,
                         std::string pcm_base64) {
  // Taken before the decoding, so the time that takes does not push the audio later on the
  // timeline.
  const auto now = Clock::now();
  auto session = timing(*state);
  if (!session) co_return Result{};
  const double start = start_in_ms.is_number() ? start_in_ms.get<double>() : std::numeric_limits<double>::quiet_NaN();
  auto reference = far_end::parse_reference(start, pcm_base64);
  if (!reference) co_return std::unexpected(std::move(reference.error()));
  // Seconds since the session started. A buffer that arrives 2.0 s in and is due in 150 ms lands
  // at 2.15 s; a negative start places it in the past.
  const double at = std::chrono::duration<double>(now - session->started).count() + reference->start_in_ms / 1000.0;
  session->shared->place(at, reference->samples);
  // Once a session: proof that the page's playback reaches the echo canceller.
  if (!session->shared->far_end_logged.exchange(true))
    korvelith_core::log::line("voice-chat", fmt::format("far-end audio arriving: {} samples, audible in {:.0f} ms",
                                                        reference->samples.size(), reference->start_in_ms));
  co_return Result{};
}

rt::Task<Result> clear_far_end(ipc::Call&, std::shared_ptr<VoiceChatState> state) {
  auto session = timing(*state);
  // Cuts only from the present on. Audio already played stays, since microphone samples that hold
  // its echo may still be waiting in the pipeline.
  if (session)
    session->shared->clear_from(std::chrono::duration<double>(Clock::now() - session->started).count());
  co_return Result{};
}

}  // namespace

void install_voice_chat_commands(ipc::Dispatcher& dispatcher, AppState&) {
  dispatcher.handle("voice_chat_start", start, ipc::state<VoiceChatState>("state"), ipc::state<vad::VadState>("vad"),
                    ipc::state<dictation::DictationState>("dictation"));
  dispatcher.handle("voice_chat_stop", stop);
  dispatcher.handle("voice_chat_active", active, ipc::state<VoiceChatState>("state"));
  dispatcher.handle("voice_chat_set_muted", set_muted, ipc::state<VoiceChatState>("state"), ipc::arg<bool>("muted"));
  dispatcher.handle("voice_chat_far_end", place_far_end, ipc::state<VoiceChatState>("state"),
                    ipc::arg<ipc::Json>("startInMs"), ipc::arg<std::string>("pcmBase64"));
  dispatcher.handle("voice_chat_far_end_clear", clear_far_end, ipc::state<VoiceChatState>("state"));
}

}  // namespace korvelith_lib::voice_chat
