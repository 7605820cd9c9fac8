// The spawn lock, the free-port probe and the start gate.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cerrno>
#include <cstring>

#include "korvelith_core/sidecar.hpp"

namespace korvelith_core::sidecar {

namespace asio = boost::asio;

SpawnLock PROBE_VS_SPAWN;

void SpawnLock::lock_shared() {
  std::unique_lock l(m_);
  cv_.wait(l, [&] { return !writer_ && (readers_ > 0 || writers_waiting_ == 0); });
  ++readers_;
}

void SpawnLock::unlock_shared() {
  std::lock_guard l(m_);
  if (--readers_ == 0) cv_.notify_all();
}

void SpawnLock::lock() {
  std::unique_lock l(m_);
  ++writers_waiting_;
  cv_.wait(l, [&] { return !writer_ && readers_ == 0; });
  --writers_waiting_;
  writer_ = true;
}

void SpawnLock::unlock() {
  std::lock_guard l(m_);
  writer_ = false;
  cv_.notify_all();
}

SpawnGuard spawn_guard() { return SpawnGuard(PROBE_VS_SPAWN); }

std::expected<uint16_t, std::string> bind_ephemeral_port() {
  std::unique_lock exclusive(PROBE_VS_SPAWN);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    std::string err = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return std::unexpected("port probe: " + err);
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::string err = std::strerror(errno);
    ::close(fd);
    return std::unexpected("port probe addr: " + err);
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The permit is the one slot of a channel's buffer: acquiring sends into it (waiting,
// in order, while it is full), releasing takes the value out, which lets the first
// waiting sender in. A cancelled send leaves the channel's queue.
struct SpawnGate::Guard::Impl {
  asio::experimental::concurrent_channel<void(boost::system::error_code)> permit{rt::executor(), 1};
};

SpawnGate::SpawnGate() : impl_(std::make_shared<Guard::Impl>()) {}

rt::Task<SpawnGate::Guard> SpawnGate::acquire() {
  co_await impl_->permit.async_send(boost::system::error_code{}, asio::use_awaitable);
  co_return Guard(impl_);
}

void SpawnGate::Guard::release() {
  if (auto g = std::move(gate_)) g->permit.try_receive([](boost::system::error_code) {});
}

SpawnGate::Guard& SpawnGate::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    release();
    gate_ = std::move(o.gate_);
  }
  return *this;
}

}  // namespace korvelith_core::sidecar
