#include "korvelithd/upstream.hpp"

#include "socket_move.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <korvelith_core/secret.hpp>

#include <poll.h>

#include <array>
#include <utility>

namespace korvelithd::upstream {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace rt = korvelith_core::rt;
namespace khttp = korvelith_core::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A model server's head is a few hundred bytes; this bounds a server that sends no end.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// At most this much of the body is taken in one read.
constexpr std::size_t kReadSize = 64 * 1024;
// Interim answers ("100 Continue" and the like) read before the real head, at most.
constexpr int kMaxInterim = 8;
// A kept connection idle for longer is not used again: the model servers close theirs
// after five idle seconds, and one closing just as a request goes out loses it.
constexpr auto kIdleLimit = std::chrono::seconds(4);

khttp::Error make_error(khttp::Error::Kind kind, std::string message, std::string detail = {}) {
  return khttp::Error{kind, std::move(message), std::move(detail)};
}

khttp::Error cancelled_error() { return make_error(khttp::Error::Kind::Cancelled, "The request was cancelled."); }

bool token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (!token_char(c)) return false;
  return true;
}

bool valid_value(std::string_view text) {
  for (unsigned char c : text)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// Headers that say where the message ends, or what the connection is: the pool writes its
// own, and one from a caller beside them would let the server read the body otherwise.
bool frames_the_message(std::string_view name) {
  for (std::string_view own : {"content-length", "transfer-encoding", "host", "connection", "expect", "upgrade", "te", "trailer"})
    if (beast::iequals(name, own)) return true;
  return false;
}

bool valid_target(std::string_view text) {
  if (!text.starts_with('/')) return false;
  for (unsigned char c : text)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

// Ran on the forwarding coroutine's executor, which must be a strand: the watchdog, the
// cancellation and the reads then never run at once.
bool on_strand(const asio::any_io_executor& ex) {
  return ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
         ex.target<asio::strand<asio::any_io_executor>>() != nullptr;
}

// The executor a connection's socket belongs to when read from `ex`: the io_context under
// the strand. A socket registered with another io_context would have that context's
// thread notice every read and hand it over, a second wake-up for every piece.
asio::any_io_executor socket_executor(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
  return rt::executor();
}

}  // namespace

struct Connection {
  // Room for a streamed piece and its chunk header in one read.
  Connection(std::uint16_t p, const asio::any_io_executor& ex) : socket(ex), port(p) { buffer.reserve(16 * 1024); }
  tcp::socket socket;
  beast::flat_buffer buffer;
  std::uint16_t port;
  Clock::time_point idle_since;
};

// One exchange on one connection, driven from one strand. The watchdog is one timer per
// exchange, woken once per timeout rather than set and cancelled around every read.
struct Stream::State : std::enable_shared_from_this<Stream::State> {
  State(asio::any_io_executor executor, std::weak_ptr<Pool> p, std::uint16_t port_, std::chrono::seconds read_timeout_)
      : ex(std::move(executor)), timer(ex), pool(std::move(p)), port(port_), read_timeout(read_timeout_),
        where("127.0.0.1:" + std::to_string(port_)) {}

  asio::any_io_executor ex;
  asio::steady_timer timer;
  std::weak_ptr<Pool> pool;
  std::uint16_t port;
  std::chrono::seconds read_timeout;  // the pool's, kept: a stream may outlive its pool
  std::string where;  // "127.0.0.1:port", for messages
  std::unique_ptr<Connection> conn;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  std::array<char, kReadSize> scratch;

  Clock::time_point deadline = Clock::time_point::max();
  bool busy = false;        // an operation waits on the socket under the deadline
  bool watching = false;    // the timer waits
  std::uint64_t generation = 0;
  bool timed_out = false;
  bool cancelled = false;
  bool head_in = false;               // the head is in: the wait for it can no longer be cancelled
  bool ended = false;                 // the body is complete
  std::optional<khttp::Error> failed;  // the stream failed; every later read says so

  void arm(std::chrono::steady_clock::duration limit) {
    timed_out = false;
    busy = true;
    if (limit <= Clock::duration::zero()) {
      deadline = Clock::time_point::max();
      return;
    }
    deadline = Clock::now() + limit;
    if (watching && timer.expiry() <= deadline) return;
    watch();
  }
  void disarm() { busy = false; }

  void watch() {
    watching = true;
    const std::uint64_t mine = ++generation;
    timer.expires_at(deadline);
    timer.async_wait([weak = weak_from_this(), mine](error_code ec) {
      auto s = weak.lock();
      if (!s || s->generation != mine) return;
      s->watching = false;
      if (ec || !s->busy || s->deadline == Clock::time_point::max()) return;
      if (Clock::now() < s->deadline) return s->watch();
      s->timed_out = true;
      if (s->conn) {
        error_code ignored;
        s->conn->socket.cancel(ignored);
      }
    });
  }

  // Cancels the wait for the head (a stop posted by the token once the head is in does not
  // cut the body, which the client's own going away ends).
  void stop() {
    if (head_in) return;
    cancelled = true;
    if (conn) {
      error_code ignored;
      conn->socket.cancel(ignored);
    }
  }

  khttp::Error failure(const error_code& ec) const {
    if (cancelled) return cancelled_error();
    if (timed_out)
      return make_error(khttp::Error::Kind::Stalled, "The server " + where + " stopped sending data.", ec.message());
    return make_error(khttp::Error::Kind::Transfer, "The request to " + where + " failed.", ec.message());
  }

  // A body read to its end leaves its connection for the next request, when the server
  // keeps it and nothing past the answer came on it.
  void finish() {
    ended = true;
    parser.reset();
    if (!conn) return;
    auto kept = pool.lock();
    if (kept && keep_alive && conn->buffer.size() == 0) kept->give_back(std::move(conn));
    conn.reset();
  }
  bool keep_alive = false;

  ~State() {
    error_code ignored;
    timer.cancel();
    if (conn) conn->socket.close(ignored);
  }
};

Stream::Stream(std::shared_ptr<State> state, khttp::ResponseHead head)
    : state_(std::move(state)), head_(std::move(head)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

rt::Task<std::expected<std::optional<std::string>, khttp::Error>> Stream::next() {
  using R = std::expected<std::optional<std::string>, khttp::Error>;
  auto state = state_;
  if (!state) co_return std::unexpected(cancelled_error());
  auto here = co_await asio::this_coro::executor;
  if (here != state->ex) {
    auto reading = asio::co_spawn(state->ex, next(), asio::use_awaitable);
    co_return co_await std::move(reading);
  }
  if (state->failed) co_return std::unexpected(*state->failed);
  if (state->ended) co_return R{std::nullopt};
  const auto read_timeout = state->read_timeout;
  for (;;) {
    auto& parser = *state->parser;
    if (parser.is_done()) {
      state->keep_alive = parser.keep_alive();
      state->finish();
      co_return R{std::nullopt};
    }
    auto& body = parser.get().body();
    body.data = state->scratch.data();
    body.size = state->scratch.size();
    body.more = true;
    state->arm(read_timeout);
    auto [ec, n] = co_await bhttp::async_read_some(state->conn->socket, state->conn->buffer, parser, kTuple);
    state->disarm();
    if (ec == bhttp::error::need_buffer) ec = {};
    const std::size_t got = state->scratch.size() - parser.get().body().size;
    if (ec) {
      state->failed = state->failure(ec);
      state->conn.reset();
      state->parser.reset();
      if (got == 0) co_return std::unexpected(*state->failed);
    }
    if (got > 0) co_return R{std::string(state->scratch.data(), got)};
    if (ec) co_return std::unexpected(*state->failed);
  }
}

Pool::Pool(std::chrono::milliseconds connect_timeout, std::chrono::seconds read_timeout)
    : connect_timeout_(connect_timeout), read_timeout_(read_timeout) {}

Pool::~Pool() = default;

std::size_t Pool::idle_count_for_tests() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [port, list] : idle_) n += list.size();
  return n;
}

