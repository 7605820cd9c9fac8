// PDF text through the helper program: the bytes go to its standard input, the text
// comes back on its standard output, and whatever the parser does to itself stays in
// that process.

#include <korvelith_core/process.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "korvelith_agent/tools/extract.hpp"
#include "korvelith_agent/util.hpp"

namespace korvelith_agent::tools::extract {

namespace process = korvelith_core::process;
using namespace std::chrono_literals;

namespace {

// A parser that takes this long on one file is stuck; its own CPU limit is shorter.
constexpr auto kWallLimit = 120s;
// The text comes back whole up to this, however large the limit.
constexpr std::uint64_t kMaxTextBack = 256u << 20;

// Exit statuses of the helper.
constexpr int kUnreadable = 3;
constexpr int kEncrypted = 4;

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

Result<std::string> extract_pdf(std::string_view bytes, std::uint64_t max_text_bytes) {
  const auto helper = pdf_helper();
  process::Command cmd(helper);
  cmd.arg(std::to_string(max_text_bytes))
      .std_in(process::Stdio::Piped)
      .std_out(process::Stdio::Piped)
      .std_err(process::Stdio::Null)
      .kill_on_drop(true);
  auto child = process::Child::spawn(cmd);
  if (!child) return std::unexpected(Error::extract(fmt::format("cannot start the PDF reader {}: {}", helper.string(), child.error().message())));
  process::Fd in = child->take_stdin();
  process::Fd out = child->take_stdout();
  // One byte past the limit tells the caller the text was cut.
  const std::uint64_t keep = std::min<std::uint64_t>(max_text_bytes, kMaxTextBack - 1) + 1;
  Pumped pumped = pump(in.release(), out.get(), bytes, keep);
  if (pumped.timed_out || pumped.cut_short) process::send_signal(child->pid(), SIGKILL);
  auto status = child->wait();
  if (!status) return std::unexpected(Error::extract(fmt::format("PDF reader: {}", status.error().message())));
  if (pumped.cut_short) return util::utf8_lossy(pumped.out);
  if (pumped.timed_out || status->signal()) return std::unexpected(Error::extract("PDF parser panicked"));
  switch (status->code().value_or(-1)) {
    case 0: return util::utf8_lossy(pumped.out);
    case kUnreadable: return std::unexpected(Error::extract("damaged or unreadable PDF"));
    case kEncrypted: return std::unexpected(Error::extract("encrypted PDF"));
    default: return std::unexpected(Error::extract("PDF parser panicked"));  // a limit hit, or worse
  }
}

}  // namespace korvelith_agent::tools::extract
