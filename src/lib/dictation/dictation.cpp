/*
 * Turns global hotkey presses and releases into microphone takes, and lends the same microphone to
 * voice chat. A press sets `recording` and starts the microphone; the release swaps `recording`
 * for `busy`, stops the microphone and hands the samples to a spawned task. `recording`, `busy`
 * and `voice_mode`, all under the state's mutex, keep these users apart. Where the shortcut
 * layer's mutex and the state's are both needed, the layer's is taken first. Once `closed` is set
 * by shut-down, a press or release under way gives the microphone back and goes no further.
 */
#include "korvelith_lib/dictation/dictation.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "korvelith_core/log.hpp"
#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_lib/core/event_names.hpp"
#include "korvelith_lib/recording/mic_hold.hpp"
#include "korvelith_lib/shell/indicator.hpp"
#include "korvelith_speech/audio.hpp"

namespace korvelith_lib::dictation {

namespace gs = korvelith_native::global_shortcuts;
namespace rt = korvelith_core::rt;

namespace {

// The app's global-shortcut layer. `mutex` also serialises the binds, so that two binds
// never interleave their unregister and register steps.
struct ShortcutLayer {
  std::mutex mutex;
  // Null once shut-down has destroyed it, so binds and unbinds check it after taking the mutex.
  std::unique_ptr<gs::GlobalShortcuts> layer;
};

// Samples per second of a take.
constexpr double kRate = 16000.0;
// The indicator's owner for dictation and push-to-talk (not a recording).
constexpr bool kDictationOwner = false;

void log(std::string_view component, const std::string& message) { korvelith_core::log::line(component, message); }

// `message` is present in each payload, as null when there is none, so listeners always find both
// keys.
korvelith_core::json::OrderedJson phase_payload(std::string_view phase, std::optional<std::string> message) {
  korvelith_core::json::OrderedJson payload = korvelith_core::json::OrderedJson::object();
  payload["phase"] = std::string(phase);
  payload["message"] = message ? korvelith_core::json::OrderedJson(std::move(*message)) : nullptr;
  return payload;
}

std::string register_error(const std::string& text) { return "register: " + text; }

constexpr std::string_view kNoLayer = "global hotkeys are not available in this process";

// As long as the indicator page draws a failure.
constexpr auto kFailureShown = std::chrono::seconds(4);

// Hides the indicator after a failure unless something newer needs it. With a failure at 0 s and
// another at 3 s, the first task wakes at 4 s, sees that the count has moved on and leaves the
// indicator alone; the second hides it at 7 s.
rt::Task<void> hide_failure(AppState& app, std::shared_ptr<DictationState> state, std::uint64_t shown) {
  co_await rt::sleep_for(kFailureShown);
  if (state->closed || state->failures.load() != shown) co_return;
  {
    // A take that began since holds the indicator and hides it when it ends.
    std::lock_guard lock(state->mutex);
    if (state->inner.recording || state->inner.busy) co_return;
  }
  indicator::hide(app, kDictationOwner);
}

}  // namespace

// Reports a failure as an event and on the indicator, and spawns the task that hides it again, so
// the caller is not held for the time it is shown.
void tell_failure(AppState& app, const std::shared_ptr<DictationState>& state, std::string message) {
  emit(app, "error", std::move(message));
  // The new count is this failure's number, by which hide_failure knows whether a later one has
  // replaced it.
  const std::uint64_t shown = ++state->failures;
  constexpr int kRecordingOwner = 2;
  // While a recording owns the indicator it is left as it is, and the failure goes out as an event
  // only.
  if (indicator::current_owner() != kRecordingOwner) indicator::show(app, kDictationOwner);
  rt::spawn("dictation failure shown", hide_failure(app, state, shown));
}

// Creating the state also starts the microphone worker that dictation, push-to-talk and voice chat
// share.
std::shared_ptr<DictationState> new_state() { return std::make_shared<DictationState>(audio::MicWorker::spawn()); }

void install_state(AppState& app) { app.manage(new_state()); }

void install_shortcuts(AppState& app) {
  auto layer = std::make_shared<ShortcutLayer>();
  layer->layer = std::make_unique<gs::GlobalShortcuts>(
      [&app](const gs::Hotkey& hotkey, gs::KeyState state) { handle_shortcut(app, hotkey, state); });
  app.manage(layer);
  // The handler reaches into the app's state: it must be gone before the state is.
  app.on_shutdown(ShutdownStep::EventBridges, [&app, layer] {
    // Set before waiting for the mutex, so a press or release still busy with the microphone sees
    // it at its next check and starts nothing more.
    if (auto state = app.state<DictationState>()) state->closed = true;
    std::lock_guard lock(layer->mutex);
    layer->layer.reset();
  });
}

void emit(AppState& app, std::string_view phase, std::optional<std::string> message) {
  app.events().emit(event_names::kDictationState, phase_payload(phase, std::move(message)));
}

void emit_ptt(AppState& app, std::string_view phase, std::optional<std::string> message) {
  app.events().emit(event_names::kChatPttState, phase_payload(phase, std::move(message)));
}

// Returns a copy taken under the lock. Nullopt can mean that no model is chosen or that the state
// is not installed; callers cannot tell which.
std::optional<stt::SttModel> active_model(const AppState& app) {
  auto state = app.state<DictationState>();
  if (!state) return std::nullopt;
  std::lock_guard lock(state->mutex);
  return state->inner.model;
}

std::optional<std::string> active_language(const AppState& app) {
  auto state = app.state<DictationState>();
  if (!state) return std::nullopt;
  std::lock_guard lock(state->mutex);
  return state->inner.language;
}

bool active_flash_attn(const AppState& app) { return active_flash_attn(app.state<DictationState>()); }

// Without a state the answer is the default that a fresh DictationInner would have.
bool active_flash_attn(const std::shared_ptr<DictationState>& state) {
  if (!state) return DictationInner{}.flash_attn;
  std::lock_guard lock(state->mutex);
  return state->inner.flash_attn;
}

// Replaces the dictation hotkey, or keeps the previous one when the new one cannot be registered.
// The accelerator is parsed before anything changes, and the layer's mutex is held to the end so
// that no other bind or unbind comes in between.
std::expected<void, std::string> bind_hotkey(AppState& app, std::string_view accelerator) {
  auto hotkey = gs::parse(accelerator);
  if (!hotkey) return std::unexpected("parse: " + hotkey.error());
  auto state = app.state<DictationState>();
  auto shortcuts = app.state<ShortcutLayer>();
  if (!state || !shortcuts) return std::unexpected(register_error(std::string(kNoLayer)));
  std::lock_guard bind(shortcuts->mutex);
  if (!shortcuts->layer) return std::unexpected(register_error(std::string(kNoLayer)));
  std::optional<Hotkey> previous;
  {
    std::lock_guard lock(state->mutex);
    previous = state->inner.hotkey;
    // Two spellings may parse to the same hotkey. Then only the text is updated, and the
    // registration is never interrupted.
    if (previous && *previous == *hotkey) {
      state->inner.hotkey_text = std::string(accelerator);
      return {};
    }
  }
  // The state still names the previous hotkey until the new one is registered. If registering
  // fails and the previous one can be put back, the state is therefore already right.
  if (previous) (void)shortcuts->layer->unregister(*previous);
  if (auto registered = shortcuts->layer->register_hotkey(*hotkey); !registered) {
    if (previous && !shortcuts->layer->register_hotkey(*previous)) {
      log("dictation", "could not restore the previous hotkey after a failed bind");
      std::lock_guard lock(state->mutex);
      // Neither hotkey is registered now, so the state must not go on naming the previous one.
      state->inner.hotkey.reset();
      state->inner.hotkey_text.reset();
    }
    return std::unexpected(register_error(registered.error()));
  }
  {
    std::lock_guard lock(state->mutex);
    state->inner.hotkey = *hotkey;
    state->inner.hotkey_text = std::string(accelerator);
  }
  log("dictation", "hotkey -> " + std::string(accelerator));
  return {};
}

// The push-to-talk counterpart of bind_hotkey. It has no short cut for an unchanged hotkey: the
// same one is unregistered and registered again.
std::expected<void, std::string> bind_ptt_hotkey(AppState& app, std::string_view accelerator) {
  auto hotkey = gs::parse(accelerator);
  if (!hotkey) return std::unexpected("parse: " + hotkey.error());
  auto state = app.state<DictationState>();
  auto shortcuts = app.state<ShortcutLayer>();
  if (!state || !shortcuts) return std::unexpected(register_error(std::string(kNoLayer)));
  std::lock_guard bind(shortcuts->mutex);
  if (!shortcuts->layer) return std::unexpected(register_error(std::string(kNoLayer)));
  std::optional<Hotkey> previous;
  {
    std::lock_guard lock(state->mutex);
    // Old value out and new value in under one lock, so handle_shortcut never sees a state without
    // a hotkey during a rebind.
    previous = std::exchange(state->inner.ptt_hotkey, *hotkey);
    state->inner.ptt_hotkey_text = std::string(accelerator);
  }
  if (previous) (void)shortcuts->layer->unregister(*previous);
  if (auto registered = shortcuts->layer->register_hotkey(*hotkey); !registered)
    return std::unexpected(register_error(registered.error()));
  log("chat-ptt", "hotkey -> " + std::string(accelerator));
  return {};
}

namespace {

// The member pointers choose which of the two hotkeys is cleared, so both unbind functions share
// one order of steps. With nothing bound, or no layer left, it still clears the state.
void unbind(AppState& app, std::optional<Hotkey> DictationInner::*hotkey,
            std::optional<std::string> DictationInner::*text) {
  auto state = app.state<DictationState>();
  if (!state) return;
  auto shortcuts = app.state<ShortcutLayer>();
  // Optional because there may be no layer to lock. When there is one, its mutex is held to the
  // end, which keeps a bind from running between the steps below.
  std::optional<std::lock_guard<std::mutex>> bind;
  if (shortcuts) bind.emplace(shortcuts->mutex);
  std::optional<Hotkey> bound;
  {
    std::lock_guard lock(state->mutex);
    // Cleared before the unregister, so a press that still arrives in between matches nothing in
    // handle_shortcut.
    bound = std::exchange(state->inner.*hotkey, std::nullopt);
  }
  if (bound && shortcuts && shortcuts->layer) (void)shortcuts->layer->unregister(*bound);
  std::lock_guard lock(state->mutex);
  (state->inner.*text).reset();
}

// A release of the hotkey of the capturing take: the take goes to its flow's task.
void release(AppState& app, const std::shared_ptr<DictationState>& state, bool ptt) {
  {
    std::lock_guard lock(state->mutex);
    // The press before this release may have been refused, or its take already ended: then there
    // is nothing to stop.
    if (!state->inner.recording) return;
    state->inner.recording = false;
    // Set in the same locked step that clears `recording`. Otherwise a new press could slip in
    // while the microphone is still being stopped below.
    state->inner.busy = true;
  }
  std::vector<float> samples = state->mic.stop();
  if (state->closed) {
    // As for a press: the hotkeys stopped while the microphone was let go.
    std::lock_guard lock(state->mutex);
    state->inner.busy = false;
    return;
  }
  // For example, 24000 samples are 1.5 s here and 1500 ms in the push-to-talk line below.
  const double seconds = static_cast<double>(samples.size()) / kRate;
  if (ptt) {
    // 16 samples a millisecond, counted whole.
    log("chat-ptt", fmt::format("release: {} ms, transcribing", samples.size() / 16));
    rt::spawn("push-to-talk take", ptt_on_release(app, state, std::move(samples)));
  } else {
    log("dictation", fmt::format("release: captured {} samples ({:.1f}s)", samples.size(), seconds));
    rt::spawn("dictation take", on_release(app, state, std::move(samples)));
  }
}

// A press of either hotkey. Refusals go out on that hotkey's own event; push-to-talk
// takes a press without a model (its release reports the missing model).
void press(AppState& app, const std::shared_ptr<DictationState>& state, bool ptt) {
  const std::string_view component = ptt ? "chat-ptt" : "dictation";
  // A push-to-talk refusal is an event only; a dictation refusal also goes to the indicator
  // through tell_failure.
  auto refusal = [&](std::string message) {
    if (ptt) emit_ptt(app, "error", std::move(message));
    else tell_failure(app, state, std::move(message));
  };
  {
    std::lock_guard lock(state->mutex);
    // A repeated press during a take, or one while the last take is still being worked on, is
    // dropped without a message.
    if (state->inner.recording || state->inner.busy) return;
    if (state->inner.voice_mode) return refusal("voice mode is on");
    if (!ptt && !state->inner.model) return refusal("no speech-to-text model selected");
    // Claimed before the microphone is started, which happens outside the lock: a second press
    // meanwhile returns above instead of starting it again.
    state->inner.recording = true;
  }
  // For refusals after the claim: `recording` is given back first, or each later press would be
  // dropped as if a take were running.
  auto refuse = [&](std::string message) {
    {
      std::lock_guard lock(state->mutex);
      state->inner.recording = false;
    }
    refusal(std::move(message));
  };
  if (recording::holds_mic(app)) return refuse("meeting recording in progress");
  if (auto started = state->mic.start(app.events()); !started) {
    log(component, "mic start failed: " + started.error().message());
    if (state->closed) return;
    // A missing microphone is passed on as its bare text, without the "mic: " prefix that other
    // start failures get.
    if (started.error().owner_text() == audio::kNoMicrophone) return refuse(std::string(audio::kNoMicrophone));
    return refuse("mic: " + started.error().message());
  }
  // Shut-down began while the microphone was starting: it is stopped again, the samples are
  // dropped, and neither an event nor the indicator appears.
  if (state->closed) {
    (void)state->mic.stop();
    std::lock_guard lock(state->mutex);
    state->inner.recording = false;
    return;
  }
  indicator::show(app, kDictationOwner);
  if (ptt) {
    // Push-to-talk also sends the dictation event, besides "listening" on its own, so listeners of
    // either learn that a take is on.
    emit(app, "recording");
    log(component, "press");
    emit_ptt(app, "listening");
  } else {
    log(component, "press");
    emit(app, "recording");
  }
}

}  // namespace

void unbind_hotkey(AppState& app) { unbind(app, &DictationInner::hotkey, &DictationInner::hotkey_text); }

void unbind_ptt_hotkey(AppState& app) { unbind(app, &DictationInner::ptt_hotkey, &DictationInner::ptt_hotkey_text); }

void handle_shortcut(AppState& app, const Hotkey& hotkey, KeyState key_state) {
  auto state = app.state<DictationState>();
  if (!state) return;
  bool dictation = false, ptt = false;
  {
    // Only the comparison runs under the lock. press and release take the same mutex themselves,
    // so the result is carried out in the two flags and the lock is dropped before they are
    // called.
    std::lock_guard lock(state->mutex);
    dictation = state->inner.hotkey && *state->inner.hotkey == hotkey;
    ptt = state->inner.ptt_hotkey && *state->inner.ptt_hotkey == hotkey;
  }
  // One hotkey bound to both is a dictation hotkey.
  if (dictation) {
    if (key_state == KeyState::released) release(app, state, false);
    else press(app, state, false);
  } else if (ptt) {
    if (key_state == KeyState::released) release(app, state, true);
    else press(app, state, true);
  }
}

// Reserves the microphone for voice chat and starts it. While `voice_mode` is set, hotkey presses
// are refused. A successful claim is ended by release_mic_from_voice_chat; a failed one leaves
// nothing to undo.
std::expected<void, std::string> claim_mic_for_voice_chat(AppState& app) {
  auto state = app.state<DictationState>();
  if (!state) return std::unexpected(std::string("no speech-to-text model selected"));
  {
    std::lock_guard lock(state->mutex);
    if (state->inner.voice_mode) return std::unexpected(std::string("voice mode is already on"));
    if (state->inner.recording || state->inner.busy) return std::unexpected(std::string("dictation is in progress"));
    if (!state->inner.model) return std::unexpected(std::string("no speech-to-text model selected"));
    // Checks and claim share one lock, so a hotkey press and voice chat cannot both get the
    // microphone.
    state->inner.voice_mode = true;
  }
  // Takes back the claim made above; the refusals before it had not changed anything yet.
  auto refuse = [&](std::string message) -> std::expected<void, std::string> {
    std::lock_guard lock(state->mutex);
    state->inner.voice_mode = false;
    return std::unexpected(std::move(message));
  };
  if (recording::holds_mic(app)) return refuse("meeting recording in progress");
  if (auto started = state->mic.start(app.events()); !started) {
    if (started.error().owner_text() == audio::kNoMicrophone) return refuse(std::string(audio::kNoMicrophone));
    return refuse("mic: " + started.error().message());
  }
  return {};
}

void release_mic_from_voice_chat(DictationState& state) {
  bool was_on = false;
  {
    std::lock_guard lock(state.mutex);
    // Only the call that really ends voice mode stops the microphone. A second call finds false
    // and leaves it alone, since a dictation take may be using it by then.
    was_on = std::exchange(state.inner.voice_mode, false);
  }
  if (was_on) (void)state.mic.stop();
}

// Writes the samples as 16-bit mono at 16000 Hz, so one second takes 32000 bytes besides the
// header. The prefix of an error names the step that failed: create, write or finalize.
std::expected<void, std::string> write_mono_wav(const std::filesystem::path& path, std::span<const float> samples) {
  std::vector<std::int16_t> pcm;
  pcm.reserve(samples.size());
  for (float s : samples) pcm.push_back(korvelith_speech::audio::f32_to_i16(s));
  auto bytes = korvelith_speech::audio::encode_wav_i16(pcm, 16000);
  // Only a take far beyond the 32-bit size of a WAV file has no header.
  if (!bytes) return std::unexpected("create: " + bytes.error());
  // A take is the owner's voice: readable by the owner only, and never written through
  // a file or link that was already there.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(std::string("create: ") + std::strerror(errno));
  const char* p = bytes->data();
  std::size_t left = bytes->size();
  // A write may take fewer bytes than asked, so the loop goes on from where it stopped; one
  // interrupted by a signal is simply tried again.
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept because the close that follows may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(std::string("write: ") + std::strerror(err));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so the take counts as written only when
  // this succeeds.
  if (::close(fd) != 0) return std::unexpected(std::string("finalize: ") + std::strerror(errno));
  return {};
}

}  // namespace korvelith_lib::dictation
