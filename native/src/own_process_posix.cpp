// The process's own plumbing on POSIX: /proc/self/exe, a self-pipe for the end signals.

#include "korvelith_native/own_process.hpp"

#include "korvelith_core/sidecar.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace korvelith_native {

namespace {

int g_end_read = -1;
int g_end_write = -1;

void on_end_signal(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!::write(g_end_write, &byte, 1);
  errno = saved;
}

}  // namespace

std::expected<std::filesystem::path, std::string> current_executable() {
  return korvelith_core::sidecar::current_executable();
}

std::expected<void, std::string> catch_end_requests() {
  int end_pipe[2] = {-1, -1};
  if (::pipe2(end_pipe, O_CLOEXEC) != 0) return std::unexpected(std::string("could not create the shut-down pipe"));
  g_end_read = end_pipe[0];
  g_end_write = end_pipe[1];
  struct sigaction action {};
  action.sa_handler = on_end_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  return {};
}

void wait_for_end_request() {
  char byte = 0;
  while (::read(g_end_read, &byte, 1) < 0 && errno == EINTR) {
  }
}

void request_end() { ::kill(::getpid(), SIGTERM); }

void restart_self(const std::filesystem::path& executable, int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  args.push_back(nullptr);
  ::execv(executable.empty() ? "/proc/self/exe" : executable.c_str(), args.data());
}

}  // namespace korvelith_native
