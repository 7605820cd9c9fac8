/*
 * Runs a voice chat session from its worker thread to its end. The worker drains the microphone
 * each tick, pushes the samples through the pipeline, sends the page events and hands finished
 * utterances to a separate transcription task over a channel. Stopping is cooperative: a shared
 * flag is set, then the thread is joined. The session lives in VoiceChatState under its mutex, and
 * whoever ends it takes it out under the lock and joins only after letting go. A generation
 * counter and a reset count per window tell a start still in progress that it was overtaken.
 */
#include "korvelith_lib/voice_chat/voice_chat.hpp"

#include <limits>

#include <boost/asio/post.hpp>

#include "korvelith_core/log.hpp"
#include "korvelith_core/utf8.hpp"
#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_lib/core/event_names.hpp"
#include "korvelith_lib/dictation/dictation.hpp"
#include "korvelith_lib/audio_processing/vad.hpp"

namespace korvelith_lib::voice_chat {

namespace rt = korvelith_core::rt;
using korvelith_core::json::OrderedJson;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTick = std::chrono::milliseconds(30);

void log(const std::string& message) { korvelith_core::log::line("voice-chat", message); }

double seconds_since(Clock::time_point started) { return std::chrono::duration<double>(Clock::now() - started).count(); }

void emit_heard(AppState& app, std::vector<Heard>& heard, Utterances& utterances) {
  for (auto& h : heard) {
    if (std::holds_alternative<SpeechStarted>(h)) {
      app.events().emit(event_names::kVoiceChatSpeechStarted);
    } else if (auto* level = std::get_if<InputLevel>(&h)) {
      app.events().emit(event_names::kVoiceChatLevel, to_json(Level{level->rms}));
    } else if (auto* u = std::get_if<Utterance>(&h)) {
      // Sent before the samples are queued, so the page hears that speech ended before its
      // transcript can arrive.
      app.events().emit(event_names::kVoiceChatSpeechEnded);
      // A transcription task that is gone drops the utterance with the channel.
      (void)utterances.try_send(std::move(u->samples));
    }
  }
  heard.clear();
}

}  // namespace

OrderedJson to_json(const Level& v) { return {{"rms", v.rms}}; }
OrderedJson to_json(const Transcript& v) { return {{"text", v.text}}; }
OrderedJson to_json(const Message& v) { return {{"message", v.message}}; }
OrderedJson to_json(const Ended& v) { return {{"reason", v.reason ? OrderedJson(*v.reason) : OrderedJson(nullptr)}}; }

Session::Session(std::thread worker, Flag finished, Flag stop_flag, Flag muted, std::shared_ptr<Shared> shared,
                 Clock::time_point started, std::string window)
    : worker_(std::move(worker)),
      finished_(std::move(finished)),
      stop_(std::move(stop_flag)),
      muted_(std::move(muted)),
      shared_(std::move(shared)),
      started_(started),
      window_(std::move(window)) {}

Session::~Session() {
  // Destroying a std::thread that is still joinable terminates the process.
  if (worker_ && worker_->joinable()) stop();
}

// A worker that ended on a failure sets `stop` before it tells the page, so the page asking
// at once hears that nothing runs.
bool Session::running() const { return worker_ && worker_->joinable() && !finished_->load() && !stop_->load(); }

// Blocks until the worker has left its loop, so it must not be called from the worker itself. A
// second call finds no thread and only sets the flag again.
void Session::stop() {
  stop_->store(true);
  if (worker_ && worker_->joinable()) worker_->join();
  worker_.reset();
}

std::shared_ptr<VoiceChatState> new_state() { return std::make_shared<VoiceChatState>(); }

void install_state(AppState& app) {
  app.manage(new_state());
  // The worker lends itself the app; it must be gone before the app is.
  app.on_shutdown(ShutdownStep::Recorder, [&app] { end(app, std::nullopt); });
}

