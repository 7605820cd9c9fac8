#include "korvelith_core/log.hpp"

#include <unistd.h>

#include <string>

namespace korvelith_core::log {

namespace {

// Messages carry outside text (file names, a server's error body): a CR, LF or escape
// sequence in it could forge or overwrite lines, so every control character but the tab
// is written as an escape instead.
void append_escaped(std::string& out, std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < message.size(); ++i) {
    const auto c = static_cast<unsigned char>(message[i]);
    // U+0080 to U+009F (C1 controls, CSI among them) are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < message.size()) {
      const auto next = static_cast<unsigned char>(message[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        out += "\\u00";
        out += kHex[next >> 4];
        out += kHex[next & 0xF];
        ++i;
        continue;
      }
    }
    if (c >= 0x20 && c != 0x7F) {
      out += static_cast<char>(c);
      continue;
    }
    switch (c) {
      case '\t': out += '\t'; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
}

// One write(2) per line: concurrent writers never interleave within a line.
void write_line(const std::string& out) {
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// A line end that the caller added is the line's own, not part of the message.
std::string_view trim_line_end(std::string_view message) {
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
  return message;
}

}  // namespace

void line(std::string_view component, std::string_view message) {
  message = trim_line_end(message);
  std::string out;
  out.reserve(component.size() + message.size() + 4);
  out += '[';
  // A component may carry an outside name too (a tool server's id).
  append_escaped(out, component);
  out += "] ";
  append_escaped(out, message);
  out += '\n';
  write_line(out);
}

void plain(std::string_view message) {
  message = trim_line_end(message);
  std::string out;
  out.reserve(message.size() + 1);
  append_escaped(out, message);
  out += '\n';
  write_line(out);
}

}  // namespace korvelith_core::log
