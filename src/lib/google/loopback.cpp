/*
 * Waits on a loopback socket for one HTTP request and answers it with a page. Listener::open binds
 * the socket, and wait polls it together with the accepted connections, collecting each head piece
 * by piece. The first complete head leaves as a Request that takes over its descriptor, and the
 * other connections are closed. A moved-from Listener or Request holds -1, so each descriptor has
 * one owner to close it.
 */
#include "google/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <optional>
#include <utility>

namespace korvelith_lib::gmail::loopback {

namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

constexpr milliseconds kSlice{200};
// The budget for the whole page, not for each send.
constexpr milliseconds kAnswerWait{2000};

std::string errno_text(int err) { return std::strerror(err); }

// The end of the head: the blank line after the header lines.
std::optional<std::size_t> head_end(std::string_view bytes) {
  // Both line-ending styles are accepted and the earlier end wins. npos is the largest size_t, so
  // min picks the one that was found. For "GET / HTTP/1.1\r\n\r\n", crlf is 14 and lf is npos,
  // which gives 18.
  auto crlf = bytes.find("\r\n\r\n");
  auto lf = bytes.find("\n\n");
  if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::nullopt;
  return std::min(crlf == std::string_view::npos ? crlf : crlf + 4, lf == std::string_view::npos ? lf : lf + 2);
}

// The target of "METHOD SP target SP HTTP/x", or nothing.
std::optional<std::string> target_of(std::string_view head) {
  // For "GET /cb?code=1 HTTP/1.1", sp1 is 3 and sp2 is 14, so the target is the 10 characters from
  // index 4. Two spaces in a row would mean an empty target and are refused.
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return std::nullopt;
  auto sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return std::nullopt;
  if (!line.substr(sp2 + 1).starts_with("HTTP/")) return std::nullopt;
  return std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
}

}  // namespace

Request::Request(Request&& o) noexcept : fd_(std::exchange(o.fd_, -1)), target_(std::move(o.target_)) {}

Request::~Request() {
  if (fd_ >= 0) ::close(fd_);
}

// Works once: the descriptor is -1 afterwards, so a second call returns at once.
void Request::answer(std::string_view html) {
  if (fd_ < 0) return;
  std::string out = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      html.size());
  out += html;
  std::string_view rest = out;
  const auto until = SteadyClock::now() + kAnswerWait;
  while (!rest.empty()) {
    // Without MSG_NOSIGNAL, a browser that has already closed the connection would raise SIGPIPE,
    // which ends the process by default.
    ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The socket is non-blocking, so a full send buffer is waited out with poll, but only for what
    // is left of the budget.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::duration_cast<milliseconds>(until - SteadyClock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      continue;
    }
    break;
  }
  ::shutdown(fd_, SHUT_WR);
  ::close(std::exchange(fd_, -1));
}

std::expected<Listener, std::string> Listener::open() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(errno_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return std::unexpected(errno_text(err));
  }
  // Port 0 let the system choose, so the real port has to be read back from the socket.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(errno_text(err));
  }
  if (bound.ss_family != AF_INET) {
    ::close(fd);
    return std::unexpected(std::string("no socket addr"));
  }
  return Listener(fd, ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port));
}

Listener::Listener(Listener&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), port_(o.port_), pending_(std::exchange(o.pending_, {})) {}

Listener::~Listener() {
  drop_pending();
  if (fd_ >= 0) ::close(fd_);
}

void Listener::drop_pending() {
  for (auto& p : pending_) ::close(p.fd);
  pending_.clear();
}

