// Usage: sidecar-parent [own-groups]
// Starts `sleep 600` as a supervised sidecar, prints "<sidecar pid> <watchdog group>" on
// one line of standard output, then sleeps until it is killed. Tests kill it with
// SIGKILL and check that the sidecar went with it.
//
// With "own-groups" it starts two `sleep 600` that lead process groups of their own (as
// tool servers do), hands both groups to the watchdog, takes the second back, and prints
// "<first pid> <second pid>": the first must die with this process, the second not.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "korvelith_core/leash.hpp"
#include "korvelith_core/sidecar.hpp"

namespace sidecar = korvelith_core::sidecar;
namespace process = korvelith_core::process;

namespace {

int own_groups() {
  std::vector<process::Child> kept;
  for (int i = 0; i < 2; ++i) {
    process::Command cmd("sleep");
    cmd.arg("600").process_group(0);
    auto child = process::Child::spawn(cmd);
    if (!child) {
      std::fprintf(stderr, "%s\n", child.error().message().c_str());
      return 1;
    }
    korvelith_core::leash::watch_group(child->pid());
    kept.push_back(std::move(*child));
  }
  korvelith_core::leash::forget_group(kept[1].pid());
  std::printf("%d %d\n", static_cast<int>(kept[0].pid()), static_cast<int>(kept[1].pid()));
  std::fflush(stdout);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "own-groups") == 0) return own_groups();
  auto life = sidecar::SidecarLife::create();
  process::Command cmd("sleep");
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
