#pragma once

// Where the per-user configuration folder is, and the guarded ways of turning an
// owner-supplied path into a canonical one and of reading an owner file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace korvelith_core::fsguard {

inline constexpr std::string_view kContainsNul = "invalid path: contains a NUL character";

struct ResolveError {
  enum class Kind { Io, NotAbsolute, EscapesParent, NoHome, ContainsNul };
  Kind kind;
  std::error_code io;  // set for Io only

  // "io: ...", "path must be absolute", "path escapes its parent via '..'",
  // "no home directory", "invalid path: contains a NUL character".
  std::string message() const;
};

// The text of an I/O error as shown to the owner: for an operating-system error the
// platform's description followed by " (os error N)", otherwise the error's message.
std::string io_text(const std::error_code& ec);
// The same for an `errno` value.
std::string errno_text(int err);

// The error that `open_regular` gives for anything that is not a regular file; its
// message is "not a regular file".
std::error_code not_regular_file_error();

// The owner's home folder: HOME when set and not empty, else the current user's entry
// in the user database; nothing when neither gives one.
std::optional<std::filesystem::path> home_dir();

// The home folder joined with ".config/korvelith"; neither canonicalised nor created.
std::expected<std::filesystem::path, ResolveError> config_root();

// An absolute path whose longest existing prefix is canonical (links, "." and ".."
// resolved by the system) with the missing rest appended unchanged. ".." in the missing
// rest is refused: nothing on disk says where it would lead. So is a NUL character: the
// system would open the path only up to it, after it was checked as a whole.
std::expected<std::filesystem::path, ResolveError> resolve(const std::filesystem::path& path);

// An open read-only descriptor, closed when the object goes.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  ~File();
  File(File&& other) noexcept : fd_(other.release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void close();

 private:
  int fd_ = -1;
};

// Opens `path` read-only without following a symbolic link at its last component and
// without blocking on a pipe or device, and refuses anything but a regular file.
std::expected<File, std::error_code> open_regular(const std::filesystem::path& path);

// The same for a path that was checked as it stands, refusing a link at any component
// (ELOOP): a link swapped in after the check cannot lead the read elsewhere, where
// resolving the path again would follow it.
std::expected<File, std::error_code> open_regular_no_links(const std::filesystem::path& path);

struct Bounded {
  std::string bytes;   // at most the limit
  bool truncated = false;  // the file held more than the limit
};

// Reads at most `limit` bytes of `file`, telling whether there were more. The file is
// closed in every case.
std::expected<Bounded, std::error_code> read_bounded(File file, std::uint64_t limit);

}  // namespace korvelith_core::fsguard
