// The memory breakdown the settings page polls every 2 s, with many processes running:
// once with 500 extra processes outside the app's tree (another program's), once with 500
// children of its own (each one then measured). Prints milliseconds per call.
//
//   bench_memory_breakdown [processes] [calls]   (defaults 500, 50)

#include "korvelith_core/process.hpp"
#include "korvelith_lib/memory/memory.hpp"

#include <fmt/format.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <optional>
#include <stdexcept>
#include <thread>

namespace memory = korvelith_lib::memory;
namespace process = korvelith_core::process;
using Clock = std::chrono::steady_clock;

namespace {

// `n` sleepers in a process group of their own under one shell; `orphaned` moves them out
// of our tree: their shell exits, so they are handed to the nearest reaper above us.
struct Sleepers {
  Sleepers(int n, bool orphaned) {
    const std::string spawn = fmt::format("i=0; while [ $i -lt {} ]; do sleep 600 & i=$((i+1)); done", n);
    process::Command cmd("/bin/sh");
    cmd.args({"-c", orphaned ? spawn : spawn + "; wait"}).process_group(0);
    cmd.std_in(process::Stdio::Null).std_out(process::Stdio::Null).std_err(process::Stdio::Null);
    auto child = process::Child::spawn(cmd);
    if (!child) throw std::runtime_error(child.error().message());
    group = child->pid();
    if (orphaned) child->wait();
    shell.emplace(std::move(*child));
    // Let them all start.
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  ~Sleepers() {
    ::kill(-group, SIGKILL);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
  pid_t group = 0;
  std::optional<process::Child> shell;
};

void run(const char* what, int calls) {
  std::size_t rows = 0;
  const auto t = Clock::now();
  for (int i = 0; i < calls; ++i) {
    auto b = memory::breakdown_blocking({});
    if (!b) {
      fmt::print("bench_memory_breakdown: {}\n", b.error());
      std::exit(1);
    }
    rows = b->processes.size();
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count() / calls;
  fmt::print("{:<34} {:8.2f} ms/call  ({} rows)\n", what, ms, rows);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 500;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 50;
  run("baseline", calls);
  {
    Sleepers others(n, true);
    run(fmt::format("{} processes of another program", n).c_str(), calls);
  }
  {
    Sleepers own(n, false);
    run(fmt::format("{} children of the app", n).c_str(), calls);
  }
  return 0;
}
