/*
 * Turns outside text, paths and times into forms fit for log lines and error messages. The UTF-8
 * decoding is left to korvelith_core; the escaping is done here, one code point at a time.
 */
#include "text.hpp"

#include <fmt/format.h>

#include "korvelith_core/utf8.hpp"

namespace korvelith_speech::detail {

std::string_view trim_white(std::string_view text) { return korvelith_core::utf8::trim_space(text); }

std::string path_text(const std::filesystem::path& path) { return korvelith_core::utf8::lossy(path.native()); }

long elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = korvelith_core::utf8::decode_at(text, i);
    // Advanced before the switch, because its cases jump straight to the next round.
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

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string bad_type(std::string_view key, std::string_view want) {
  return "invalid type for `" + std::string(key) + "`: expected " + std::string(want);
}

}  // namespace korvelith_speech::detail
