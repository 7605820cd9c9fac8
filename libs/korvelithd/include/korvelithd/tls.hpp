#pragma once

// The daemon's self-signed TLS identity, the server configuration made from it, the
// listener that hands out connections whose handshake has completed, and the client
// configuration that trusts a peer daemon by its pin alone.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <korvelith_core/cert_pin.hpp>
#include <korvelith_core/runtime.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace korvelithd::tls {

namespace asio = boost::asio;

// Peers check neither name; they trust the pin.
inline constexpr std::string_view kCommonName = "korvelithd";
inline constexpr std::string_view kLocalName = "korvelith.local";

// SHA-256 of a certificate's whole DER, URL-safe base64 without padding: 43 characters.
using korvelith_core::cert_pin::pin_of;

using ServerConfig = std::shared_ptr<asio::ssl::context>;

struct Identity {
  std::string certificate;  // X.509, DER
  std::string private_key;  // PKCS#8, DER
  std::string pin;          // pin_of(certificate)

  // `{name}.crt` and `{name}.key` in `folder`; a missing, unreadable or mismatched pair
  // is replaced by a new identity without complaint (the pin then changes).
  static std::expected<Identity, std::string> load_or_create(const std::filesystem::path& folder,
                                                             std::string_view name);
  // Computes the pin and proves the pair by building a server configuration.
  static std::expected<Identity, std::string> from_der(std::string certificate, std::string private_key);
  // A fresh ECDSA P-384 key and a certificate signed with it (SHA-384), valid from
  // 1975-01-01 to 4096-01-01 for "localhost" and kLocalName. Not saved.
  static std::expected<Identity, std::string> generate();

  // TLS 1.2 and 1.3, no client certificate, ALPN chosen from `alpn` in its order of
  // preference. "tls key: {error}" when the key does not fit the certificate.
  std::expected<ServerConfig, std::string> server_config(
      const std::vector<std::string>& alpn = {"h2", "http/1.1"}) const;
};

// Owner-only replace-by-rename: the temporary sibling `{stem}.tmp` is made exclusively
// with mode 0600 (a stale one removed first, no link followed), flushed and renamed.
std::expected<void, std::string> write_private(const std::filesystem::path& path, std::string_view bytes);

// A client context (TLS 1.2 and 1.3, the system's trust store) that accepts a server
// whose certificate has `pin` with no other check; any other certificate must pass the
// system's verification, including the host name the connection sets.
std::shared_ptr<asio::ssl::context> pinned_client_config(std::string pin);

struct Accepted {
  asio::ssl::stream<asio::ip::tcp::socket> stream;  // handshake completed
  asio::ip::tcp::endpoint peer;
  korvelith_core::rt::ConnectionThread thread;  // the connection thread its socket lives on
};

struct ListenerLimits {
  std::chrono::steady_clock::duration handshake_limit = std::chrono::seconds(10);
  std::size_t pending = 64;  // accepted, not yet queued (handshaking or waiting for room)
  std::size_t pending_per_peer = 16;  // of those, from one peer address; more are closed at once
  std::size_t queue = 64;    // handshaken, waiting for accept()
  std::chrono::steady_clock::duration accept_pause = std::chrono::milliseconds(50);
};

// Accepts from a bound, listening acceptor on the runtime. Each accepted connection takes
// a permit, so at most `pending` connections are held between the kernel's backlog and
// the queue, and at most `pending_per_peer` of one address; when the permits (or the
// peer's share) are all held, the oldest handshake still running (of that peer) is closed
// to make room. A failed or slow handshake is closed silently. Destroying the listener ends its accept task and closes its socket;
// handshakes still running close their connections.
class TlsListener {
 public:
  static std::expected<TlsListener, std::error_code> start(asio::ip::tcp::acceptor acceptor, ServerConfig config,
                                                           ListenerLimits limits = {});
  TlsListener(TlsListener&&) noexcept;
  TlsListener& operator=(TlsListener&&) noexcept;
  ~TlsListener();

  // The next handshaken connection; nothing once the listener has been closed.
  korvelith_core::rt::Task<std::optional<Accepted>> accept();
  asio::ip::tcp::endpoint local_addr() const;

  struct State;  // shared with the accept and handshake tasks

 private:
  explicit TlsListener(std::shared_ptr<State> state);
  void close();
  std::shared_ptr<State> state_;
};

}  // namespace korvelithd::tls
