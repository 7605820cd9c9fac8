#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include <unistd.h>

#include <utility>

namespace korvelithd {

// Moves `s` (a socket or an acceptor with no operation pending) to the io_context under
// `ex`: its descriptor leaves the old reactor and joins the new one, so that its reads are
// noticed on the thread that uses it. On failure `s` is closed.
template <class Socket>
boost::system::error_code move_to(Socket& s, const boost::asio::any_io_executor& ex) {
  boost::system::error_code ec;
  const auto protocol = s.local_endpoint(ec).protocol();
  if (ec) return ec;
  const auto fd = s.release(ec);
  if (ec) return ec;
  Socket there(ex);
  there.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  s = std::move(there);
  return {};
}

}  // namespace korvelithd
