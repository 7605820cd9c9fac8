// The test programs' main. The runtime's threads are stopped before the process exits, as
// the app and the daemon stop them: a task a test leaves running (a TLS handshake ending as
// its client goes away) must not run while the exit handlers tear down the libraries it
// calls, OpenSSL's among them.

#include <gmock/gmock.h>
#include <korvelith_core/runtime.hpp>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  int result = RUN_ALL_TESTS();
  if (!korvelith_core::rt::shutdown_within(std::chrono::seconds(5)))
    std::fprintf(stderr, "[test] the runtime did not stop within 5 s; exiting with it running\n");
  return result;
}
