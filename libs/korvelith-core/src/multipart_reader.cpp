/*
 * Reads a multipart/form-data body that arrives in pieces cut at arbitrary places.
 * for_content_type takes the boundary from the header, feed appends to a buffer and moves through
 * preamble, boundary line, head and content, and finish tells whether the closing boundary was
 * seen. A complete part comes out as one Head event, zero or more Data events and a PartEnd, in
 * body order. Between calls the buffer keeps what cannot be decided yet. part_text turns a part's
 * collected bytes into UTF-8.
 */
#include "korvelith_core/multipart_reader.hpp"

#include <utility>

#include "korvelith_core/utf8.hpp"

namespace korvelith_core::http {

namespace {

// RFC 2046: a boundary is 1 to 70 characters.
constexpr std::size_t kMaxBoundary = 70;
constexpr std::size_t kMaxHead = 16 * 1024;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) { return utf8::ascii_lower(a) == utf8::ascii_lower(b); }

// The value of a header as "value; key=param; key=\"quoted\"": the leading value and the
// parameters, names lower-cased.
struct HeaderValue {
  std::string value;
  std::vector<std::pair<std::string, std::string>> params;
  // Stored names are lower case, so the argument must be too; of duplicates the first wins.
  std::optional<std::string> param(std::string_view name) const {
    for (const auto& [k, v] : params)
      if (k == name) return v;
    return std::nullopt;
  }
};

// A parameter without an equals sign is skipped, and a quoted value may hold semicolons and
// backslash escapes. The text form-data; x; name="a\"b;c" gives the value form-data and one
// parameter, name, holding a"b;c.
HeaderValue parse_value(std::string_view text) {
  HeaderValue out;
  auto semi = text.find(';');
  out.value = std::string(trim(text.substr(0, semi)));
  std::size_t i = semi == std::string_view::npos ? text.size() : semi + 1;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == ';')) ++i;
    auto eq = text.find_first_of("=;", i);
    if (eq == std::string_view::npos || text[eq] == ';') {
      i = eq == std::string_view::npos ? text.size() : eq + 1;
      continue;
    }
    std::string name = utf8::ascii_lower(trim(text.substr(i, eq - i)));
    i = eq + 1;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value += text[i++];
      }
      if (i < text.size()) ++i;  // the closing quote
      auto next = text.find(';', i);
      i = next == std::string_view::npos ? text.size() : next + 1;
    } else {
      auto next = text.find(';', i);
      value = std::string(trim(text.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i)));
      i = next == std::string_view::npos ? text.size() : next + 1;
    }
    out.params.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// Headers other than these two, and lines without a colon, are ignored. A repeated header replaces
// the earlier one. A name that was not given stays unset, unlike name="", which gives an empty
// string.
PartHead parse_head(std::string_view block) {
  PartHead head;
  while (!block.empty()) {
    auto eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block.remove_prefix(eol == std::string_view::npos ? block.size() : eol + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto name = trim(line.substr(0, colon));
    auto value = trim(line.substr(colon + 1));
    if (iequals(name, "content-disposition")) {
      auto parsed = parse_value(value);
      head.name = parsed.param("name");
      head.file_name = parsed.param("filename");
    } else if (iequals(name, "content-type")) {
      head.content_type = std::string(value);
    }
  }
  return head;
}

}  // namespace

// Returns nothing when the body cannot be read as a form: another media type, or a boundary that
// is missing, empty or over 70 characters.
std::optional<MultipartReader> MultipartReader::for_content_type(std::string_view content_type) {
  auto parsed = parse_value(content_type);
  if (!iequals(parsed.value, "multipart/form-data")) return std::nullopt;
  auto boundary = parsed.param("boundary");
  if (!boundary || boundary->empty() || boundary->size() > kMaxBoundary) return std::nullopt;
  return MultipartReader(std::move(*boundary));
}

MultipartReader::MultipartReader(std::string boundary) : delimiter_("\r\n--" + boundary) {
  // The first boundary may open the body: as if a line break came before it.
  buffer_ = "\r\n";
}

// Failure is final: the error is stored, and each later feed or finish returns it again. Events
// gathered earlier in the same feed call are not delivered.
std::expected<void, std::string> MultipartReader::fail(std::string why) {
  state_ = State::Failed;
  error_ = std::move(why);
  buffer_.clear();
  return std::unexpected(error_);
}

