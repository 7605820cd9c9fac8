#pragma once

// The embedded daemon as the app hosts it: the one local-server state, the status the
// pages show, the restart that stops the running instance and starts a fresh one with
// the wanted switches, the address watch that restarts it when the machine's addresses
// change, and the embedding servers the app lends it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvelith_core/async_mutex.hpp"
#include "korvelith_core/cancel.hpp"
#include "korvelith_core/json.hpp"
#include "korvelith_core/llama.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_lib/serve/addresses.hpp"
#include "korvelith_lib/dictation/dictation.hpp"
#include "korvelith_speech/granite.hpp"
#include "korvelith_speech/tts.hpp"
#include "korvelith_speech/whisper.hpp"
#include "korvelithd/embed.hpp"
#include "korvelithd/state.hpp"

namespace korvelith_lib {
class AppState;
class EventGate;
}
namespace korvelith_lib::assistant {
class AssistantState;
}
namespace korvelith_lib::ipc {
class Dispatcher;
}

namespace korvelith_lib::serve {

// Shortens the address watch's period (milliseconds) for tests; 30 s otherwise.
inline constexpr const char* kWatchSetting = "KORVELITH_SERVE_WATCH_MS";
inline constexpr std::chrono::seconds kWatchPeriod{30};
inline constexpr korvelithd::embed::PortRange kPorts{8192, 8199};
// How long the shut-down waits for the running instance to stop, and again for the
// remote links: well inside the whole shut-down's own deadline, so the steps after this
// one still run.
inline constexpr std::chrono::milliseconds kShutdownLimit{1500};
// What the running instance's connections get, within that, to finish before they are
// aborted: a request still at work must not go on reaching the agent after the step.
inline constexpr std::chrono::milliseconds kShutdownGrace{1000};

struct ServeStatus {
  enum class State { Off, Starting, On, Error };
  State state = State::Off;
  std::optional<std::string> error;  // in Error only
  std::optional<std::uint16_t> port;
  std::vector<Address> addresses;
  std::optional<std::string> api_key;
  std::optional<std::string> daemon_id;
  std::optional<std::string> name;
  bool assistant = false;
  std::optional<std::string> sync_error;
  bool push = false;
  std::optional<std::string> tls_pin;

  static ServeStatus of(State state) {
    ServeStatus s;
    s.state = state;
    return s;
  }
  static ServeStatus failed(std::string message) {
    ServeStatus s = of(State::Error);
    s.error = std::move(message);
    return s;
  }
};
std::string_view state_name(ServeStatus::State state);  // "off", "starting", "on", "error"
// The eleven keys in order, absent values as null.
korvelith_core::json::OrderedJson to_json(const ServeStatus& status);

struct Switches {
  bool enabled = false;
  bool lan = false;
};

// The running instance and the host list it was started with.
struct Running {
  korvelithd::embed::Embedded daemon;
  HostList hosts;
};

class ServeState {
 public:
  // `events` reaches the pages (none: statuses are only stored).
  explicit ServeState(std::shared_ptr<EventGate> events = nullptr) : events_(std::move(events)) {}
  ServeState(const ServeState&) = delete;
  ServeState& operator=(const ServeState&) = delete;

  ServeStatus status() const;
  std::optional<Switches> switches() const;
  void set_switches(Switches switches);

  // Held for a whole restart, so starts and stops never interleave.
  korvelith_core::AsyncMutex& restart_lock() { return restart_; }
  // The running instance; only while holding `restart_lock` (the guard proves it).
  std::optional<Running>& running(const korvelith_core::AsyncMutex::Guard& held);

  // Cancelled at the app's shut-down: the address watch ends and no restart starts an
  // instance again.
  const korvelith_core::CancelToken& closed() const { return closed_; }

 private:
  friend void set_status(ServeState& state, ServeStatus status);
  std::shared_ptr<EventGate> events_;
  mutable std::mutex status_mutex_;
  ServeStatus status_;
  mutable std::mutex switches_mutex_;
  std::optional<Switches> switches_;
  korvelith_core::AsyncMutex restart_;
  std::optional<Running> running_;
  korvelith_core::CancelToken closed_;
};

// A fresh state; starts nothing.
std::shared_ptr<ServeState> new_state(std::shared_ptr<EventGate> events = nullptr);
// Registers the state of `app`, its statuses reaching the app's pages, and its shut-down
// step.
void install_state(AppState& app);
// The shut-down step: closes the state, then stops the running instance and every remote
// link, waiting at most kShutdownLimit for each.
void shutdown(AppState& app);

// Stores `status`, then emits it as `serve:status` (outside the lock).
void set_status(ServeState& state, ServeStatus status);

// What a restart uses of the app; safe to keep in a task that outlives the app's state.
struct Host {
  std::shared_ptr<ServeState> serve;
  std::shared_ptr<korvelith_core::llama::LlamaServer> chat;
  std::shared_ptr<assistant::AssistantState> assistant;
  // The speech engines lent to every instance, and the dictation settings they follow.
  std::shared_ptr<korvelith_speech::whisper::WhisperServer> whisper;
  std::shared_ptr<korvelith_speech::tts::TtsServers> tts;
  std::shared_ptr<korvelith_speech::granite::GraniteMlx> granite;
  std::shared_ptr<dictation::DictationState> dictation;
};
Host host_of(AppState& app);

// Stops the running instance, then starts one when serving is wanted (see the status).
korvelith_core::rt::Task<void> restart(Host host);
// The start of one instance: its status ("on") and its Running, or the message.
korvelith_core::rt::Task<std::expected<std::pair<ServeStatus, Running>, std::string>> start(const Host& host,
                                                                                             bool lan);
// A restart on its own task: the assistant opened or closed.
void agent_changed(AppState& app);

// Every period, restarts a running instance whose host list no longer matches the
// machine's. Started once by the setup hook.
void spawn_address_watch(AppState& app);

// The app's embedding servers lent to the daemon: the assistant's embedding slot.
class AppEmbedServers : public korvelithd::state::EmbedServers {
 public:
  explicit AppEmbedServers(std::shared_ptr<assistant::AssistantState> assistant) : assistant_(std::move(assistant)) {}
  std::expected<std::shared_ptr<korvelith_core::llama::LlamaServer>, std::string> get() override;
  std::shared_ptr<korvelith_core::llama::LlamaServer> current() override;

 private:
  std::shared_ptr<assistant::AssistantState> assistant_;
};

// serve_configure and serve_status.
void install_serve_commands(ipc::Dispatcher& dispatcher, AppState& app);

}  // namespace korvelith_lib::serve
