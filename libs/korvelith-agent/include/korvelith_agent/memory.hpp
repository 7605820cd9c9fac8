#pragma once

#include <korvelith_core/atomic_file.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "korvelith_agent/util.hpp"

namespace korvelith_agent::memory {

// The temporary sibling through which `atomic_write` writes `target`: its extension
// replaced by "md.tmp" (a name without one gets ".md.tmp" appended).
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

// Replaces `target` as a whole: readers see the old content or the new, never a mix.
// A new file is owner-only; a replaced one keeps its mode. The folder must exist.
std::expected<void, util::IoError> atomic_write(
    const std::filesystem::path& target, std::string_view content,
    korvelith_core::atomic_file::Mode mode = korvelith_core::atomic_file::Mode::PrivateNew);

}  // namespace korvelith_agent::memory
