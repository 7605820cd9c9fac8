/*
 * Guards a state folder with an exclusive flock that lasts as long as the lock object keeps its
 * descriptor open. The kernel drops it when the process dies, so a leftover file blocks nobody.
 */
#include "korvelith_agent/agent/state_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace korvelith_agent::agent {

namespace fs = std::filesystem;

StateLock& StateLock::operator=(StateLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

StateLock::~StateLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<StateLock, std::variant<LockBusy, std::string>> take_lock(const fs::path& path) {
  // Never truncated: the file only carries the lock.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  // Owns the descriptor from here on, so the error returns below close it too.
  StateLock lock(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::unexpected(LockBusy{});
    return std::unexpected(fmt::format("flock {}: {}", path.string(), std::strerror(errno)));
  }
  return lock;
}

// Probes by taking the lock: a free one is held briefly and released on return.
bool is_locked(const fs::path& state_dir) {
  auto lock = take_lock(state_dir / "lock");
  return !lock && std::holds_alternative<LockBusy>(lock.error());
}

}  // namespace korvelith_agent::agent
