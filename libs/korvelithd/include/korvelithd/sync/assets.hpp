#pragma once

// The sync store's image assets, named by the SHA-256 of their bytes.

#include <cstddef>
#include <span>
#include <string>

namespace korvelithd::sync::assets {

// The name form of a digest: two lower-case hexadecimal digits per byte.
std::string hex(std::span<const std::byte> bytes);

}  // namespace korvelithd::sync::assets
