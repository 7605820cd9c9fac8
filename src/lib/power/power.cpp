/*
 * Pauses inference while the machine runs on battery with its lid closed, if the option allows it,
 * and installs the two commands that change power behaviour. Reports from the platform watcher
 * arrive in on_power and option changes in set_pause_option; both end in apply_locked, which works
 * out the pause afresh under state_mutex. A second mutex covers starting and stopping the watcher.
 */
#include "korvelith_lib/power/power.hpp"

#include "korvelith_core/llama.hpp"
#include "korvelith_core/log.hpp"
#include "korvelith_core/power.hpp"
#include "korvelith_core/sidecar.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"
#include "korvelith_native/power_watch.hpp"
#include "korvelith_speech/granite.hpp"
#include "korvelith_speech/tts.hpp"
#include "korvelith_speech/whisper.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace korvelith_lib::power {

namespace {

// Guarded by state_mutex. Both start false, so nothing is paused before the first report arrives.
struct PowerState {
  bool on_battery = false;
  bool lid_closed = false;
};

std::atomic<bool> pause_option{true};
// Serialises every evaluation, so that the pause always follows the latest values.
std::mutex& state_mutex = *new std::mutex;
// Allocated and never freed, like the mutexes, so a report that comes in during process exit still
// finds them alive.
PowerState& power_state = *new PowerState;

std::mutex& watch_mutex = *new std::mutex;
std::unique_ptr<korvelith_native::PowerWatch>& watch = *new std::unique_ptr<korvelith_native::PowerWatch>;
// Stays true after a failed start and after stop, so the watch is attempted once per process.
bool watch_started = false;

// The caller must hold state_mutex. With the option on, battery and closed lid give a pause;
// plugging in, opening the lid or turning the option off each lifts it.
void apply_locked() {
  bool paused = pause_option.load() && power_state.on_battery && power_state.lid_closed;
  if (korvelith_core::power::set_inference_paused(paused))
    korvelith_core::log::info("power", "inference {}", paused ? "paused: on battery with the lid closed" : "resumed");
}

}  // namespace

void start() {
  std::lock_guard lock(watch_mutex);
  if (watch_started) return;
  watch_started = true;
  auto started = korvelith_native::watch_power(on_power);
  if (!started) {
    korvelith_core::log::line("power", "could not watch battery/lid state; inference will not pause");
    return;
  }
  watch = std::move(*started);
}

void stop() {
  std::unique_ptr<korvelith_native::PowerWatch> ending;
  {
    std::lock_guard lock(watch_mutex);
    // Moved out under the lock and destroyed after it, so the watcher's teardown does not hold
    // watch_mutex. With no watcher, the reset does nothing.
    ending = std::move(watch);
  }
  ending.reset();
}

void on_power(bool on_battery, bool lid_closed) {
  std::lock_guard lock(state_mutex);
  power_state.on_battery = on_battery;
  power_state.lid_closed = lid_closed;
  apply_locked();
}

void apply() {
  std::lock_guard lock(state_mutex);
  apply_locked();
}

void set_pause_option(bool enabled) {
  // Stored before apply, which reads it back under the lock; the other order would evaluate the
  // old value.
  pause_option.store(enabled);
  apply();
}

void install_power_commands(ipc::Dispatcher& dispatcher, AppState&) {
  dispatcher.handle(
      "set_pause_inference_on_battery_lid_closed", [](ipc::Call&, bool enabled) { set_pause_option(enabled); },
      ipc::arg<bool>("enabled"));
  dispatcher.handle(
      "set_sidecar_yield_to_foreground",
      [](ipc::Call& call, bool enabled) {
        korvelith_core::sidecar::set_yield_to_foreground(enabled);
        // Through the handles: a pid read earlier may have been reaped and reused.
        if (auto llama = call.app.state<korvelith_core::llama::LlamaServer>()) {
          const std::string_view label = llama->label();
          llama->for_each_server_process([&](const korvelith_core::sidecar::ChildHandle& child) {
            korvelith_core::sidecar::set_process_background(child, label, enabled);
          });
        }
        // These servers pass their label along with each child, unlike the llama server above,
        // whose label is read once. A server absent from the app state is skipped.
        auto apply = [enabled](const korvelith_core::sidecar::ChildHandle& child, std::string_view label) {
          korvelith_core::sidecar::set_process_background(child, label, enabled);
        };
        if (auto whisper = call.app.state<korvelith_speech::whisper::WhisperServer>())
          whisper->for_each_server_process(apply);
        if (auto granite = call.app.state<korvelith_speech::granite::GraniteMlx>())
          granite->for_each_server_process(apply);
        if (auto tts = call.app.state<korvelith_speech::tts::TtsServers>()) tts->for_each_server_process(apply);
      },
      ipc::arg<bool>("enabled"));
}

}  // namespace korvelith_lib::power
