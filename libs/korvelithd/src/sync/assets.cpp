#include "korvelithd/sync/assets.hpp"

#include <korvelith_core/hex.hpp>

namespace korvelithd::sync::assets {

std::string hex(std::span<const std::byte> bytes) { return korvelith_core::hex::encode(bytes); }

}  // namespace korvelithd::sync::assets
