#pragma once

// Links to another machine's embedded daemon, used by the pages as a model provider: the
// records of what was learned about each provider (`remote-links.json` in the private
// folder), the running links with their local forwarding listeners, opening a link
// (probing, learning the daemon's addresses and pin) and forgetting one.

#include <boost/asio/ip/tcp.hpp>

#include <atomic>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvelith_core/async_mutex.hpp"
#include "korvelith_core/cancel.hpp"
#include "korvelith_core/json.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_core/secret.hpp"
#include "korvelith_lib/remote_link/probe.hpp"
#include "korvelithd/http.hpp"
#include "korvelithd/router.hpp"

namespace korvelith_lib {
class AppState;
}
namespace korvelith_lib::ipc {
class Dispatcher;
}

namespace korvelith_lib::remote_link {

inline constexpr std::string_view kRecordFile = "remote-links.json";
inline constexpr std::chrono::seconds kReprobePeriod{30};
// A forwarded request body is read whole up to this size.
inline constexpr std::size_t kMaxForwardBody = 256u << 20;
// What all of one link's requests may hold of bodies at once. The listener is open to
// every local program (and to a web page's plain cross-origin POST), so this, not the
// number of callers, bounds the memory they can make the app hold.
inline constexpr std::size_t kLinkBodyBudget = 512u << 20;
// Connections one link's listener serves at once, and of those one peer address's (a full
// listener, or a full share, makes room by closing its oldest connection without a request).
inline constexpr std::size_t kLinkConnections = 32;
inline constexpr std::size_t kLinkConnectionsPerPeer = 16;
// The least rate at which a request body must arrive, in bytes a second (after the
// listener's I/O time): a 256 MiB body has at most about five minutes.
inline constexpr std::uint64_t kLinkBodyRate = 1u << 20;

struct Record {
  std::string daemon_id;               // empty until a daemon was reached
  std::vector<std::string> addresses;  // root URLs
  std::optional<std::string> pin;
  bool operator==(const Record&) const = default;
};

// The records and the file they are kept in (none: kept in memory only).
struct Store {
  std::optional<std::filesystem::path> path;
  std::map<std::string, Record> records;

  // All records from `path`; none from a missing, unreadable or ill-formed file, or one
  // whose single record lacks a required key.
  static Store load(std::optional<std::filesystem::path> path);
  // Writes every record owner-only; a failure is the line "[remote-link] could not save {path}".
  void save() const;
};

// The payload of `remote-link:changed`.
struct Changed {
  std::string provider_id;
  std::optional<std::string> active;
};
korvelith_core::json::OrderedJson to_json(const Changed& changed);

// The result of remote_link_open.
struct OpenResult {
  enum class Kind { Daemon, NotDaemon, Unreachable } kind = Kind::Unreachable;
  std::string daemon_id;
  std::string local_base;
  std::optional<std::string> active;
};
korvelith_core::json::OrderedJson to_json(const OpenResult& result);

struct LinkState {
  std::vector<std::string> candidates;  // best rank first; fixed for the link's life
  std::optional<std::string> active;
  Clients clients;
};

class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(std::string provider_id, std::string daemon_id, std::string root, std::string path,
       std::optional<korvelith_core::SecretString> api_key, boost::asio::ip::tcp::endpoint local,
       std::function<void(const Changed&)> on_change, LinkState state);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  const std::string provider_id, daemon_id, root, path;
  const boost::asio::ip::tcp::endpoint local;

  // The key the link was opened with, wiped when the link stops.
  const std::optional<korvelith_core::SecretString>& api_key() const { return api_key_; }

  std::string local_base() const;
  OpenResult result() const;
  std::pair<Clients, std::vector<std::string>> snapshot() const;
  std::optional<std::string> active() const;
  // Clears `active` when it is `url`; emits nothing.
  void drop_active(const std::string& url);
  // Probes the candidates again for this link's daemon; the new active address. Emits
  // `remote-link:changed` when it changed.
  korvelith_core::rt::Task<std::optional<std::string>> rechoose();
  // Ends the listener (its port closes at once) and the re-probe task, and wipes the key;
  // once.
  void stop();
  // The token that ends the link's tasks.
  const korvelith_core::CancelToken& stopped() const { return stop_; }

 private:
  std::optional<korvelith_core::SecretString> api_key_;
  std::once_flag key_wiped_;
  std::function<void(const Changed&)> on_change_;
  mutable std::mutex state_mutex_;
  LinkState state_;
  korvelith_core::AsyncMutex rechoose_lock_;
  korvelith_core::CancelToken stop_;
};

