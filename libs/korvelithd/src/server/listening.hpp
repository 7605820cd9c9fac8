#pragma once

// What the HTTP/1.1 and HTTP/2 sides of one listener's connections share.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <korvelith_core/cancel.hpp>
#include <korvelith_core/channel.hpp>
#include <korvelith_core/runtime.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "korvelithd/http.hpp"
#include "korvelithd/router.hpp"
#include "korvelithd/server.hpp"
#include "server/close_table.hpp"
#include "server/peer_share.hpp"

namespace korvelithd::server {

using Strand = asio::strand<asio::io_context::executor_type>;

// The stop signal and the count of live connections; `alive` is held by every
// connection (and by every request still being answered), and its release wakes the
// listener waiting for the last one.
struct Listening {
  std::function<router::Router::Plan(const http::Message&)> plan;
  std::shared_ptr<state::AppState> state;  // handed to handlers; none without a route table
  korvelith_core::CancelToken stop;
  Limits limits;
  PeerShare peers{limits.max_connections_per_peer};
  std::atomic<std::size_t> live{0};
  korvelith_core::Channel<char> all_gone{1};
  std::shared_ptr<void> alive;

  // How to close each live connection at once, for a serving task that is aborted.
  CloseTable closers;
  // Connections waiting for a request (a first one, or the next), by when they began to
  // wait and with their peer, so that the oldest can make room for a new one when the
  // process has no descriptor to spare, the listener is full or the peer holds its share.
  CloseTable idle;

  Listening(std::function<router::Router::Plan(const http::Message&)> p, std::shared_ptr<state::AppState> s,
            korvelith_core::CancelToken t, Limits l)
      : plan(std::move(p)), state(std::move(s)), stop(std::move(t)), limits(l) {
    alive = std::shared_ptr<void>(nullptr, [gone = all_gone](void*) mutable { gone.close(); });
  }
  // A listener of the daemon: its router's plan and its state's stop signal.
  static std::shared_ptr<Listening> of(std::shared_ptr<const router::Router> router,
                                       std::shared_ptr<state::AppState> state, Limits limits);
};

// The listener's plan for a request head, or a 400 for a target this server does not
// answer (only paths from '/' and "*" for OPTIONS), so that no handler sees another.
router::Router::Plan plan_for(Listening& l, const http::Message& head);

// When a request body whose reading began at `since` and has brought `received` bytes
// must be complete.
std::chrono::steady_clock::time_point body_deadline(const Limits& limits, std::chrono::steady_clock::time_point since,
                                                    std::uint64_t received);

// The request a handler sees, made from a message whose body has been read, from the
// client at `socket`.
http::Request make_request(http::Message message, std::vector<std::pair<std::string, std::string>> params,
                           std::shared_ptr<state::AppState> state, const boost::asio::ip::tcp::socket& socket);

// The handler's answer; an exception it throws becomes the JSON 500.
korvelith_core::rt::Task<http::Response> run_handler(const http::Handler& handler, http::Request& request);

}  // namespace korvelithd::server
