// Usage: sidecar-parent
// Starts `sleep 600` as a supervised sidecar, prints "<sidecar pid> <watchdog group>" on
// one line of standard output, then sleeps until it is killed. Tests kill it with
// SIGKILL and check that the sidecar went with it.

#include <unistd.h>

#include <cstdio>

#include "korvelith_core/leash.hpp"
#include "korvelith_core/sidecar.hpp"

namespace sidecar = korvelith_core::sidecar;

int main() {
  auto life = sidecar::SidecarLife::create();
  korvelith_core::process::Command cmd("sleep");
  cmd.arg("600");
  auto handle = sidecar::spawn_supervised("sleeper", std::move(cmd), life, nullptr, [] {});
  if (!handle) {
    std::fprintf(stderr, "%s\n", handle.error().c_str());
    return 1;
  }
  std::printf("%u %d\n", handle->pid(), static_cast<int>(korvelith_core::leash::watchdog_group().value_or(0)));
  std::fflush(stdout);
  for (;;) ::pause();
}
