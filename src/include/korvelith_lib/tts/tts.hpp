#pragma once

// The app's door to text to speech: the process's one TtsServers manager (registered at
// start-up, stopped at shut-down), whole WAV answers, the one speech stream of the process
// delivered as "tts:stream:<id>" events, model warm-up, download and deletion, and the
// reference voices (short recordings the cloning engines imitate) kept in one folder.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "korvelith_core/cancel.hpp"
#include "korvelith_core/json.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_speech/tts.hpp"

namespace korvelith_lib {
class AppState;
class Events;
}  // namespace korvelith_lib
namespace korvelith_lib::access {
class AccessState;
}
namespace korvelith_lib::ipc {
class Dispatcher;
}

namespace korvelith_lib::tts {

using korvelith_speech::tts::TtsServers;

// The manager on the app's sidecar resolver; starts nothing.
std::shared_ptr<TtsServers> new_state();
// Registers it as shared state, with its shut-down at the text-to-speech step.
void install_state(AppState& app);

// The result of tts_speak: {"mime", "data_base64"}, the WAV in standard Base64.
struct TtsAudio {
  std::string mime = "audio/wav";
  std::string data_base64;
  korvelith_core::json::OrderedJson to_json() const;
};

// The running stream task: cancelling the token aborts it (its reply stops being read).
struct StreamHandle {
  korvelith_core::CancelToken abort;
  std::string window;  // of the page that asked for it
};
// At most one stream task is known in the process; the lock is held only to compare the
// epoch and swap the handle, never across a wait.
struct StreamSlot {
  std::mutex mutex;
  std::optional<StreamHandle> handle;
  // The window of the newest request, while it waits for its sidecar.
  std::optional<std::string> pending_window;
};
extern StreamSlot STREAM;
// Raised by every stream request and every cancellation; a request publishes only while it
// still holds the value it raised it to.
extern std::atomic<std::uint64_t> STREAM_EPOCH;

// Emits {"cancelled": true, "done": true} on the stream's event when dropped before the
// stream task sent a final event of its own.
class DoneOnDrop {
 public:
  DoneOnDrop(Events& events, std::string event) : events_(&events), event_(std::move(event)) {}
  DoneOnDrop(DoneOnDrop&& other) noexcept
      : events_(other.events_), event_(std::move(other.event_)), sent_(std::exchange(other.sent_, true)) {}
  DoneOnDrop(const DoneOnDrop&) = delete;
  DoneOnDrop& operator=(const DoneOnDrop&) = delete;
  ~DoneOnDrop();

  // Set just before the task emits its own final event.
  void mark_sent() { sent_ = true; }
  const std::string& event() const { return event_; }

 private:
  Events* events_;
  std::string event_;
  bool sent_ = false;
};

// How long a stream may go without a frame before it is ended as stopped.
inline constexpr std::chrono::seconds kStreamGap{30};

// tts_speak_stream's body with the gap as a parameter (tests use a short one).
// The stream belongs to the page in `window`.
korvelith_core::rt::Task<std::expected<void, std::string>> speak_stream(Events& events,
                                                                        std::shared_ptr<TtsServers> servers,
                                                                        std::string stream_id,
                                                                        korvelith_speech::tts::SpeakRequest request,
                                                                        std::chrono::steady_clock::duration gap,
                                                                        std::string window = "main");
// Cancels whatever stream is current.
void tts_cancel_stream();
// Cancels the stream, running or waiting for its sidecar, that the page in `window` asked
// for: that page is gone.
void tts_cancel_stream_of(std::string_view window);

// None for none; else the canonical path of a clip inside the reference-voice folder, or
// the refusal.
std::expected<std::optional<std::string>, std::string> confine_ref(const std::optional<std::string>& ref);

// One character out per character in: ASCII letters lower-cased, digits kept, anything
// else (each non-ASCII character whole) "-".
std::string clean_voice_name(std::string_view stem);

// tts_import_voice's body, with the import time given; the command passes the clock's.
std::expected<std::string, std::string> import_voice(const access::AccessState& access, std::string_view src,
                                                     std::uint64_t now_ms);

// The eleven text-to-speech and reference-voice commands.
void install_tts_commands(ipc::Dispatcher& dispatcher, AppState& app);

}  // namespace korvelith_lib::tts