std::unique_ptr<Connection> Pool::take(std::uint16_t port) {
  const auto now = Clock::now();
  std::unique_lock lock(mutex_);
  auto it = idle_.find(port);
  if (it == idle_.end()) return nullptr;
  auto& list = it->second;
  while (!list.empty()) {
    auto connection = std::move(list.back());
    list.pop_back();
    if (now - connection->idle_since > kIdleLimit) continue;
    // A server sends nothing unasked: anything readable is its close (or garbage).
    pollfd fd{connection->socket.native_handle(), POLLIN | POLLRDHUP, 0};
    if (::poll(&fd, 1, 0) != 0) continue;
    return connection;
  }
  return nullptr;
}

void Pool::give_back(std::unique_ptr<Connection> connection) {
  connection->idle_since = Clock::now();
  std::lock_guard lock(mutex_);
  // Connections past their time, to any port (a model server started afresh listens on
  // another), are closed here rather than kept until a request to their port.
  for (auto it = idle_.begin(); it != idle_.end();) {
    std::erase_if(it->second, [&](const auto& c) { return connection->idle_since - c->idle_since > kIdleLimit; });
    it = it->second.empty() && it->first != connection->port ? idle_.erase(it) : std::next(it);
  }
  auto& list = idle_[connection->port];
  if (list.size() < kIdlePerPort) list.push_back(std::move(connection));
}

