#pragma once

// The daemon as the app runs it inside its own process: one start builds an instance
// (state, router, sync store, one server task per address on one shared port), one stop
// ends it without stopping any model server it borrowed.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <korvelith_core/runtime.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvelithd/config.hpp"
#include "korvelithd/state.hpp"
#include "korvelithd/tls.hpp"

namespace korvelithd::embed {

namespace asio = boost::asio;

// The daemon's command description with every environment binding removed, so nothing
// in the app's environment reaches the embedded daemon's options.
config::Command embedded_command();

// Exactly `korvelithd --models-dir <folder>` parsed against `embedded_command`: every
// other option keeps its default. The parser's text on failure.
std::expected<config::Cli, std::string> embedded_cli(const std::filesystem::path& models_dir);

struct TlsOptions {
  std::vector<asio::ip::address> addresses;  // served over TLS
  std::shared_ptr<const tls::Identity> identity;
};

struct PortRange {
  std::uint16_t first = 8192;
  std::uint16_t last = 8199;  // inclusive; below `first` is an empty range
};

struct EmbedOptions {
  config::FileConfig file;
  std::filesystem::path models_dir;
  std::vector<asio::ip::address> addresses;  // tried in this order
  std::string api_key;
  std::string daemon_id;
  std::string name;
  std::optional<TlsOptions> tls;
  std::optional<std::filesystem::path> sync_dir;  // none: sync is off
  std::shared_ptr<speech::Speech> speech;
  PortRange ports;
};

struct Bound {
  asio::ip::tcp::endpoint addr;
  bool tls = false;
};

struct EmbeddedStatus {
  std::vector<Bound> bound;  // in the order of the options' addresses
  std::vector<std::pair<asio::ip::address, std::string>> skipped;
  std::optional<std::string> sync_error;
  bool assistant = false;
  bool push = false;
};

inline constexpr std::string_view kSyncOff = "sync is off";

class Embedded {
 public:
  // Asynchronous, on the runtime. The chat server, the embedding servers and the agent
  // are borrowed: the instance never stops them.
  static korvelith_core::rt::Task<std::expected<Embedded, std::string>> start(
      EmbedOptions options, std::shared_ptr<state::LlamaServer> chat, std::shared_ptr<state::EmbedServers> embed,
      std::shared_ptr<korvelith_agent::agent::Agent> agent);

  // The same start for a daemon of its own process: its command line as given, a key
  // that may be absent, `host` "daemon" in `/healthz`.
  static korvelith_core::rt::Task<std::expected<Embedded, std::string>> start_standalone(
      config::Cli cli, EmbedOptions options, std::optional<std::string> api_key,
      std::shared_ptr<state::LlamaServer> chat, std::shared_ptr<state::EmbedServers> embed);

  Embedded() = default;  // a spent handle
  Embedded(Embedded&&) noexcept;
  Embedded& operator=(Embedded&&) noexcept;
  ~Embedded();

  // What `stop` gives the connections unless told otherwise.
  static constexpr std::chrono::seconds kStopGrace{5};

  // Stops serving: the server tasks get `grace` in all to finish their connections, then
  // those still at work are aborted. Call once; the handle is spent afterwards.
  korvelith_core::rt::Task<void> stop(std::chrono::steady_clock::duration grace = kStopGrace);

  // Replaces the advertised addresses `/connection` reports.
  void set_addresses(std::vector<routes::AdvertisedAddress> addresses) const;

  const EmbeddedStatus& status() const { return status_; }
  const std::shared_ptr<state::AppState>& state() const { return state_; }
  const std::shared_ptr<korvelith_agent::agent::Agent>& agent() const { return agent_; }

  struct ServerTask;  // one serving task and the means to abort it

 private:
  static korvelith_core::rt::Task<std::expected<Embedded, std::string>> launch(
      config::Cli cli, EmbedOptions options, std::optional<std::string> api_key, bool in_app,
      std::shared_ptr<state::LlamaServer> chat, std::shared_ptr<state::EmbedServers> embed,
      std::shared_ptr<korvelith_agent::agent::Agent> agent);
  // The steps of a start once `out` has its state: the sync store, the assistant, the
  // listeners. A failure is undone by `launch`.
  static korvelith_core::rt::Task<std::expected<void, std::string>> bring_up(Embedded& out, EmbedOptions& options);
  std::vector<std::shared_ptr<ServerTask>> handles_;
  EmbeddedStatus status_;
  std::shared_ptr<state::AppState> state_;
  std::shared_ptr<korvelith_agent::agent::Agent> agent_;
};

// Whether `ip` is a loopback address: 127/8 or exactly ::1.
bool is_loopback(const asio::ip::address& ip);

// The binding of one start, on its own: the first port of `ports` on which no address
// is in use, with the addresses that failed otherwise (non-loopback only).
struct Binding {
  std::vector<asio::ip::tcp::acceptor> listeners;
  std::vector<std::pair<asio::ip::address, std::string>> skipped;
};
std::expected<Binding, std::string> bind_addresses(const std::vector<asio::ip::address>& addresses, PortRange ports);

}  // namespace korvelithd::embed
