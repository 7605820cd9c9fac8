#pragma once

// The lock of an assistant state folder: one holder at a time, in this process or another.

#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <variant>

namespace korvelith_agent::agent {

// The open lock file of a state folder; the lock lasts while it is open.
class StateLock {
 public:
  StateLock() = default;
  explicit StateLock(int fd) : fd_(fd) {}
  StateLock(StateLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  StateLock& operator=(StateLock&& other) noexcept;
  ~StateLock();

 private:
  int fd_ = -1;
};

struct LockBusy {};
// Opens `path` for writing (created 0600 when missing, never truncated) and takes an
// exclusive advisory lock without waiting: busy when another open file holds it, in this
// process or another; else "open {path}: {error}" or "flock {path}: {error}".
std::expected<StateLock, std::variant<LockBusy, std::string>> take_lock(const std::filesystem::path& path);
// Whether another holder has `{state}/lock` (a free lock is taken and released at once).
bool is_locked(const std::filesystem::path& state_dir);

}  // namespace korvelith_agent::agent