// What a pairing link told about the daemon.
struct PairingHint {
  std::optional<std::string> daemon_id;
  std::vector<std::string> alts;
  std::optional<std::string> pin;
};
// An object {"daemon_id","alts","pin"} or the array [daemon_id, alts, pin]; the reason
// when it is neither.
std::expected<PairingHint, std::string> read_pairing(const korvelith_core::json::OrderedJson& value);

// The body of `/v1/connection` as a link reads it.
struct ConnectionAnswer {
  std::string daemon_id;
  std::vector<std::pair<std::string, std::string>> addresses;  // url, ip_url
  std::optional<std::string> tls_pin;
};

// "scheme://host:port" of an http(s) URL, host lower case, the port always written.
std::optional<std::string> root_of(std::string_view text);
// The URL's path without trailing slashes; empty when it does not parse.
std::string path_of(std::string_view text);

// GET {url}/v1/connection with the key: the answer when it comes within 4 s (the body
// within 4 s more) with a 2xx and the id `daemon_id`.
korvelith_core::rt::Task<std::optional<ConnectionAnswer>> learn(std::string url, std::string daemon_id,
                                                                const std::optional<korvelith_core::SecretString>& api_key,
                                                                Clients clients);

// A number of bytes that request bodies hold charges of while they are in memory. Shared:
// a charge keeps the budget it came from.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  std::size_t held() const { return held_.load(); }

  // What one body holds of the budget, grown as it grows; given back when it goes.
  class Charge {
   public:
    explicit Charge(std::shared_ptr<BodyBudget> budget) : budget_(std::move(budget)) {}
    ~Charge() { budget_->held_.fetch_sub(bytes_); }
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;
    // False, holding what it held, when growing to `bytes` would pass the limit.
    bool grow(std::size_t bytes);
    // Gives back what is held beyond `bytes`.
    void shrink_to(std::size_t bytes);

   private:
    std::shared_ptr<BodyBudget> budget_;
    std::size_t bytes_ = 0;
  };

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

// How a link's listener takes one request: refused (403) when its Host or Origin breaks
// the daemon's rule for a keyless loopback server, refused (400) when its target holds a
// dot segment, else forwarded, its body read as it comes (see forward).
korvelithd::router::Router::Plan plan_forward(const std::shared_ptr<Link>& link, const std::shared_ptr<BodyBudget>& budget,
                                              const korvelithd::http::Message& head);
// Whether a target's path has a "." or ".." segment, percent-encoded or not.
bool has_dot_segment(std::string_view target);

// False for the hop-by-hop and framing headers a forwarder sets itself.
bool is_forwardable(std::string_view name);
// One request to the link's listener, sent on to the remote daemon at the active address.
// Its body is read whole first, `budget` charged with the memory it takes as it arrives
// (503 at once when the budget is spent, so a body that only declares a size holds
// nothing it did not send); the charge is kept for as long as the body is.
korvelith_core::rt::Task<korvelithd::http::Response> forward(std::shared_ptr<Link> link,
                                                             korvelithd::http::Request& request,
                                                             std::shared_ptr<BodyBudget> budget = {});

class RemoteLinks {
 public:
  RemoteLinks(std::optional<std::filesystem::path> record_path, std::function<void(const Changed&)> notifier);

  // `api_key` is borrowed until the task ends.
  korvelith_core::rt::Task<OpenResult> open(std::string provider_id, std::string base_url,
                                            const std::optional<korvelith_core::SecretString>& api_key,
                                            std::optional<PairingHint> pairing);
  korvelith_core::rt::Task<void> forget(std::string provider_id);
  // Stops every running link, for good: an open after it answers unreachable.
  korvelith_core::rt::Task<void> stop_all();

  std::optional<Record> record(const std::string& provider_id) const;

 private:
  korvelith_core::rt::Task<std::expected<std::shared_ptr<Link>, std::string>> start(
      std::string provider_id, std::string daemon_id, std::string root, std::string path,
      std::vector<std::string> candidates, std::string url,
      const std::optional<korvelith_core::SecretString>& api_key, std::optional<std::string> pin);

  std::function<void(const Changed&)> notifier_;
  korvelith_core::AsyncMutex running_lock_;
  std::map<std::string, std::shared_ptr<Link>> running_;  // under running_lock_
  bool stopped_ = false;                                  // under running_lock_
  mutable std::mutex store_mutex_;
  Store store_;
};

namespace test_hooks {
// Called as a link goes, with the whole storage that held its key, after it was wiped.
inline std::function<void(std::span<const char>)> on_link_key_dropped;
}  // namespace test_hooks

// A state over `remote-links.json` in the private folder, its changes emitted to the pages.
std::shared_ptr<RemoteLinks> new_state(AppState& app);
void install_state(AppState& app);
// remote_link_open and remote_link_forget.
void install_remote_link_commands(ipc::Dispatcher& dispatcher, AppState& app);

}  // namespace korvelith_lib::remote_link
