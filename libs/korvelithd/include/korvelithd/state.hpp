#pragma once

// The state every route of one daemon instance shares: options and configuration, the
// model-server slots with their in-flight counters and last-use stamps, the stop signal,
// the live watchers, the connection information and the services installed once at start.

#include <korvelith_core/async_mutex.hpp>
#include <korvelith_core/cancel.hpp>
#include <korvelith_core/hf/download.hpp>
#include <korvelith_core/http_client.hpp>
#include <korvelith_core/llama.hpp>
#include <korvelith_core/runtime.hpp>
#include <korvelith_core/secret.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvelithd/config.hpp"
#include "korvelithd/runtime_config.hpp"
#include "korvelithd/upstream.hpp"

namespace korvelith_agent::agent {
class Agent;
}
// Filled in by the issues that build them; the state only holds them.
namespace korvelith_agent::channels::devices {
class DeviceRegistry;
}
namespace korvelith_agent::channels::apns {
class ApnsChannel;
}
namespace korvelithd::sync {
class SyncStore;
}
namespace korvelithd::speech {
class Speech;
}
namespace korvelithd::resolve {
class Catalog;
}

namespace korvelithd::routes {

// One address under which clients reach the daemon, as `/connection` lists it.
struct AdvertisedAddress {
  std::string kind;  // "lan" or "tailscale"
  std::string url;
  std::string ip_url;
  bool operator==(const AdvertisedAddress&) const = default;
};

struct ConnectionInfo {
  std::vector<AdvertisedAddress> addresses;
  std::optional<std::string> tls_pin;
};

}  // namespace korvelithd::routes

namespace korvelithd::state {

using korvelith_core::llama::LlamaServer;

enum class Slot : std::uint8_t { Chat = 0, Embeddings = 1, Transcription = 2, Speech = 3 };
inline constexpr std::size_t kSlotCount = 4;
std::string_view label(Slot slot);

// How the app lends the daemon its embedding server.
class EmbedServers {
 public:
  virtual ~EmbedServers() = default;
  // The server for the current embedding choice, created on first use.
  virtual std::expected<std::shared_ptr<LlamaServer>, std::string> get() = 0;
  // The server held now, if any; never creates one.
  virtual std::shared_ptr<LlamaServer> current() = 0;
};

// The failure of making a model server ready.
struct LoadError {
  struct Busy {
    std::string model;   // of the slot that is answering a request
    std::string reason;  // why the requested server did not start
    Slot slot;
  };
  // The slot's server would have to start again with other settings while it answers
  // another request: a restart would cut that answer off.
  struct InUse {
    std::string model;  // the running one
    Slot slot;
  };
  std::variant<std::string, Busy, InUse> value;

  static LoadError other(std::string message) { return {std::move(message)}; }
  static LoadError busy(std::string model, std::string reason, Slot slot) {
    return {Busy{std::move(model), std::move(reason), slot}};
  }
  static LoadError in_use(std::string model, Slot slot) { return {InUse{std::move(model), slot}}; }
  bool is_busy() const { return std::holds_alternative<Busy>(value); }
  bool is_in_use() const { return std::holds_alternative<InUse>(value); }
  std::string text() const;
};

class AppState;

// One request counted on a slot; dropping it ends the request and stamps the slot's last use.
class InFlight {
 public:
  InFlight(std::shared_ptr<const AppState> state, Slot slot);
  InFlight(InFlight&& other) noexcept;
  InFlight& operator=(InFlight&&) = delete;
  InFlight(const InFlight&) = delete;
  ~InFlight();
  Slot slot() const { return slot_; }
  // From now on the request is answered by the slot's running server, which must not be
  // restarted under it.
  void serving();

