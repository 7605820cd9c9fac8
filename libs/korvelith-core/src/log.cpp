#include "korvelith_core/log.hpp"

#include <unistd.h>

#include <string>

namespace korvelith_core::log {

void line(std::string_view component, std::string_view message) {
  std::string out;
  out.reserve(component.size() + message.size() + 4);
  out += '[';
  out += component;
  out += "] ";
  out += message;
  if (out.empty() || out.back() != '\n') out += '\n';
  // One write(2) per line: concurrent writers never interleave within a line.
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace korvelith_core::log
