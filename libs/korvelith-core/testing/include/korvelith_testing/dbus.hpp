#pragma once

// A D-Bus daemon of the test's own, listening on a socket in a given folder: stand-ins
// for desktop and system services (python3-dbusmock) go on it instead of the real buses.

#include <filesystem>
#include <optional>
#include <string>

#include "korvelith_core/process.hpp"

namespace korvelith_testing {

class PrivateBus {
 public:
  // Starts the daemon and waits (generously) for its socket.
  explicit PrivateBus(const std::filesystem::path& dir);
  // False when the daemon could not be started or never listened.
  bool ready() const { return ready_; }
  // "unix:path=…", for DBUS_SESSION_BUS_ADDRESS or DBUS_SYSTEM_BUS_ADDRESS.
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  std::optional<korvelith_core::process::Child> daemon_;
  bool ready_ = false;
};

}  // namespace korvelith_testing
