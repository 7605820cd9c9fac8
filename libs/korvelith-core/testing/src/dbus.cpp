/*
 * Starts a D-Bus session daemon on a socket in the given directory and waits up to 60 seconds for
 * it to accept connections; `ready_` tells whether it did.
 */
#include "korvelith_testing/dbus.hpp"

#include "korvelith_testing/testing.hpp"

#include <chrono>
#include <thread>

namespace korvelith_testing {

PrivateBus::PrivateBus(const std::filesystem::path& dir) {
  const auto socket = dir / "bus_socket";
  address_ = "unix:path=" + socket.string();
  korvelith_core::process::Command command("dbus-daemon");
  // Without forking, the daemon stays the very process that `daemon_` holds.
  command.args({"--session", "--nofork", "--address=" + address_}).kill_on_drop(true);
  auto child = korvelith_core::process::Child::spawn(command);
  if (!child) return;
  daemon_.emplace(std::move(*child));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!unix_socket_accepts(socket) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ready_ = unix_socket_accepts(socket);
}

}  // namespace korvelith_testing