 private:
  std::shared_ptr<const AppState> state_;
  Slot slot_;
  bool serving_ = false;
  LlamaServer::Answer answer_;  // the server's own count of the answers it gives
};

// One live watcher of a session; dropping it ends the watch.
class WatchGuard {
 public:
  WatchGuard(std::shared_ptr<const AppState> state, std::string key);
  WatchGuard(WatchGuard&& other) noexcept;
  WatchGuard& operator=(WatchGuard&&) = delete;
  WatchGuard(const WatchGuard&) = delete;
  ~WatchGuard();

 private:
  std::shared_ptr<const AppState> state_;
  std::string key_;
};

// A value installed at most once, then read from any task.
template <class T>
class Installed {
 public:
  // False when a value was installed already (the new one is dropped).
  bool install(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    if (value_) return false;
    value_ = std::move(value);
    return true;
  }
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

// The proxy client's options for a request whose answer comes whole: a streamed answer
// may run for as long as its pieces keep coming, and a whole one is silent for all that
// time, so it waits kWholeAnswerWaits read timeouts for its head instead of one. Still
// bounded, for a model server that hangs.
inline constexpr int kWholeAnswerWaits = 10;
korvelith_core::http::Options whole_answer_options(korvelith_core::http::Options options);

class AppState : public std::enable_shared_from_this<AppState> {
  struct Private {};

 public:
  // Loads the stored overrides of `models_dir`; creates a fresh download state whose
  // files go to `models_dir`, and a progress broadcast. `api_key`: none serves without a key (the loopback rules apply).
  static std::shared_ptr<AppState> create(std::shared_ptr<LlamaServer> chat, std::shared_ptr<EmbedServers> embed,
                                          std::filesystem::path models_dir, config::Cli cli, config::FileConfig file,
                                          std::optional<std::string> api_key, korvelith_core::http::Options client);
  AppState(Private, std::shared_ptr<LlamaServer> chat, std::shared_ptr<EmbedServers> embed,
           std::filesystem::path models_dir, config::Cli cli, config::FileConfig file,
           std::optional<std::string> api_key, korvelith_core::http::Options client);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Fixed at creation.
  const config::Cli cli;
  const config::FileConfig file;
  const std::filesystem::path models_dir;
  runtime_config::RuntimeConfig runtime;
  const std::optional<korvelith_core::SecretString> api_key;
  const std::shared_ptr<LlamaServer> chat;
  const std::shared_ptr<EmbedServers> embed;
  const korvelith_core::http::Options client;  // forwards requests to the model servers
  // For requests whose answer comes whole: the model server sends nothing, not even the
  // head, until it has computed all of it, so these wait longer for their first byte (see
  // whole_answer_options).
  const korvelith_core::http::Options whole_client;
  // The connections to the model servers, kept between forwarded requests (with the
  // timeouts of `client`): a forwarded request does not wait for a connection to be set
  // up, nor the server for one to be accepted.
  const std::shared_ptr<upstream::Pool> upstream;
  const std::shared_ptr<korvelith_core::hf::HfState> hf;
  korvelith_core::hf::ProgressSender progress;

  // Written by the start before the state is shared; read-only afterwards.
  std::string daemon_id;
  std::string name;
  bool in_app = false;
  std::shared_ptr<speech::Speech> speech;
  std::shared_ptr<LlamaServer> transcription;  // the daemon's own; never inside the app
  std::shared_ptr<resolve::Catalog> catalog;   // of `models_dir`, made by create()

  // ---- slots ----
  std::expected<std::shared_ptr<LlamaServer>, std::string> supervisor(Slot slot) const;
  // The chat server, the embedding server the app holds now, the transcription server.
  std::vector<std::shared_ptr<LlamaServer>> supervisors() const;
  InFlight begin_request(Slot slot) const;
  std::uint64_t in_flight(Slot slot) const;
  // Of those, the requests that the slot's running server answers now.
  std::uint64_t serving(Slot slot) const;
  // Held by whoever decides whether the slot's server starts (again) and through that
  // start, so that starts with different settings, and the check that no answer is in
  // progress, do not interleave.
  korvelith_core::AsyncMutex& start_lock(Slot slot) const { return start_locks_[static_cast<std::size_t>(slot)]; }
  // When a request on the slot last began or ended; none before the first.
  std::optional<std::chrono::steady_clock::time_point> last_use(Slot slot) const;

