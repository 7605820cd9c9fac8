#pragma once

// The HTTP/2 side of a daemon connection: one server session per connection over the
// same stream, every stream one request to the router.

#include <optional>
#include <string>

#include "korvelithd/linger.hpp"
#include "server/listening.hpp"

namespace korvelithd::server {

// The client connection preface, by which a plain connection asks for HTTP/2 at once.
inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct H2Start {
  std::string preread;  // bytes already read from the connection, the preface's included
  // An HTTP/1.1 request answered by "101 Switching Protocols": it becomes stream 1.
  std::optional<http::Message> upgraded;
  std::string upgrade_settings;  // its decoded HTTP2-Settings
  // The client's address: a connection without a stream makes room for a newcomer of the
  // same address that holds its whole share.
  std::optional<boost::asio::ip::address> peer;
};

// Serves the connection until either side ends the session. True when it ended in an
// orderly way (the caller then closes with lingering), false when the connection failed.
// `owner` keeps `io` alive for requests still being answered.
template <class Stream>
korvelith_core::rt::Task<bool> serve_h2(linger::LingerIo<Stream>& io, std::shared_ptr<void> owner, Strand strand,
                                        std::shared_ptr<Listening> listening, H2Start start);

extern template korvelith_core::rt::Task<bool> serve_h2(linger::LingerIo<linger::TcpStream>&, std::shared_ptr<void>,
                                                        Strand, std::shared_ptr<Listening>, H2Start);
extern template korvelith_core::rt::Task<bool> serve_h2(linger::LingerIo<linger::TlsStream>&, std::shared_ptr<void>,
                                                        Strand, std::shared_ptr<Listening>, H2Start);

}  // namespace korvelithd::server
