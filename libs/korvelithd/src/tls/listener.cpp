// Connections are accepted on one strand and each handshake runs on a strand of its own,
// so a silent client never holds up another one.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <korvelith_core/channel.hpp>

#include <atomic>

#include "korvelithd/tls.hpp"
#include "server/close_table.hpp"
#include "server/peer_share.hpp"

namespace korvelithd::tls {
namespace {

namespace rt = korvelith_core::rt;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One token per free permit.
using Gate = korvelith_core::Channel<char>;

// Returns its permit when it goes, whatever became of the connection, and its peer's
// slot first, so that the accept the permit lets through sees the slot free.
class Permit {
 public:
  explicit Permit(Gate gate) : gate_(std::move(gate)) {}
  Permit(Permit&& other) noexcept
      : gate_(other.gate_), held_(std::exchange(other.held_, false)), peer_slot_(std::move(other.peer_slot_)) {}
  Permit(const Permit&) = delete;
  ~Permit() {
    peer_slot_.reset();
    if (held_) (void)gate_.try_send(0);
  }
  void hold_peer_slot(std::shared_ptr<void> slot) { peer_slot_ = std::move(slot); }

 private:
  Gate gate_;
  bool held_ = true;
  std::shared_ptr<void> peer_slot_;
};

}  // namespace

struct TlsListener::State {
  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(rt::io());
  tcp::acceptor acceptor;  // touched only on `strand`
  ServerConfig config;
  ListenerLimits limits;
  tcp::endpoint local;
  korvelith_core::Channel<Accepted> queue;
  Gate gate;
  server::PeerShare peers;
  // The handshakes running, oldest first: when every permit is held, the oldest gives its
  // own to the connection waiting (silent handshakes from a few addresses would otherwise
  // keep every client out until they time out, and again as soon as they reconnect).
  server::CloseTable handshaking;
  std::atomic<bool> closed{false};

  State(tcp::acceptor a, ServerConfig c, ListenerLimits l)
      : acceptor(std::move(a)), config(std::move(c)), limits(l), queue(std::max<std::size_t>(l.queue, 1)),
        gate(std::max<std::size_t>(l.pending, 1)), peers(l.pending_per_peer) {
    for (std::size_t i = 0; i < std::max<std::size_t>(l.pending, 1); ++i) (void)gate.try_send(0);
  }
};

namespace {

struct Handshaking {
  asio::ssl::stream<tcp::socket> stream;
  bool done = false;  // set on the strand once the handshake returned
  Handshaking(tcp::socket s, asio::ssl::context& c) : stream(std::move(s), c) {}
};

// `conn` is listed among the handshakes under `listed`, in the order of the accepts.
rt::Task<void> handshake(std::shared_ptr<TlsListener::State> s, std::shared_ptr<Handshaking> conn, std::uint64_t listed,
                         tcp::endpoint peer, Permit permit, rt::ConnectionThread thread) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer limit(executor, s->limits.handshake_limit);
  limit.async_wait([conn](boost::system::error_code ec) {
    boost::system::error_code ignored;
    if (!ec && !conn->done) conn->stream.lowest_layer().close(ignored);
  });
  auto [ec] = co_await conn->stream.async_handshake(asio::ssl::stream_base::server, kTuple);
  conn->done = true;
  s->handshaking.remove(listed);
  limit.cancel();
  if (ec || s->closed) co_return;  // the stream closes with `conn`, silently
  Accepted ready{std::move(conn->stream), peer, std::move(thread)};
  co_await s->queue.send(std::move(ready));  // a closed queue drops (and closes) it
  (void)permit;
}

rt::Task<void> accept_loop(std::shared_ptr<TlsListener::State> s) {
  for (;;) {
    if (s->closed) co_return;
    // The connection's thread from the start: the handshake and the connection served
    // after it run on the thread its socket lives on.
    auto thread = rt::hold_connection_thread(rt::connection_executor());
    const auto own = thread.executor();
    tcp::socket socket(own);
    auto [ec] = co_await s->acceptor.async_accept(socket, kTuple);
    if (s->closed) co_return;
    if (ec) {
      asio::steady_timer pause(s->strand, s->limits.accept_pause);
      co_await pause.async_wait(kTuple);
      continue;
    }
    boost::system::error_code ignored;
    tcp::endpoint peer = socket.remote_endpoint(ignored);
    auto peer_slot = s->peers.take(peer.address());
    // A peer at its share (every local user shares 127.0.0.1) makes room with its oldest,
    // whose permit then comes back too.
    const bool made_room = !peer_slot && s->handshaking.close_oldest(peer.address());
    if (made_room) peer_slot = s->peers.take(peer.address(), true);
    if (!peer_slot) continue;  // the socket closes here
    auto free = s->gate.try_recv();
    if (!free) {
      if (free.error() == korvelith_core::ChannelError::Closed) co_return;
      if (!made_room) (void)s->handshaking.close_oldest();
      auto waiting = s->gate.recv();
      auto token = co_await std::move(waiting);
      if (!token || s->closed) co_return;
    }
    Permit permit(s->gate);
    permit.hold_peer_slot(std::move(peer_slot));
    auto strand = asio::make_strand(own);
    auto conn = std::make_shared<Handshaking>(std::move(socket), *s->config);
    const auto listed = s->handshaking.add(
        [conn, strand] {
          asio::post(strand, [conn] {
            boost::system::error_code ignored;
            if (!conn->done) conn->stream.lowest_layer().close(ignored);
          });
        },
        peer.address());
    asio::co_spawn(strand, handshake(s, std::move(conn), listed, peer, std::move(permit), std::move(thread)),
                   [](std::exception_ptr e) {
                     if (e) rt::report_task_failure("tls handshake", e);
                   });
  }
}

}  // namespace

std::expected<TlsListener, std::error_code> TlsListener::start(tcp::acceptor acceptor, ServerConfig config,
                                                               ListenerLimits limits) {
  boost::system::error_code ec;
  tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(std::error_code(ec.value(), std::system_category()));
  auto state = std::make_shared<State>(std::move(acceptor), std::move(config), limits);
  state->local = local;
  asio::co_spawn(state->strand, accept_loop(state), [](std::exception_ptr e) {
    if (e) rt::report_task_failure("tls accept", e);
  });
  return TlsListener(std::move(state));
}

TlsListener::TlsListener(std::shared_ptr<State> state) : state_(std::move(state)) {}
TlsListener::TlsListener(TlsListener&&) noexcept = default;
TlsListener& TlsListener::operator=(TlsListener&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}
TlsListener::~TlsListener() { close(); }

void TlsListener::close() {
  if (!state_) return;
  auto s = std::move(state_);
  s->closed = true;
  s->queue.close();
  s->gate.close();
  // The acceptor belongs to the strand; closing it there also ends a pending accept.
  asio::post(s->strand, [s] {
    boost::system::error_code ignored;
    s->acceptor.close(ignored);
  });
}

rt::Task<std::optional<Accepted>> TlsListener::accept() {
  auto s = state_;
  if (!s) co_return std::nullopt;
  co_return co_await s->queue.recv();
}

tcp::endpoint TlsListener::local_addr() const { return state_ ? state_->local : tcp::endpoint{}; }

}  // namespace korvelithd::tls
