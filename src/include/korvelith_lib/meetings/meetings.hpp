#pragma once

// Which processes use a microphone, for the meeting prompt and the call watch: the
// platform layer's list read into records and sorted, the IPC commands that give it to
// the pages, and the meeting microphone watch, a thread that reads the list every 2 s
// and emits `meetings:mic-users` whenever it changed.
//
// Lock: `MeetingsState`'s mutex guards only the running watch's stop flag (and the
// threads still ending); it is never held while the list is read.

#include "korvelith_core/json.hpp"
#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_native/meetings.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvelith_lib::ipc {
class Dispatcher;
}

namespace korvelith_lib::meetings {

// One process running audio input (pid, bundle_id, name, is_app); its JSON form is
// korvelith_native::meetings::to_json.
using MicUser = korvelith_native::meetings::MicUser;

namespace ffi {
// Takes over a text of the platform layer: none stays none; invalid UTF-8 becomes U+FFFD.
std::optional<std::string> take(std::optional<std::string> text);
}  // namespace ffi

// A platform text read as the list: every key required, `pid` within 32 bits, unknown keys
// ignored; sorted by `bundle_id` byte by byte, then by pid.
std::expected<std::vector<MicUser>, std::string> parse_mic_users(std::string_view text);

// The processes using a microphone now, sorted as above; "could not read the audio
// process list" when the sound server cannot be asked. Blocks for at most a few seconds;
// any thread.
std::expected<std::vector<MicUser>, std::string> read_mic_users();

class MeetingsState {
 public:
  ~MeetingsState();

  // Switches the watch on (one thread, however often) or off. On starts the thread
  // "meeting-mic-watch", which emits through `app`'s events; fails with "spawn watcher:
  // {error}" when it cannot be started. Returns at once: a thread switched off ends by
  // itself within one cycle.
  std::expected<void, std::string> set_watch(AppState& app, bool enabled);
  // Stops the watch and waits for every watch thread to end (each within one read).
  void shutdown();

  // Watch threads not yet ended (the running one and those still finishing a cycle).
  std::size_t threads() const;

 private:
  struct Flag {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::atomic<bool> ended{false};
  };
  struct Running {
    std::shared_ptr<Flag> flag;
    std::thread thread;
  };
  void reap_locked();

  mutable std::mutex mutex_;
  std::shared_ptr<Flag> current_;     // the running watch's flag; none while off
  std::vector<Running> threads_;      // every watch thread not joined yet
};

std::shared_ptr<MeetingsState> new_state();
// Registers the state and its shut-down step.
void install_state(AppState& app);

// Installs `meeting_mic_users` and `meeting_mic_watch`.
void install_meetings_commands(ipc::Dispatcher& dispatcher, AppState& app);

}  // namespace korvelith_lib::meetings
