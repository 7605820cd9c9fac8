#pragma once

// A full disk that even root meets: caps the size of the files this process writes.

#include <sys/resource.h>

#include <csignal>
#include <stdexcept>

namespace korvelith_testing {

// Caps the size of files this process writes at `bytes` for the object's lifetime, with
// SIGXFSZ ignored so a write past it fails with EFBIG instead of ending the process; then
// restores both.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(unsigned long long bytes) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("getrlimit RLIMIT_FSIZE");
    old_cur_ = limit.rlim_cur;
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      std::signal(SIGXFSZ, old_handler_);
      throw std::runtime_error("setrlimit RLIMIT_FSIZE");
    }
  }
  ~ScopedFileSizeLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0) {
      limit.rlim_cur = old_cur_;
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    std::signal(SIGXFSZ, old_handler_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  rlim_t old_cur_ = 0;
  void (*old_handler_)(int) = nullptr;
};

}  // namespace korvelith_testing
