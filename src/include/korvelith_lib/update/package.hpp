#pragma once

// An update package on disk: a gzip-compressed tar of the installation folder's contents
// (the executable and the helper servers beside it), unpacked into a fresh folder and
// then swapped in for the installation in one rename.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace korvelith_lib::update {

// What one package may hold at most once unpacked.
struct UnpackLimits {
  std::uint64_t max_bytes = 8ull << 30;
  std::uint64_t max_entries = 100'000;
};

// Unpacks `archive` into the empty folder `into`. Refused, with `into` removed: absolute names, ".." anywhere in a name, links that are absolute
// or climb with "..", hard links to anything but a file unpacked before, and every kind
// of entry that is not a file, folder or link.
std::expected<void, std::string> unpack(const std::filesystem::path& archive, const std::filesystem::path& into,
                                        const UnpackLimits& limits = {});

// Exchanges the folders `fresh` and `installation` (siblings) in one step: a process that
// starts at any moment finds either the old installation or the new one, whole. After it
// the old installation is at `fresh`.
std::expected<void, std::string> swap_folders(const std::filesystem::path& fresh,
                                              const std::filesystem::path& installation);

}  // namespace korvelith_lib::update
