#pragma once

// Serving one listening socket: one task per connection speaking HTTP/1.1 with
// keep-alive or HTTP/2 (by ALPN, by the client's preface, or by an h2c upgrade), every
// request through the router, and a graceful stop when the state's stop signal fires: no
// new connection, each response in progress finished (HTTP/2: GOAWAY, open streams
// finish), idle connections closed with lingering, and the task ends once every
// connection has.

#include <boost/asio/ip/tcp.hpp>
#include <korvelith_core/cancel.hpp>
#include <korvelith_core/runtime.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "korvelithd/router.hpp"
#include "korvelithd/tls.hpp"

namespace korvelithd::state {
class AppState;
}

namespace korvelithd::server {

namespace asio = boost::asio;

struct Limits {
  // Reading one request head, the wait of an idle keep-alive connection included (on
  // HTTP/2: a connection without an open stream): the HTTP library has no limit of its
  // own, and a silent client must not hold a connection forever.
  std::chrono::steady_clock::duration head_time = std::chrono::seconds(60);
  // One read of a request body or one write of a response that makes no progress.
  std::chrono::steady_clock::duration io_time = std::chrono::seconds(60);
  // A request body as a whole: it has `io_time`, plus a second for every this many bytes
  // that have arrived, so a client trickling a byte now and then cannot hold its request
  // (and its share of the connections) for ever.
  std::uint64_t body_min_rate = 1024;
  // The request head's size, on HTTP/2 counted per header as its table entry would be.
  std::uint32_t header_limit = 64 * 1024;
  // Connections served at once per listener; more are closed as they arrive. Below the
  // descriptor limit, all listeners of the process together keep to what it leaves (see
  // `connection_budget`): there a new connection closes the oldest idle one instead.
  std::size_t max_connections = 512;
  // Of those, the connections of one peer address, so that one client cannot take them all.
  std::size_t max_connections_per_peer = 64;
  // HTTP/2: requests one connection has in hand at once, those the client reset while
  // their handler still runs included (also announced as the stream limit); more are
  // refused.
  std::uint32_t h2_streams = 100;
  // HTTP/2: request body bytes one connection may hold at once. Flow-control window is
  // given back only within it, so a client cannot make the connection buffer more by
  // opening streams.
  std::uint64_t h2_body_budget = 64u << 20;
  // HTTP/2: request-head bytes one connection may hold at once, over all its streams
  // (counted as `header_limit` counts them); a stream whose head would pass it is refused.
  std::uint64_t h2_header_budget = 1u << 20;
  // After the stop: how long a streamed response may go on before it is ended with its
  // end marker (HTTP/1.1: the last chunk; HTTP/2: END_STREAM), inside the time the
  // daemon gives its listeners to finish, so its client sees a complete response.
  std::chrono::steady_clock::duration stop_grace = std::chrono::seconds(3);
};

// Raises the soft descriptor limit to the hard one, for a process that serves many
// connections; the soft limit in force afterwards.
std::uint64_t raise_descriptor_limit();

// Connections all listeners of this process may hold at once: the descriptors the soft
// limit leaves beside those open when it is first asked, less room for upstream
// connections, files and child processes. Fixed from then on.
std::size_t connection_budget();

// `acceptor` is bound and listening. Accept errors that concern one connection are
// skipped; others are logged and accepting resumes after 1 s.
korvelith_core::rt::Task<std::expected<void, std::string>> serve(asio::ip::tcp::acceptor acceptor,
                                                                 std::shared_ptr<const router::Router> router,
                                                                 std::shared_ptr<state::AppState> state,
                                                                 Limits limits = {});
// The same serving without a route table: every request, whatever its method and path, to
// `handler` (its `state` empty), bodies up to `body_limit`; ends when `stop` is cancelled.
// For the app's own listeners.
korvelith_core::rt::Task<std::expected<void, std::string>> serve(asio::ip::tcp::acceptor acceptor, http::Handler handler,
                                                                 std::size_t body_limit, korvelith_core::CancelToken stop,
                                                                 Limits limits = {});
// The same with the caller's own plan for each request, made from its head: the handler
// and its body limit, or an answer given at once without reading the body. The plan lives
// until the request is answered, so what it holds (a share of a budget, say) is held as
// long as the request is.
korvelith_core::rt::Task<std::expected<void, std::string>> serve(
    asio::ip::tcp::acceptor acceptor, std::function<router::Router::Plan(const http::Message&)> planner,
    korvelith_core::CancelToken stop, Limits limits = {});
korvelith_core::rt::Task<std::expected<void, std::string>> serve(tls::TlsListener listener,
                                                                 std::shared_ptr<const router::Router> router,
                                                                 std::shared_ptr<state::AppState> state,
                                                                 Limits limits = {});

}  // namespace korvelithd::server
