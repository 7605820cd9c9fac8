#pragma once

// What the parser helpers share: their limits, their input on standard input and their
// text on standard output.

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace korvelith_helper {

inline constexpr std::uint64_t kMaxInputBytes = 67'108'864;

inline void limit(int resource, rlim_t value) {
  rlimit r{value, value};
  ::setrlimit(resource, &r);
}

// Before anything is parsed: a parser gone wrong runs out of room or time, not the machine.
inline void limit_self() {
  limit(RLIMIT_AS, rlim_t{1} << 30);
  limit(RLIMIT_CPU, 60);
  limit(RLIMIT_CORE, 0);
}

// The text limit given as the first argument; none without one.
inline std::uint64_t max_text(int argc, char** argv) {
  return argc > 1 ? std::strtoull(argv[1], nullptr, 10) : UINT64_MAX;
}

// All of standard input; nothing when it fails or passes the file cap.
inline std::optional<std::string> read_input() {
  std::string input;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return input;
    input.append(chunk, static_cast<size_t>(n));
    if (input.size() > kMaxInputBytes) return std::nullopt;
  }
}

inline bool write_all(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace korvelith_helper
