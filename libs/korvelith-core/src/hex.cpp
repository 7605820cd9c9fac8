/*
 * Turns bytes into lowercase hexadecimal text, high digit first, so 0x0f becomes "0f". The text
 * overload views its characters as bytes and uses the span one.
 */
#include "korvelith_core/hex.hpp"

namespace korvelith_core::hex {

std::string encode(std::span<const std::byte> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::byte b : bytes) {
    auto v = std::to_integer<unsigned>(b);
    out.push_back(digits[v >> 4]);
    out.push_back(digits[v & 0x0f]);
  }
  return out;
}

std::string encode(std::string_view bytes) {
  return encode(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

}  // namespace korvelith_core::hex
