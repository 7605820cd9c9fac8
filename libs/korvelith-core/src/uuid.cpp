/*
 * Builds a random UUID string from sixteen libsodium bytes, in lowercase hex with hyphens.
 */
#include "korvelith_core/uuid.hpp"

#include <sodium.h>

namespace korvelith_core {

std::string uuid_v4() {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  // The high four bits hold version 4; byte 8 then gets the variant bits 10, so its first digit is
  // 8, 9, a or b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

}  // namespace korvelith_core
