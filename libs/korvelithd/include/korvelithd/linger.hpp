#pragma once

// The orderly close of a daemon connection: the sending side is shut (a TLS
// close-notify first), then whatever the client still sends is read and dropped for at
// most 2 s or 64 MiB, so the client reads the whole response before its socket goes
// instead of a reset that could discard it.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>
#include <korvelith_core/runtime.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace korvelithd::linger {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds kLingerTime{2};
inline constexpr std::uint64_t kLingerBudget = 64u << 20;
inline constexpr std::size_t kDiscardReadSize = 8192;

enum class Shutdown { NotStarted, Draining, Done };

struct LingerLimits {
  std::chrono::steady_clock::duration time = kLingerTime;
  std::uint64_t budget = kLingerBudget;
  // Shutting the sending side, a TLS close-notify that a client not reading holds up
  // included; past it the socket is closed without lingering.
  std::chrono::steady_clock::duration shut_time = std::chrono::seconds(60);
};

// Why a drain ended, and what it discarded.
struct Drained {
  enum class Reason { EndOfStream, Budget, Time, ReadError } reason = Reason::EndOfStream;
  std::uint64_t discarded = 0;
};

using TcpStream = asio::ip::tcp::socket;
using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

// A connection whose reads and writes go to `inner()` unchanged; only its shutdown
// lingers. Use it from one strand.
template <class Stream>
class LingerIo {
 public:
  explicit LingerIo(Stream stream, LingerLimits limits = {}) : stream_(std::move(stream)), limits_(limits) {}

  Stream& inner() { return stream_; }
  asio::ip::tcp::socket& socket() {
    if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) return stream_;
    else return stream_.next_layer();
  }
  Shutdown state() const { return state_; }
  const Drained& drained() const { return drained_; }

  // The lingering close. The error of shutting the sending side is reported (the state
  // stays not started); a failure while draining only ends the drain. Once done it
  // succeeds at once, without I/O.
  korvelith_core::rt::Task<boost::system::error_code> shutdown();

 private:
  korvelith_core::rt::Task<boost::system::error_code> shut_sending_side();

  Stream stream_;
  LingerLimits limits_;
  Shutdown state_ = Shutdown::NotStarted;
  Drained drained_;
};

extern template class LingerIo<TcpStream>;
extern template class LingerIo<TlsStream>;

}  // namespace korvelithd::linger
