#pragma once

// Kinds of media the media index keeps.

#include <cstdint>

namespace korvelith_agent::memory_index {

enum class MediaKind : std::uint8_t { Image, Audio };

}  // namespace korvelith_agent::memory_index
