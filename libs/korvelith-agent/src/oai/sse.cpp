/*
 * Cuts an event stream that arrives in arbitrary fragments into the texts of its data lines.
 * feed() joins fragments in buffer_, hands complete lines to take_line() and keeps the unfinished
 * rest; payloads queue in ready_ in arrival order until pop() takes them. Call end() once the body
 * is over, since a last line without a newline is delivered only then.
 */
#include "korvelith_agent/oai/sse.hpp"

#include "korvelith_agent/util.hpp"

namespace korvelith_agent::sse {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string_view> data_payload(std::string_view line) {
  line = trim(line);
  if (line.size() < 5 || !line.starts_with("data:")) return std::nullopt;
  auto rest = trim(line.substr(5));
  if (rest.empty()) return std::nullopt;
  return rest;
}

void PayloadParser::take_line(std::string_view line) {
  // Most lines are valid UTF-8; only damaged ones pay for the copy.
  if (util::utf8_valid_prefix(line) == line.size()) {
    // Stored as a copy, because the view points into buffer_, which feed() erases afterwards.
    if (auto p = data_payload(line)) ready_.emplace_back(*p);
    return;
  }
  const std::string fixed = util::utf8_lossy(line);
  if (auto p = data_payload(fixed)) ready_.emplace_back(*p);
}

std::expected<void, std::string> PayloadParser::feed(std::string_view fragment) {
  buffer_.append(fragment);
  size_t start = 0;
  for (;;) {
    // scanned_ marks the bytes already searched, so a long line arriving in pieces is not searched
    // again from its start.
    const size_t nl = buffer_.find('\n', std::max(start, scanned_));
    if (nl == std::string::npos) break;
    take_line(std::string_view(buffer_).substr(start, nl - start));
    start = nl + 1;
    scanned_ = start;
  }
  if (start > 0) buffer_.erase(0, start);
  scanned_ = buffer_.size();
  if (buffer_.size() > max_line_) {
    buffer_.clear();
    scanned_ = 0;
    return std::unexpected("an event-stream line is longer than " + std::to_string(max_line_) + " bytes");
  }
  return {};
}

void PayloadParser::end() {
  if (!buffer_.empty()) take_line(buffer_);
  buffer_.clear();
  scanned_ = 0;
}

std::optional<std::string> PayloadParser::pop() {
  if (ready_.empty()) return std::nullopt;
  std::string p = std::move(ready_.front());
  ready_.pop_front();
  return p;
}

}  // namespace korvelith_agent::sse
