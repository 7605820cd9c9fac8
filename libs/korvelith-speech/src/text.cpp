#include "text.hpp"

#include <utf8proc.h>

#include <fmt/format.h>

#include "korvelith_core/utf8.hpp"

namespace korvelith_speech::detail {

namespace {

bool is_white_space(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP: return true;
    default: break;
  }
  // The White_Space characters outside the separator categories: the C0 and C1 controls
  // among them.
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x85;
}

}  // namespace

std::string_view trim_white(std::string_view text) {
  // By code points; bytes that are not UTF-8 are not white space and stop the trim.
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [cp, len] = korvelith_core::utf8::decode_at(text, begin);
    if (!is_white_space(cp)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    auto [cp, len] = korvelith_core::utf8::decode_at(text, start);
    if (start + len != end || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = korvelith_core::utf8::decode_at(text, i);
    i += len;
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
      continue;
    }
    korvelith_core::utf8::append(out, cp);
  }
  return out + "\"";
}

}  // namespace korvelith_speech::detail
