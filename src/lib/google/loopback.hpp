#pragma once

// The sign-in's listener on 127.0.0.1 at a port the system picks. It waits for the one
// request the browser brings back from Google's consent page, in short slices so that a
// cancel is seen quickly, and never longer than the sign-in's deadline, however slowly a
// connection sends (any local program may connect).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace korvelith_lib::gmail::loopback {

using Deadline = std::chrono::steady_clock::time_point;

// A request head longer than this is dropped unanswered.
inline constexpr std::size_t kMaxHeadBytes = 8192;
// Connections read at once. When all are taken, the oldest that has sent nothing yet
// makes room for a new one; when every one has sent part of a head, more wait in the
// listen queue.
inline constexpr std::size_t kMaxPending = 8;
// How long a connection may take from its accept to the end of its head; after that it
// is closed unanswered, so idle connections cannot hold the sign-in's callback back.
inline constexpr std::chrono::seconds kHeadWait{5};

// The request that ended the wait, with its connection.
class Request {
 public:
  Request(int fd, std::string target) : fd_(fd), target_(std::move(target)) {}
  Request(Request&& o) noexcept;
  Request& operator=(Request&&) = delete;
  ~Request();

  // As the request line gives it.
  const std::string& target() const { return target_; }
  // Sends a 200 HTML page and closes; a failure is not reported (the page is a courtesy).
  void answer(std::string_view html);

 private:
  int fd_;
  std::string target_;
};

struct WaitEnd {
  enum class Kind { TimedOut, Cancelled, Malformed, Socket };
  Kind kind;
  std::string text;  // Socket: the error
};

class Listener {
 public:
  static std::expected<Listener, std::string> open();
  Listener(Listener&& o) noexcept;
  Listener& operator=(Listener&&) = delete;
  ~Listener();

  std::uint16_t port() const { return port_; }

  // The first request whose head arrives whole, until `deadline`. `cancel` is read before
  // the first slice and after every slice (at most 200 ms) that brought no request. A
  // head beyond kMaxHeadBytes or without a request line ends the wait as Malformed; a
  // connection that closes before its head is complete is forgotten.
  std::expected<Request, WaitEnd> wait(Deadline deadline, const std::atomic<bool>& cancel);

 private:
  Listener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  struct Pending {
    int fd;
    std::string head;
    std::chrono::steady_clock::time_point until;  // the head's deadline
  };
  void drop_pending();

  int fd_;
  std::uint16_t port_;
  std::vector<Pending> pending_;
};

}  // namespace korvelith_lib::gmail::loopback
