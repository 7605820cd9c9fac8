#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvelith_core::atomic_file {

struct WriteError {
  std::string message;
};

enum class Mode {
  // A new file gets 0644 (less the umask); a replaced file keeps its mode.
  Shared,
  // Owner-only: the file is written 0600 whatever it had before.
  Private,
};

// Replaces `path` with `contents` so that a reader sees the old file or the new one,
// never a torn mix: a temporary sibling in the same folder (created exclusively, never
// through a symbolic link) is written, fsynced and renamed over the target, then the
// folder is fsynced. On any failure the temporary file is removed and the old file is
// untouched. The temporary name is "<name>.<8 random base-36 chars>.tmp".
std::expected<void, WriteError> write(const std::filesystem::path& path, std::string_view contents,
                                      Mode mode = Mode::Shared);

// Creates `dir` and its missing parents; with Private, the leaf is made 0700.
std::expected<void, WriteError> ensure_dir(const std::filesystem::path& dir, Mode mode = Mode::Shared);

}  // namespace korvelith_core::atomic_file