void Pool::refill(std::uint16_t port, const asio::any_io_executor& ex) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = idle_.find(port); it != idle_.end() && !it->second.empty()) return;
    if (!connecting_.insert(port).second) return;
  }
  auto connecting = [](std::weak_ptr<Pool> weak, std::uint16_t port,
                       std::chrono::milliseconds limit) -> rt::Task<void> {
    auto here = co_await asio::this_coro::executor;
    auto connection = std::make_unique<Connection>(port, socket_executor(here));
    error_code ec;
    connection->socket.open(tcp::v4(), ec);
    if (!ec) connection->socket.set_option(tcp::no_delay(true), ec);
    if (!ec) {
      // The timer's handler runs on this strand, as the connect's does: once the connect
      // is over it finds `over` set and leaves the socket alone.
      auto over = std::make_shared<bool>(false);
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(limit);
      timer.async_wait([over, socket = &connection->socket](error_code waited) {
        error_code ignored;
        if (!waited && !*over) socket->cancel(ignored);
      });
      auto [cec] = co_await connection->socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), kTuple);
      *over = true;
      timer.cancel();
      ec = cec;
    }
    auto pool = weak.lock();
    if (!pool) co_return;
    {
      std::lock_guard lock(pool->mutex_);
      pool->connecting_.erase(port);
    }
    if (!ec) pool->give_back(std::move(connection));
  };
  auto task = connecting(weak_from_this(), port, connect_timeout_);
  asio::co_spawn(asio::make_strand(socket_executor(ex)), std::move(task), asio::detached);
}

