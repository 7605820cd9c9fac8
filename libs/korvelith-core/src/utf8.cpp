/*
 * Checks, repairs, decodes and encodes UTF-8 held in plain byte strings. Validation, lossy repair
 * and decoding share one sequence scanner, whose signed result gives both the verdict and the
 * number of bytes to advance. Trimming decodes code points from either end and asks utf8proc for
 * their category.
 */
#include "korvelith_core/utf8.hpp"

#include <cstdint>

#include <utf8proc.h>

namespace korvelith_core::utf8 {

namespace {

// Length of the well-formed sequence starting at `i`, or the length of its maximal
// ill-formed subpart as a negative number.
int sequence_length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) return 1;
  int need;
  uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 could only begin overlong forms of ASCII, so they fall through to the one-byte
  // error, as do stray continuation bytes and F5 to FF.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // Only the second byte's range is narrowed: E0 and F0 exclude overlong forms, ED excludes
    // surrogates, and F4 stops at U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return -k;
    uint8_t t = b(i + k);
    uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // The offending byte is not counted, since it may start a new sequence: E2 82 41 gives -2, and
    // 41 is read next.
    if (t < l || t > h) return -k;
  }
  return need + 1;
}

}  // namespace

bool valid(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    int n = sequence_length(bytes, i);
    if (n < 0) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    int n = sequence_length(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<size_t>(n)));
      i += static_cast<size_t>(n);
    } else {
      out.append("\xEF\xBF\xBD");
      i += static_cast<size_t>(-n);
    }
  }
  return out;
}

// `i` must be below `bytes.size()`. An ill-formed subpart yields U+FFFD with its own length, so
// callers can still advance.
std::pair<char32_t, std::size_t> decode_at(std::string_view bytes, std::size_t i) {
  int n = sequence_length(bytes, i);
  if (n < 0) return {0xFFFD, static_cast<std::size_t>(-n)};
  auto b = [&](std::size_t k) { return static_cast<uint8_t>(bytes[k]); };
  uint8_t c = b(i);
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  // For E2 82 AC, `cp` starts as 0x2, becomes 0x82, then 0x20AC.
  for (int k = 1; k < n; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  return {cp, static_cast<std::size_t>(n)};
}

bool is_space(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP: return true;
    default: break;
  }
  // The White_Space characters outside the separator categories are controls.
  return (c >= 0x09 && c <= 0x0D) || c == 0x85;
}

std::string_view trim_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto [cp, len] = decode_at(text, start);
    if (!is_space(cp)) break;
    start += len;
  }
  std::size_t end = text.size();
  while (end > start) {
    // The code point that ends at `end`: step back over continuation bytes.
    std::size_t from = end - 1;
    while (from > start && end - from < 4 && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) --from;
    auto [cp, len] = decode_at(text, from);
    // A length that misses `end` means ill-formed bytes at the tail, which stay in the result.
    if (from + len != end || !is_space(cp)) break;
    end = from;
  }
  return text.substr(start, end - start);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// An empty file name passes the check and comes back as an empty string, not nullopt.
std::optional<std::string> file_name(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (!valid(name)) return std::nullopt;
  return name;
}

void append(std::string& out, char32_t cp) {
  // Each bound is the first value that needs one more byte; U+20AC takes the third branch and
  // gives E2 82 AC.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace korvelith_core::utf8
