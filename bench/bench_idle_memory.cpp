// The app's memory at rest: starts the real app (its windows on a virtual X server, its
// own D-Bus session), waits for start-up to settle, then prints the proportional set size
// (Pss + SwapPss) of every process in its tree and the total.
//
//   bench_idle_memory [settle-seconds]   (default 20)

#include "korvelith_core/procmem.hpp"
#include "korvelith_core/process.hpp"
#include "korvelith_testing/testing.hpp"

#include <fmt/format.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>

namespace fs = std::filesystem;
namespace process = korvelith_core::process;
namespace procmem = korvelith_core::procmem;

int main(int argc, char** argv) {
  const int settle = argc > 1 ? std::atoi(argv[1]) : 20;
  const fs::path app = korvelith_testing::binary_dir() / "src" / "korvelith";
  if (!fs::exists(app) || !fs::exists("/usr/bin/xvfb-run")) {
    fmt::print("bench_idle_memory: needs the built app and xvfb-run\n");
    return 0;
  }
  korvelith_testing::TempDir home;
  process::Command cmd("/usr/bin/xvfb-run");
  cmd.args({"-a", "dbus-run-session", "--", app.string()})
      .env("HOME", home.path().string())
      // No keyring prompt can stall an unattended run.
      .env("KORVELITH_VAULT_KEY_STORE", "file")
      .env("KORVELITH_LLAMA_SERVER", (korvelith_testing::sidecar_dir() / "llama-server").string())
      .std_in(process::Stdio::Null)
      .std_out(process::Stdio::Null)
      .std_err(process::Stdio::Null)
      .process_group(0)
      .kill_on_drop(true);
  auto child = process::Child::spawn(cmd);
  if (!child) {
    fmt::print("bench_idle_memory: cannot start the app: {}\n", child.error().message());
    return 1;
  }
  const pid_t group = child->pid();
  std::this_thread::sleep_for(std::chrono::seconds(settle));

  auto info = procmem::SystemInfo::create();
  if (!info) {
    fmt::print("bench_idle_memory: {}\n", info.error());
    return 1;
  }
  // The tree under the launcher; the X server and the bus belong to the harness.
  auto all = info->processes();
  std::set<uint32_t> tree{static_cast<uint32_t>(group)};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : all)
      if (tree.contains(p.parent) && tree.insert(p.pid).second) grew = true;
  }
  std::map<std::string, uint64_t> by_name;
  uint64_t total = 0;
  for (const auto& p : all) {
    if (!tree.contains(p.pid) || p.name == "Xvfb" || p.name == "dbus-daemon" || p.name == "xvfb-run" ||
        p.name == "dbus-run-session" || p.name == "xauth")
      continue;
    auto bytes = procmem::footprint_bytes(p.pid).value_or(0);
    by_name[p.name] += bytes;
    total += bytes;
  }
  for (const auto& [name, bytes] : by_name) fmt::print("{:<24} {:>8.1f} MB PSS\n", name, bytes / 1e6);
  fmt::print("{:<24} {:>8.1f} MB PSS after {} s\n", "app total", total / 1e6, settle);
  ::kill(-group, SIGTERM);
  (void)child->wait();
  return 0;
}