  std::optional<std::uint32_t> running_n_ctx(std::string_view model) const;
  std::optional<std::uint16_t> running_port_for(std::string_view model) const;
  std::optional<std::vector<std::string>> running_effort_levels(std::string_view model) const;
  bool is_using(std::string_view model) const;
  void shutdown_using(std::string_view model) const;
  void shutdown_slot(Slot slot) const;
  // Ends every model and speech server but those answering a request at this moment (of
  // the daemon or of the app itself), and names those it left running: a slot ("chat",
  // "embeddings", "transcription") or a speech engine ("whisper", "tts", "granite").
  std::vector<std::string> shutdown_servers() const;

  korvelith_core::llama::LaunchParams launch_params(std::string_view id,
                                                    const config::RequestOverrides& request) const;

  // ---- installed once ----
  // A second installation is a programming error: it throws std::logic_error with
  // "assistant installed twice" (and likewise for the others).
  void set_assistant(std::shared_ptr<korvelith_agent::agent::Agent> agent);
  void set_sync(std::shared_ptr<sync::SyncStore> store);
  void set_devices(std::shared_ptr<korvelith_agent::channels::devices::DeviceRegistry> devices);
  void set_apns(std::shared_ptr<korvelith_agent::channels::apns::ApnsChannel> channel);
  std::shared_ptr<korvelith_agent::agent::Agent> assistant() const { return agent_.get(); }
  std::shared_ptr<sync::SyncStore> sync() const { return sync_.get(); }
  std::shared_ptr<korvelith_agent::channels::devices::DeviceRegistry> devices() const { return devices_.get(); }
  std::shared_ptr<korvelith_agent::channels::apns::ApnsChannel> apns() const { return apns_.get(); }

  // ---- stop signal ----
  void begin_shutdown() const { stop_.cancel(); }
  bool stopping() const { return stop_.is_cancelled(); }
  // Completes once shutdown has begun; at once when it already has.
  korvelith_core::rt::Task<void> stopped() const;
  // The same signal as a token, to race a wait against (korvelith_core::until_cancelled).
  const korvelith_core::CancelToken& stop_token() const { return stop_; }

  // ---- watchers ----
  WatchGuard watch(std::string_view key) const;
  bool watching(std::string_view key) const;

  // ---- connection information ----
  routes::ConnectionInfo connection() const;
  void set_addresses(std::vector<routes::AdvertisedAddress> addresses) const;
  void set_tls_pin(std::optional<std::string> pin) const;

 private:
  friend class InFlight;
  friend class WatchGuard;
  void stamp(Slot slot) const;

  mutable std::array<std::atomic<std::uint64_t>, kSlotCount> in_flight_{};
  mutable std::array<std::atomic<std::uint64_t>, kSlotCount> serving_{};
  mutable std::array<korvelith_core::AsyncMutex, kSlotCount> start_locks_;
  mutable std::mutex last_use_mutex_;
  mutable std::array<std::optional<std::chrono::steady_clock::time_point>, kSlotCount> last_use_{};

  korvelith_core::CancelToken stop_;

  mutable std::mutex watchers_mutex_;
  mutable std::map<std::string, std::uint64_t, std::less<>> watchers_;

  mutable std::mutex connection_mutex_;
  mutable routes::ConnectionInfo connection_;

  Installed<korvelith_agent::agent::Agent> agent_;
  Installed<sync::SyncStore> sync_;
  Installed<korvelith_agent::channels::devices::DeviceRegistry> devices_;
  Installed<korvelith_agent::channels::apns::ApnsChannel> apns_;
};

}  // namespace korvelithd::state