void run(AppState& app, std::shared_ptr<dictation::DictationState> dictation, std::shared_ptr<vad::VadState> vad,
         std::shared_ptr<Shared> shared, Flag stop, Flag muted, Clock::time_point started, Utterances utterances) {
  std::optional<aec::StreamingAec> canceller;
  if (auto made = aec::StreamingAec::create())
    canceller.emplace(std::move(*made));
  else
    log("echo cancellation unavailable: " + made.error());
  Pipeline pipeline(std::move(canceller));
  vad::VadStream stream;
  // The stream carries detector state from window to window, so one stream serves the whole
  // session.
  const Detector detect = [&](std::span<const float> window) { return stream.push(*vad, window); };

  std::uint64_t received = 0;
  std::optional<std::string> failure;
  // Called on every tick, muted or not: `received` has to count each sample drained, because the
  // clock offset and the pipeline's cursor are both derived from it.
  auto read_mic = [&] {
    auto drained = dictation->mic.drain_checked();
    received += drained.samples.size();
    shared->note_mic_read(received, seconds_since(started));
    // A lost microphone or sound server: listening on would hear nothing, ever.
    if (drained.ended && !failure) failure = "mic: " + *drained.ended;
    return std::move(drained.samples);
  };

  std::vector<Heard> heard;
  while (!stop->load()) {
    std::this_thread::sleep_for(kTick);
    auto samples = read_mic();
    if (failure) break;
    if (muted->load()) {
      // Dropped before the page hears the level 0: what it says after that was not heard.
      pipeline.mute(received);
      app.events().emit(event_names::kVoiceChatLevel, to_json(Level{0}));
      bool stopped = false;
      // While muted, the microphone is still drained and the samples are thrown away, so no
      // backlog is waiting when the mute ends.
      for (;;) {
        if (stop->load()) {
          stopped = true;
          break;
        }
        std::this_thread::sleep_for(kTick);
        samples = read_mic();
        if (failure) {
          stopped = true;
          break;
        }
        // The samples just read are not discarded: they fall through to the push below, and the
        // cursor set by the last mute call is the index of their first sample.
        if (!muted->load()) break;
        pipeline.mute(received);
      }
      if (stopped) break;
    }
    if (auto pushed = pipeline.push(samples, *shared, detect, heard); !pushed) {
      failure = std::move(pushed.error());
      break;
    }
    emit_heard(app, heard, utterances);
  }

  // The microphone goes back before the ended event is sent, so a page that starts again on that
  // event does not find it still held by this worker.
  dictation::release_mic_from_voice_chat(*dictation);
  if (failure) {
    log("ended: " + *failure);
    stop->store(true);
    app.events().emit(event_names::kVoiceChatEnded, to_json(Ended{*failure}));
  }
  // Lets the transcription task's recv finish, which ends that task.
  utterances.close();
}

namespace {

void stop_session(AppState& app, Session session, std::optional<std::string> reason, bool was_running) {
  session.stop();
  // A worker that failed on its own has already told the page, so nothing is logged or sent a
  // second time.
  if (!was_running) return;
  log(reason ? "stopped: " + *reason : std::string("stopped"));
  if (reason) app.events().emit(event_names::kVoiceChatEnded, to_json(Ended{*reason}));
}

}  // namespace

void end(AppState& app, std::optional<std::string> reason) {
  auto state = app.state<VoiceChatState>();
  if (!state) return;
  std::optional<Session> session;
  {
    std::lock_guard lock(state->mutex);
    // Raised even when no session is installed: a start still loading the model or claiming the
    // microphone sees the change and gives up.
    state->generation.fetch_add(1);
    session = std::exchange(state->session, std::nullopt);
  }
  if (!session) return;
  // Read before stopping, since the stop flag alone makes running() false.
  const bool was_running = session->running();
  stop_session(app, std::move(*session), std::move(reason), was_running);
}

void end_for_page(AppState& app, std::string_view window) {
  auto state = app.state<VoiceChatState>();
  if (!state) return;
  std::optional<Session> session;
  {
    std::lock_guard lock(state->mutex);
    // The window's count goes up whether or not it has a session, which cancels a start of its own
    // in progress. The generation is raised only when its session is taken, so resetting one page
    // does not cancel another page's start.
    auto resets = state->page_resets.try_emplace(std::string(window), 0).first;
    ++resets->second;
    if (state->session && state->session->window() == window) {
      state->generation.fetch_add(1);
      session = std::exchange(state->session, std::nullopt);
    }
  }
  if (!session) return;
  const bool was_running = session->running();
  // Only sets the worker on its way out; the join follows on the blocking pool, so the caller is
  // not held up.
  session->request_stop();
  // Waiting for the worker (and the microphone it gives back) may take a while.
  auto owned = std::make_shared<Session>(std::move(*session));
  boost::asio::post(rt::blocking_pool(),
                    [&app, owned, was_running] { stop_session(app, std::move(*owned), std::nullopt, was_running); });
}

// Handles one utterance at a time, so transcripts come in the order spoken. After a failure an
// empty transcript follows the error, so each utterance still gets its answer unless the session
// stops.
rt::Task<void> transcribe_turns(AppState& app, Utterances utterances, Flag stop) {
  for (;;) {
    auto next = utterances.recv();
    auto utterance = co_await std::move(next);
    // No value means the channel was closed. With `stop` set, utterances still queued are dropped.
    if (!utterance || stop->load()) co_return;
    auto model = dictation::active_model(app);
    if (!model) {
      app.events().emit(event_names::kVoiceChatError, to_json(Message{"no speech-to-text model selected"}));
      app.events().emit(event_names::kVoiceChatTranscript, to_json(Transcript{}));
      continue;
    }
    auto language = dictation::active_language(app);
    auto transcribing = dictation::transcribe(app, std::move(*model), std::move(*utterance), std::move(language));
    auto text = co_await std::move(transcribing);
    // Asked again because a stop may have come during the transcription; its text is then not
    // sent.
    if (stop->load()) co_return;
    if (!text) {
      log("transcribe failed: " + text.error());
      app.events().emit(event_names::kVoiceChatError, to_json(Message{text.error()}));
      app.events().emit(event_names::kVoiceChatTranscript, to_json(Transcript{}));
      continue;
    }
    app.events().emit(event_names::kVoiceChatTranscript, to_json(Transcript{std::string(korvelith_core::utf8::trim_space(*text))}));
  }
}

}  // namespace korvelith_lib::voice_chat