// Each pass checks cancel and the deadline, drops overdue connections, polls, reads, removes
// closed connections and accepts at most one new one. Reading comes before accepting, so a
// connection whose first bytes have just been read no longer counts as silent when room is needed.
std::expected<Request, WaitEnd> Listener::wait(Deadline deadline, const std::atomic<bool>& cancel) {
  for (;;) {
    if (cancel.load()) return std::unexpected(WaitEnd{WaitEnd::Kind::Cancelled, {}});
    const auto now = SteadyClock::now();
    if (now >= deadline) return std::unexpected(WaitEnd{WaitEnd::Kind::TimedOut, {}});
    // Rounded up, so a slice never ends just before the deadline and spins.
    auto left = std::chrono::ceil<milliseconds>(deadline - now);
    int slice = static_cast<int>(std::min(left, kSlice).count());

    // Connections whose head is overdue are dropped; a silent one gives way when the
    // table is full.
    std::erase_if(pending_, [&](const Pending& p) {
      if (p.until > now) return false;
      ::close(p.fd);
      return true;
    });
    // When no place can be freed, the listening socket stays out of the poll set. A waiting
    // connection would otherwise make every poll return at once.
    const bool accepting = pending_.size() < kMaxPending || std::any_of(pending_.begin(), pending_.end(),
                                               [](const Pending& p) { return p.head.empty(); });
    // The slice also ends at the nearest head deadline. Entries with until at or before now are
    // already gone, so head_left is at least 1 ms.
    for (const auto& p : pending_) {
      auto head_left = std::chrono::ceil<milliseconds>(p.until - now);
      if (head_left.count() < slice) slice = static_cast<int>(head_left.count());
    }
    std::vector<pollfd> fds;
    // The listener, if present, is at index 0 and the connections follow in table order, so fds[i]
    // belongs to pending_[i - first_conn]. The table must keep its size and order while that loop
    // goes on reading.
    if (accepting) fds.push_back({fd_, POLLIN, 0});
    for (const auto& p : pending_) fds.push_back({p.fd, POLLIN, 0});
    int ready = ::poll(fds.data(), fds.size(), slice);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(WaitEnd{WaitEnd::Kind::Socket, errno_text(errno)});
    }
    if (ready == 0) continue;

    std::size_t first_conn = 0;
    if (accepting) {
      first_conn = 1;
      if (fds[0].revents & (POLLERR | POLLNVAL))
        return std::unexpected(WaitEnd{WaitEnd::Kind::Socket, "listener failed"});
    }
    // Read the connections that have bytes; the new ones are read from the next slice on.
    std::vector<std::size_t> closed;
    for (std::size_t i = first_conn; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      auto& p = pending_[i - first_conn];
      char buf[2048];
      // One byte past the cap tells a head that is too long from one that just fits.
      const std::size_t room = kMaxHeadBytes + 1 - p.head.size();
      // With 8190 bytes held, room is 3. A head within the cap leaves room for at least 1 byte, so
      // a result of 0 means the peer closed rather than that nothing was asked for.
      ssize_t n = ::recv(p.fd, buf, std::min(room, sizeof buf), 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) {
        closed.push_back(i - first_conn);
        continue;
      }
      p.head.append(buf, static_cast<std::size_t>(n));
      auto end = head_end(p.head);
      if (end && *end <= kMaxHeadBytes) {
        auto target = target_of(std::string_view(p.head).substr(0, *end));
        if (!target) return std::unexpected(WaitEnd{WaitEnd::Kind::Malformed, {}});
        Request request(p.fd, std::move(*target));
        // The Request owns this descriptor now. Its entry must go before drop_pending, which would
        // otherwise close the connection being returned.
        pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i - first_conn));
        drop_pending();
        return request;
      }
      if (p.head.size() > kMaxHeadBytes) return std::unexpected(WaitEnd{WaitEnd::Kind::Malformed, {}});
    }
    // Back to front, so the smaller indices stay valid: with 1 and 4 closed, 4 is erased first.
    for (auto it = closed.rbegin(); it != closed.rend(); ++it) {
      ::close(pending_[*it].fd);
      pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(*it));
    }
    if (accepting && (fds[0].revents & POLLIN)) {
      // The table is kept in accept order: the first silent one is the oldest. One that
      // has just sent its first bytes keeps its place.
      const bool full = pending_.size() >= kMaxPending;
      auto silent = full ? std::find_if(pending_.begin(), pending_.end(), [](const Pending& p) { return p.head.empty(); })
                         : pending_.end();
      // The new connection stays in the listen queue until a later pass finds room.
      if (full && silent == pending_.end()) continue;
      // An accepted socket does not inherit the listener's non-blocking mode on Linux, so both
      // flags are asked for here. The reads above rely on it.
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (conn >= 0) {
        if (full) {
          ::close(silent->fd);
          // Erased before the push_back, which could invalidate the iterator.
          pending_.erase(silent);
        }
        pending_.push_back({conn, {}, SteadyClock::now() + kHeadWait});
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED &&
                 errno != EMFILE && errno != ENFILE) {
        return std::unexpected(WaitEnd{WaitEnd::Kind::Socket, errno_text(errno)});
      }
    }
  }
}

}  // namespace korvelith_lib::gmail::loopback