std::expected<std::vector<MultipartEvent>, std::string> MultipartReader::feed(std::string_view bytes) {
  std::vector<MultipartEvent> events;
  if (state_ == State::Failed) return std::unexpected(error_);
  if (state_ == State::Ended) return events;  // the epilogue is ignored
  buffer_.append(bytes);
  for (;;) {
    switch (state_) {
      case State::Preamble: {
        auto at = buffer_.find(delimiter_);
        if (at == std::string::npos) {
          // Keep only what could still be the start of the delimiter.
          if (buffer_.size() >= delimiter_.size()) buffer_.erase(0, buffer_.size() - delimiter_.size() + 1);
          return events;
        }
        buffer_.erase(0, at + delimiter_.size());
        state_ = State::BoundaryLine;
        break;
      }
      case State::BoundaryLine: {
        // Two bytes are needed to tell a closing "--" from a line end.
        if (buffer_.size() < 2) return events;
        if (buffer_.compare(0, 2, "--") == 0) {
          state_ = State::Ended;
          buffer_.clear();
          return events;
        }
        // Transport padding may follow the boundary before its line ends.
        std::size_t i = 0;
        while (i < buffer_.size() && (buffer_[i] == ' ' || buffer_[i] == '\t')) ++i;
        if (i > kMaxBoundary) {
          auto failed = fail("malformed multipart data: a boundary line does not end");
          return std::unexpected(failed.error());
        }
        // A lone CR may be half of a line end split between two calls, so wait for more instead of
        // failing.
        if (i + 2 > buffer_.size()) return events;
        if (buffer_.compare(i, 2, "\r\n") != 0) {
          auto failed = fail("malformed multipart data: a boundary is followed by other text");
          return std::unexpected(failed.error());
        }
        buffer_.erase(0, i + 2);
        state_ = State::Head;
        break;
      }
      case State::Head: {
        std::size_t end = std::string::npos;
        std::size_t skip = 0;
        // A line break right away means a part without headers. Without this check the search
        // below would look for a blank line further on, inside the content.
        if (buffer_.starts_with("\r\n")) {
          end = 0;
          skip = 2;
        } else if (auto at = buffer_.find("\r\n\r\n"); at != std::string::npos) {
          end = at + 2;
          skip = 4;
        }
        if (end == std::string::npos || end > kMaxHead) {
          if (buffer_.size() > kMaxHead || (end != std::string::npos && end > kMaxHead)) {
            auto failed = fail("malformed multipart data: a part's head is larger than 16 KiB");
            return std::unexpected(failed.error());
          }
          return events;
        }
        MultipartEvent head{MultipartEvent::Kind::Head, parse_head(std::string_view(buffer_).substr(0, end)), {}};
        events.push_back(std::move(head));
        // end already counts the line break of the last header, hence the 2 taken off. For "A:
        // b\r\n\r\nhi" the blank line is found at 4, end is 6, and 6 + 4 - 2 = 8 bytes go, leaving
        // "hi".
        buffer_.erase(0, end + skip - (skip == 4 ? 2 : 0));
        state_ = State::Content;
        break;
      }
      case State::Content: {
        auto at = buffer_.find(delimiter_);
        if (at == std::string::npos) {
          // All but what could be the start of the delimiter is content.
          if (buffer_.size() >= delimiter_.size()) {
            // With a 7-byte delimiter and 10 bytes buffered, 4 are passed on and 6 kept, one short
            // of a whole delimiter. A part's content can therefore be spread over several Data
            // events.
            const std::size_t safe = buffer_.size() - delimiter_.size() + 1;
            MultipartEvent data{MultipartEvent::Kind::Data, {}, buffer_.substr(0, safe)};
            events.push_back(std::move(data));
            buffer_.erase(0, safe);
          }
          return events;
        }
        // An empty part gives no Data event, just Head and PartEnd.
        if (at > 0) {
          MultipartEvent data{MultipartEvent::Kind::Data, {}, buffer_.substr(0, at)};
          events.push_back(std::move(data));
        }
        events.push_back(MultipartEvent{MultipartEvent::Kind::PartEnd, {}, {}});
        buffer_.erase(0, at + delimiter_.size());
        state_ = State::BoundaryLine;
        break;
      }
      case State::Ended:
      case State::Failed:
        return events;
    }
  }
}

// Must follow the last feed: a body that has not reached its closing boundary becomes a failure
// here, and later feeds then fail too.
std::expected<void, std::string> MultipartReader::finish() {
  if (state_ == State::Failed) return std::unexpected(error_);
  if (state_ == State::Ended) return {};
  if (state_ == State::Preamble) return fail("malformed multipart data: the body holds no boundary");
  return fail("malformed multipart data: the body ended before the closing boundary");
}

// Returns UTF-8, or nothing when the charset is unknown or the bytes do not fit it. Without a
// charset the part counts as UTF-8.
std::optional<std::string> part_text(const PartHead& head, std::string bytes) {
  std::string charset = "utf-8";
  if (head.content_type) {
    if (auto named = parse_value(*head.content_type).param("charset")) charset = utf8::ascii_lower(*named);
  }
  if (charset == "utf-8" || charset == "utf8") {
    if (!utf8::valid(bytes)) return std::nullopt;
    return bytes;
  }
  if (charset == "us-ascii" || charset == "ascii") {
    for (unsigned char c : bytes)
      if (c >= 0x80) return std::nullopt;
    return bytes;
  }
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "latin-1") {
    std::string out;
    out.reserve(bytes.size());
    // Each Latin-1 byte is the code point of the same number, so 0xE9 becomes C3 A9. The unsigned
    // loop variable keeps bytes from 0x80 up from turning negative.
    for (unsigned char c : bytes) utf8::append(out, static_cast<char32_t>(c));
    return out;
  }
  return std::nullopt;
}

}  // namespace korvelith_core::http
