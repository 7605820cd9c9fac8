#pragma once

// The one write left on a full disk: a file written over in the blocks it already holds.

#include "korvelith_core/atomic_file.hpp"

#include <cerrno>
#include <expected>
#include <filesystem>
#include <string_view>

namespace korvelith_core::atomic_file {

// Writes `contents` over the regular file `path` in place, when it fits in the blocks the
// file already holds. Not atomic: a crash during it can leave a torn file, so it is only
// for small files whose loss costs work, not data. ENOSPC when the contents do not fit.
// Never follows a link.
std::expected<void, WriteError> overwrite_in_place(const std::filesystem::path& path, std::string_view contents);

// Whether a failed write's errno says the file system is out of room.
inline bool disk_full(int error) { return error == ENOSPC || error == EDQUOT; }

}  // namespace korvelith_core::atomic_file
