// Runs a parser helper: bytes on its standard input, text on its standard output, in one
// poll loop so that neither side can block the other.

#include "tools/extract_helper.hpp"

#include <korvelith_core/process.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace korvelith_agent::tools::extract::helper {

namespace process = korvelith_core::process;
using namespace std::chrono_literals;

namespace {
// A parser that takes this long on one file is stuck; its own CPU limit is shorter.
constexpr auto kWallLimit = 120s;
// The text comes back whole up to this, however large the limit.
constexpr std::uint64_t kMaxTextBack = 256u << 20;

// Writing to a pipe whose reader died raises SIGPIPE; on this thread it is blocked and
// any pending one consumed, so the write fails with EPIPE instead of ending the app.
class PipeSignalBlock {
 public:
  PipeSignalBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~PipeSignalBlock() {
    const timespec zero{0, 0};
    while (::sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_, old_;
};

struct Pumped {
  std::string out;
  bool timed_out = false;
  bool cut_short = false;  // we stopped reading: the text passed what is needed
};

Pumped pump(int in_fd, int out_fd, std::string_view input, std::uint64_t keep) {
  PipeSignalBlock block;
  ::fcntl(in_fd, F_SETFL, ::fcntl(in_fd, F_GETFL) | O_NONBLOCK);
  Pumped r;
  size_t sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + kWallLimit;
  bool in_open = true;
  char buf[65536];
  for (;;) {
    if (in_open && sent == input.size()) {
      ::close(in_fd);
      in_open = false;
    }
    pollfd fds[2];
    int n = 0;
    fds[n++] = {out_fd, POLLIN, 0};
    if (in_open) fds[n++] = {in_fd, POLLOUT, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      break;
    }
    const int ready = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (in_open && n > 1 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t w = ::write(in_fd, input.data() + sent, std::min<size_t>(input.size() - sent, 65536));
      if (w > 0) {
        sent += static_cast<size_t>(w);
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        ::close(in_fd);  // the helper stopped reading: it has ended or is ending
        in_open = false;
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t got = ::read(out_fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) break;  // end of its output
      r.out.append(buf, static_cast<size_t>(got));
      if (r.out.size() > keep) {
        r.cut_short = true;
        break;
      }
    }
  }
  if (in_open) ::close(in_fd);
  return r;
}

}  // namespace

Run run(const std::filesystem::path& program, std::string_view input, std::uint64_t max_text_bytes) {
  Run r;
  process::Command cmd(program);
  cmd.arg(std::to_string(max_text_bytes))
      .std_in(process::Stdio::Piped)
      .std_out(process::Stdio::Piped)
      .std_err(process::Stdio::Null)
      .kill_on_drop(true);
  auto child = process::Child::spawn(cmd);
  if (!child) {
    r.spawn_error = child.error().message();
    return r;
  }
  process::Fd in = child->take_stdin();
  process::Fd out = child->take_stdout();
  const std::uint64_t keep = std::min<std::uint64_t>(max_text_bytes, kMaxTextBack - 1) + 1;
  Pumped pumped = pump(in.release(), out.get(), input, keep);
  if (pumped.timed_out || pumped.cut_short) process::send_signal(child->pid(), SIGKILL);
  auto status = child->wait();
  r.out = std::move(pumped.out);
  r.cut_short = pumped.cut_short;
  r.timed_out = pumped.timed_out;
  if (!status) {
    r.signalled = true;
  } else {
    r.signalled = status->signal().has_value();
    r.code = status->code();
  }
  return r;
}

}  // namespace korvelith_agent::tools::extract::helper
