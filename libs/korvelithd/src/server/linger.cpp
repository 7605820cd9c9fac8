#include "korvelithd/linger.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>

#include <variant>

namespace korvelithd::linger {

namespace rt = korvelith_core::rt;
using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

template <class Stream>
rt::Task<error_code> LingerIo<Stream>::shut_sending_side() {
  error_code ec;
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    // Marking the peer's close-notify as seen makes the TLS shutdown send ours once and
    // return, instead of waiting for the client's: the drain below reads the raw socket.
    SSL* ssl = stream_.native_handle();
    SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
    // The alert is a write like any other: a client that reads nothing would hold it,
    // and the connection, for ever.
    auto expired = std::make_shared<bool>(false);
    asio::steady_timer limit(co_await asio::this_coro::executor, limits_.shut_time);
    limit.async_wait([this, expired](error_code wait_ec) {
      if (wait_ec || *expired) return;
      *expired = true;
      error_code ignored;
      socket().cancel(ignored);
    });
    auto [tls_ec] = co_await stream_.async_shutdown(kTuple);
    const bool timed_out = *expired;
    *expired = true;  // a wait that has fired but not yet run must not cancel later reads
    limit.cancel();
    if (timed_out) co_return asio::error::timed_out;
    if (tls_ec) co_return tls_ec;
  }
  socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  co_return ec;
}

template <class Stream>
rt::Task<error_code> LingerIo<Stream>::shutdown() {
  using namespace asio::experimental::awaitable_operators;
  if (state_ == Shutdown::Done) co_return error_code{};
  if (state_ == Shutdown::NotStarted) {
    if (auto ec = co_await shut_sending_side()) co_return ec;
    state_ = Shutdown::Draining;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limits_.time);
  std::uint64_t remaining = limits_.budget;
  using Reason = Drained::Reason;
  std::array<char, kDiscardReadSize> scratch;
  for (;;) {
    scratch.fill(0);
    auto read = socket().async_read_some(asio::buffer(scratch), kTuple);
    auto wait = timer.async_wait(kTuple);
    auto race = std::move(read) || std::move(wait);
    auto outcome = co_await std::move(race);
    if (outcome.index() == 1) {
      drained_.reason = Reason::Time;
      break;
    }
    auto [ec, n] = std::get<0>(outcome);
    drained_.discarded += n;
    if (ec) {
      drained_.reason = ec == asio::error::eof ? Reason::EndOfStream : Reason::ReadError;
      break;
    }
    if (n >= remaining) {
      drained_.reason = Reason::Budget;
      break;
    }
    remaining -= n;
  }
  state_ = Shutdown::Done;
  co_return error_code{};
}

template class LingerIo<TcpStream>;
template class LingerIo<TlsStream>;

}  // namespace korvelithd::linger
