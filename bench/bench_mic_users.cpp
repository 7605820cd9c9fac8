// CPU time of one read of the microphone users with 20 recording streams on a sound
// server of the bench's own: the process's CPU (our client and the parsing) and the
// server's, per read, as the watch and the call watch pay it every 2 s.

#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "korvelith_core/process.hpp"
#include "korvelith_lib/meetings/meetings.hpp"
#include "korvelith_testing/pulse.hpp"
#include "korvelith_testing/testing.hpp"
#include "timing.hpp"

namespace proc = korvelith_core::process;

namespace {

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

constexpr int kStreams = 20;
constexpr int kReads = 200;

}  // namespace

int main() {
  korvelith_testing::PulseTestServer server;
  if (!server.ready()) {
    std::fprintf(stderr, "no sound server: %s\n", server.log().c_str());
    return 1;
  }
  std::vector<proc::Child> recorders;
  for (int i = 0; i < kStreams; ++i) {
    proc::Command cmd("parecord");
    cmd.arg("--raw").std_in(proc::Stdio::Null).std_out(proc::Stdio::Null).std_err(proc::Stdio::Null).kill_on_drop(true);
    if (auto child = proc::Child::spawn(cmd)) recorders.push_back(std::move(*child));
  }
  std::size_t listed = 0;
  korvelith_testing::eventually([&] {
    auto users = korvelith_lib::meetings::read_mic_users();
    listed = users ? users->size() : 0;
    return listed == kStreams;
  });
  std::printf("%zu recording streams listed\n", listed);

  const double cpu0 = process_cpu_seconds();
  bench::report("read_mic_users, 20 streams (wall)", kReads, [] { (void)korvelith_lib::meetings::read_mic_users(); });
  const double cpu = process_cpu_seconds() - cpu0;
  std::printf("%-44s %9.3f ms per read (our process)\n", "read_mic_users CPU", cpu * 1000.0 / kReads);
  return 0;
}
