#pragma once

// The daemon's connections to its model servers on loopback: plain HTTP/1.1, read and
// written on the executor of the coroutine that forwards (the client's connection's
// strand), so a forwarded piece goes from the model server's socket to the client's with
// no other thread woken on its way. Connections are kept between requests, per port.
//
//   auto opening = pool->open(port, "POST", "/v1/chat/completions", headers, body, wait, gone);
//   auto stream = co_await std::move(opening);
//   while (auto piece = co_await stream->next()) { if (!*piece) break; send(**piece); }
//
// Errors are the HTTP client's (korvelith_core::http::Error), with its kinds and texts.

#include <korvelith_core/cancel.hpp>
#include <korvelith_core/http_client.hpp>
#include <korvelith_core/runtime.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace korvelithd::upstream {

struct Connection;
class Pool;

// The body of one answer, in pieces as they arrive. Read it from the executor that opened
// it. Dropped before its end, it closes its connection; read to its end, the connection
// goes back to its pool for the next request.
class Stream {
 public:
  Stream() = default;  // reads as cancelled
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  const korvelith_core::http::ResponseHead& head() const { return head_; }
  long status() const { return head_.status; }

  // The next piece (never empty); std::nullopt once the body is complete; an Error when
  // the connection failed, stalled past the read timeout or was cut before the body's end.
  korvelith_core::rt::Task<std::expected<std::optional<std::string>, korvelith_core::http::Error>> next();

  struct State;
  Stream(std::shared_ptr<State> state, korvelith_core::http::ResponseHead head);

 private:
  std::shared_ptr<State> state_;
  korvelith_core::http::ResponseHead head_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // `connect_timeout` for a new connection; `read_timeout` at most between two reads of
  // an answer once its head is in.
  Pool(std::chrono::milliseconds connect_timeout, std::chrono::seconds read_timeout);
  ~Pool();

  // Sends the request to 127.0.0.1:`port` and answers once the response head is in,
  // waiting at most `head_wait` for it. `target` is the request's path and query, as
  // sent; a header holding CR or LF is refused (InvalidRequest). A body goes with its
  // Content-Length (as does an empty one for POST, PUT and PATCH). A cancelled `token`
  // ends the wait for the head at once. A kept connection that the server closed
  // meanwhile is replaced by a new one, once, when nothing of an answer came on it.
  korvelith_core::rt::Task<std::expected<Stream, korvelith_core::http::Error>> open(
      std::uint16_t port, std::string method, std::string target, korvelith_core::http::Headers headers,
      std::string body, std::chrono::seconds head_wait, korvelith_core::CancelToken token);

  // Idle connections kept for each port at most.
  static constexpr std::size_t kIdlePerPort = 16;

  // Test seam: the idle connections kept now (all ports), so a test can wait for the
  // connection the pool makes ahead before it counts on it.
  std::size_t idle_count_for_tests() const;

 private:
  friend class Stream;
  friend struct Stream::State;
  std::unique_ptr<Connection> take(std::uint16_t port);
  void give_back(std::unique_ptr<Connection> connection);
  // Makes one connection to `port` in the background when none is kept for it (and none
  // is being made), on the thread under `ex`: the next request there finds it at home.
  void refill(std::uint16_t port, const boost::asio::any_io_executor& ex);

  const std::chrono::milliseconds connect_timeout_;
  const std::chrono::seconds read_timeout_;
  mutable std::mutex mutex_;
  std::unordered_map<std::uint16_t, std::vector<std::unique_ptr<Connection>>> idle_;
  std::unordered_set<std::uint16_t> connecting_;
};

}  // namespace korvelithd::upstream
