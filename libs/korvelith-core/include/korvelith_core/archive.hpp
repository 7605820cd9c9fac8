#pragma once

// Unpacking a compressed tar archive that came from outside (an update package, a
// downloaded model) without letting it write anywhere but the folder it is unpacked
// into: absolute names, ".." anywhere in a name, links that are absolute or climb,
// hard links to anything but a file unpacked before, and every kind of entry that is
// not a file, folder or link are refused. Owners are never restored, nor setuid or
// setgid bits.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace korvelith_core::archive {

enum class Compression { Gzip, Bzip2 };

struct UnpackOptions {
  Compression compression = Compression::Gzip;
  std::size_t read_block = 64 * 1024;  // bytes read from the archive file at a time
  std::uint64_t max_bytes = 8ull << 30;
  std::uint64_t max_entries = 100'000;
  // Set: every entry must lie in this one top folder of the archive (the folder itself
  // included), so what is unpacked can only ever land there.
  std::optional<std::string> top_folder;
  // true: the archive's permission bits, never setuid or setgid. false: the umask's, and
  // never writable by group or others whatever the umask (what others' programs read
  // from an unpacked model must not be theirs to change).
  bool keep_permissions = true;
  bool overwrite = false;        // false: an entry whose path exists is refused
};

struct UnpackError {
  enum class Kind {
    Open,   // the archive file cannot be opened
    Entry,  // an entry is refused, damaged or cannot be written
  };
  Kind kind = Kind::Entry;
  std::string text;  // why, for the owner: "it holds the name "../x", which leads out of its folder"
};

struct Unpacked {
  std::uint64_t files = 0;  // regular files written, hard links not counted
};

// Unpacks `archive` into the existing folder `into`. On failure what was written before
// the refused entry stays: the caller decides whether to remove it.
std::expected<Unpacked, UnpackError> unpack(const std::filesystem::path& archive, const std::filesystem::path& into,
                                            const UnpackOptions& options = {});

}  // namespace korvelith_core::archive
