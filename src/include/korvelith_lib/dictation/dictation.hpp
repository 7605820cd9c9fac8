#pragma once

// Dictation and chat push-to-talk: two hold-to-talk global hotkeys over one shared
// microphone worker. Pressing a hotkey starts capturing; releasing it hands the take to a
// task that transcribes it and then pastes the text into the focused application
// (dictation) or sends it to the chat page as `chat-ptt:transcript` (push-to-talk).
//
// The one `DictationState` of the process also holds the owner's speech-to-text choice
// (model, language, whisper's flash-attention flag) and lends the microphone to voice
// chat, so that dictation, push-to-talk, voice chat and a meeting recording never capture
// at once.

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvelith_core/runtime.hpp"
#include "korvelith_lib/audio/mic_worker.hpp"
#include "korvelith_lib/stt/stt.hpp"
#include "korvelith_native/global_shortcuts.hpp"

namespace korvelith_lib {
class AppState;
}
namespace korvelith_lib::ipc {
class Dispatcher;
}

namespace korvelith_lib::dictation {

using korvelith_native::global_shortcuts::Hotkey;
using korvelith_native::global_shortcuts::KeyState;

struct DictationInner {
  std::optional<std::string> hotkey_text;      // the dictation accelerator as last bound
  std::optional<std::string> ptt_hotkey_text;  // the push-to-talk accelerator as last bound
  std::optional<std::string> language;         // none: the engine detects it
  std::optional<stt::SttModel> model;          // none: dictation is refused at the press
  std::optional<Hotkey> hotkey;
  std::optional<Hotkey> ptt_hotkey;
  bool recording = false;   // a take (either hotkey) is capturing
  bool busy = false;        // a released take is still being transcribed or delivered
  bool voice_mode = false;  // the microphone is lent to a voice chat
  // Every whisper start of the app uses it, until the owner's choice replaces it.
  bool flash_attn = true;
  // Whether the chosen model's server was started ahead of use: a choice bound with voice off
  // (for recordings) starts none, so turning voice on later must.
  bool preloaded = false;
};

struct DictationState {
  explicit DictationState(audio::MicWorker worker) : mic(std::move(worker)) {}
  audio::MicWorker mic;      // shared by dictation, push-to-talk and voice chat
  mutable std::mutex mutex;  // short bookkeeping only: never held across a microphone call
  DictationInner inner;
  // Counts the failures shown in the indicator, so that only the last one's time hides it.
  std::atomic<std::uint64_t> failures{0};
  // Set when the hotkeys stop at shut-down: a press still waiting on the microphone then
  // must not reach into the app, which may be gone by the time the wait ends.
  std::atomic<bool> closed{false};
};

// Starts the microphone worker thread "korvelith-mic".
std::shared_ptr<DictationState> new_state();
// Registers the process's one `DictationState`.
void install_state(AppState& app);

// The app's global-shortcut layer with `handle_shortcut` as its one handler, registered as
// shared state before any other (the X connection opens at the first registration). It
// stops with the event bridges at shut-down: no press or release is handled after that.
void install_shortcuts(AppState& app);

// The accelerator parsed, then registered in place of the bound dictation hotkey. Binding
// the hotkey already bound only replaces its text. After a refused registration the
// previous hotkey is registered again (cleared if that fails too). "parse: …", "register: …".
std::expected<void, std::string> bind_hotkey(AppState& app, std::string_view accelerator);
// The same for push-to-talk, except that the new hotkey is stored before registering: a
// refused one leaves push-to-talk without a working hotkey until the next bind.
std::expected<void, std::string> bind_ptt_hotkey(AppState& app, std::string_view accelerator);
// Takes the bound hotkey out and lets it go; nothing bound is no error.
void unbind_hotkey(AppState& app);
void unbind_ptt_hotkey(AppState& app);

// Every press and release of a registered hotkey. Refusals are reported as events only.
void handle_shortcut(AppState& app, const Hotkey& hotkey, KeyState state);

// `dictation:state` {"phase", "message"}; a failed emit is ignored.
void emit(AppState& app, std::string_view phase, std::optional<std::string> message = std::nullopt);
// A dictation that failed or was refused: `dictation:state` "error" with the reason, and the
// indicator shown for a few seconds so the owner sees it (over a recording's pill when one
// runs; the page draws the reason).
void tell_failure(AppState& app, const std::shared_ptr<DictationState>& state, std::string message);
// `chat-ptt:state`, the same form.
void emit_ptt(AppState& app, std::string_view phase, std::optional<std::string> message = std::nullopt);

// Copies of the owner's choice, read under the lock; none without a registered state.
std::optional<stt::SttModel> active_model(const AppState& app);
std::optional<std::string> active_language(const AppState& app);
// The flash-attention flag; true when no state is registered.
bool active_flash_attn(const AppState& app);
// The same of a state held outside the app (none: the default).
bool active_flash_attn(const std::shared_ptr<DictationState>& state);

// For voice chat: "voice mode is already on", "dictation is in progress", "no
// speech-to-text model selected", "meeting recording in progress", "mic: …".
std::expected<void, std::string> claim_mic_for_voice_chat(AppState& app);
// Ends the lending (if any) and drops what the microphone still held.
void release_mic_from_voice_chat(DictationState& state);

// A mono 16 kHz 16-bit PCM WAV file, created new (owner-only): "create: …", "write: …",
// "finalize: …".
std::expected<void, std::string> write_mono_wav(const std::filesystem::path& path, std::span<const float> samples);

// The take's text: the segment texts joined as they are (the callers trim). The take is
// written to a fresh owner-only folder in the temporary folder, removed afterwards.
korvelith_core::rt::Task<std::expected<std::string, std::string>> transcribe(AppState& app, stt::SttModel model,
                                                                             std::vector<float> samples,
                                                                             std::optional<std::string> language);
// The released takes: dictation pastes, push-to-talk hands the text to the chat page.
korvelith_core::rt::Task<void> on_release(AppState& app, std::shared_ptr<DictationState> state,
                                          std::vector<float> samples);
korvelith_core::rt::Task<void> ptt_on_release(AppState& app, std::shared_ptr<DictationState> state,
                                              std::vector<float> samples);

// The dictation commands: model choice, warming, both hotkeys, accessibility.
void install_dictation_commands(ipc::Dispatcher& dispatcher, AppState& app);

}  // namespace korvelith_lib::dictation
