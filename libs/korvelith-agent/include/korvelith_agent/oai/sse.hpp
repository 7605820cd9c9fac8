#pragma once

// Reading a server-sent event stream as its "data:" payloads, one payload per data line.

#include <cstddef>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace korvelith_agent::sse {

// The payload of one line: the text after "data:" (lower case, at the start of the
// trimmed line), trimmed; none for blank lines, comments, other fields and empty data.
std::optional<std::string_view> data_payload(std::string_view line);

// A line longer than this is refused: a stream that never sends a line feed must not
// grow the buffer without bound.
inline constexpr size_t kMaxLineBytes = 16u << 20;

// Splits body fragments into lines (a line feed ends a line; a character split between
// fragments is joined before decoding; invalid UTF-8 becomes U+FFFD) and queues each
// line's payload.
class PayloadParser {
 public:
  explicit PayloadParser(size_t max_line_bytes = kMaxLineBytes) : max_line_(max_line_bytes) {}

  // Appends a fragment; fails (with a message) once an unfinished line passes the cap.
  std::expected<void, std::string> feed(std::string_view fragment);
  // The body has ended: a remaining unterminated line is handled as the last line.
  void end();
  // The next queued payload, oldest first.
  std::optional<std::string> pop();
  bool has_payload() const { return !ready_.empty(); }

 private:
  void take_line(std::string_view line);

  size_t max_line_;
  std::string buffer_;
  size_t scanned_ = 0;  // bytes of buffer_ already known to hold no line feed
  std::deque<std::string> ready_;
};

}  // namespace korvelith_agent::sse
