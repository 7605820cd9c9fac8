#pragma once

// Lower-case hexadecimal text of bytes, as content-hash names are written.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace korvelith_core::hex {

// Two lower-case hexadecimal digits per byte, high nibble first, no separator.
std::string encode(std::span<const std::byte> bytes);
std::string encode(std::string_view bytes);

}  // namespace korvelith_core::hex
