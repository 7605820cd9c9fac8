#include "korvelith_testing/dbus.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace korvelith_testing {

namespace {

// The socket file appears when the daemon binds it, a moment before it listens; a client
// that connects in between is refused. Listening is what counts.
bool accepts(const std::filesystem::path& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = socket.string();
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

PrivateBus::PrivateBus(const std::filesystem::path& dir) {
  const auto socket = dir / "bus_socket";
  address_ = "unix:path=" + socket.string();
  korvelith_core::process::Command command("dbus-daemon");
  command.args({"--session", "--nofork", "--address=" + address_}).kill_on_drop(true);
  auto child = korvelith_core::process::Child::spawn(command);
  if (!child) return;
  daemon_.emplace(std::move(*child));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!accepts(socket) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ready_ = accepts(socket);
}

}  // namespace korvelith_testing