rt::Task<std::expected<Stream, khttp::Error>> Pool::open(std::uint16_t port, std::string method, std::string target,
                                                         khttp::Headers headers, std::string body,
                                                         std::chrono::seconds head_wait, korvelith_core::CancelToken token) {
  auto self = shared_from_this();
  auto here = co_await asio::this_coro::executor;
  if (!on_strand(here)) {
    auto strand = asio::make_strand(rt::io());
    auto opening = asio::co_spawn(strand, open(port, std::move(method), std::move(target), std::move(headers),
                                               std::move(body), head_wait, std::move(token)),
                                  asio::use_awaitable);
    co_return co_await std::move(opening);
  }
  if (!valid_token(method) || !valid_target(target))
    co_return std::unexpected(make_error(khttp::Error::Kind::InvalidRequest, "The request is not valid."));
  const std::string where = "127.0.0.1:" + std::to_string(port);
  std::size_t size = 128 + method.size() + target.size() + where.size() + body.size();
  for (const auto& [name, value] : headers) size += name.size() + value.size() + 4;
  std::string wire;
  wire.reserve(size);  // one buffer, grown never: no copy of the request is left unwiped
  // The request may carry the client's keys: its bytes do not outlive it.
  struct Wipe {
    std::string& text;
    ~Wipe() { korvelith_core::secure_zero(text); }
  } wipe{wire};
  wire.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: ").append(where).append("\r\n");
  bool accept = false;
  for (const auto& [name, value] : headers) {
    if (!valid_token(name) || !valid_value(value) || frames_the_message(name))
      co_return std::unexpected(make_error(khttp::Error::Kind::InvalidRequest, "The request is not valid."));
    if (beast::iequals(name, "accept")) accept = true;
    wire.append(name).append(": ").append(value).append("\r\n");
  }
  if (!accept) wire.append("Accept: */*\r\n");
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")
    wire.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  wire.append("\r\n").append(body);
  korvelith_core::secure_zero(body);

  auto state = std::make_shared<Stream::State>(here, weak_from_this(), port, read_timeout_);
  if (token.is_cancelled()) co_return std::unexpected(cancelled_error());
  auto link = token.on_cancel([weak = std::weak_ptr<Stream::State>(state), ex = here] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) s->stop();
    });
  });

  for (int attempt = 0;; ++attempt) {
    state->conn = attempt == 0 ? take(port) : nullptr;
    const bool reused = state->conn != nullptr;
    if (reused && state->conn->socket.get_executor() != socket_executor(here)) {
      // Made ahead on another thread: moved to this thread's io_context (or, failing that,
      // closed, and a new connection is made).
      if (move_to(state->conn->socket, socket_executor(here))) continue;
    }
    if (!reused) {
      state->conn = std::make_unique<Connection>(port, socket_executor(here));
      auto& socket = state->conn->socket;
      error_code ec;
      socket.open(tcp::v4(), ec);
      if (!ec) socket.set_option(tcp::no_delay(true), ec);
      if (ec)
        co_return std::unexpected(make_error(khttp::Error::Kind::Connect, "Could not connect to " + where + ".", ec.message()));
      if (state->cancelled) co_return std::unexpected(cancelled_error());
      state->arm(connect_timeout_);
      auto [cec] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), kTuple);
      state->disarm();
      if (cec) {
        if (state->cancelled) co_return std::unexpected(cancelled_error());
        if (state->timed_out)
          co_return std::unexpected(make_error(khttp::Error::Kind::Connect, "Connecting to " + where + " timed out.", cec.message()));
        co_return std::unexpected(make_error(khttp::Error::Kind::Connect, "Could not connect to " + where + ".", cec.message()));
      }
    }
    if (state->cancelled) co_return std::unexpected(cancelled_error());
    // What the socket takes at once is written on this thread, the rest through the reactor.
    auto& socket = state->conn->socket;
    error_code wec;
    if (!socket.non_blocking()) socket.non_blocking(true, wec);
    std::size_t sent = wec ? 0 : socket.write_some(asio::buffer(wire), wec);
    if (wec == asio::error::would_block || wec == asio::error::try_again) wec = {};
    if (!wec && sent < wire.size()) {
      state->arm(read_timeout_);
      auto [rest_ec, rest_n] = co_await asio::async_write(socket, asio::buffer(wire.data() + sent, wire.size() - sent), kTuple);
      state->disarm();
      wec = rest_ec;
    }
    if (wec) {
      if (reused && !state->cancelled && !state->timed_out) continue;
      co_return std::unexpected(state->failure(wec));
    }
    error_code hec;
    int interim = 0;
    for (;;) {
      state->parser.emplace();
      state->parser->header_limit(kHeaderLimit);
      state->parser->body_limit(boost::none);
      if (method == "HEAD") state->parser->skip(true);
      // A stop that came while the request was written, or after an interim answer.
      if (state->cancelled) co_return std::unexpected(cancelled_error());
      state->arm(head_wait);
      auto [ec, n] = co_await bhttp::async_read_header(state->conn->socket, state->conn->buffer, *state->parser, kTuple);
      state->disarm();
      hec = ec;
      if (hec) break;
      // An interim answer ("100 Continue" and the like) precedes the real one; past a few,
      // the server is not answering.
      const unsigned status = state->parser->get().result_int();
      if (status >= 200 || status == 101) break;
      if (++interim > kMaxInterim) {
        hec = bhttp::error::bad_status;
        break;
      }
    }
    if (!hec) break;
    // A kept connection closed by the server before this request reached it: once more
    // on a new one.
    const bool closed = hec == bhttp::error::end_of_stream || hec == asio::error::connection_reset ||
                        hec == asio::error::broken_pipe || hec == asio::error::eof;
    if (reused && closed && !state->cancelled && !state->timed_out) continue;
    co_return std::unexpected(state->failure(hec));
  }
  // A stop queued before this head's read completed is still the wait's.
  if (state->cancelled) co_return std::unexpected(cancelled_error());
  state->head_in = true;
  link.reset();
  // The model servers close a connection after each streamed answer: one made while this
  // answer streams waits for the next request (started once this head is passed on).
  asio::post(here, [weak = weak_from_this(), port, here] {
    if (auto pool = weak.lock()) pool->refill(port, here);
  });
  const auto& message = state->parser->get();
  khttp::ResponseHead head;
  head.status = message.result_int();
  for (const auto& field : message) {
    auto n = field.name_string();
    auto v = field.value();
    head.headers.emplace_back(std::string(n.data(), n.size()), khttp::HeaderValue(std::string(v.data(), v.size())));
  }
  co_return Stream(std::move(state), std::move(head));
}

}  // namespace korvelithd::upstream
