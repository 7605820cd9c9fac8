#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvelith_core::atomic_file {

struct WriteError {
  std::string message;
  int error = 0;  // the errno of the step that failed (0 when none applies)
};

enum class Mode {
  // A new file gets 0644 (less the umask); a replaced file keeps its mode.
  Shared,
  // Owner-only: the file is written 0600 whatever it had before.
  Private,
  // A new file is created owner-only (0600); a replaced file keeps its mode.
  PrivateNew,
};

struct WriteOptions {
  Mode mode = Mode::Shared;
  // A fixed name for the temporary sibling (a file name in the target's folder) for
  // stores whose file layout names it; empty means a fresh random name. Writers in this
  // process that share the name take turns on it; a leftover file of that name is then
  // removed first, so the temporary file is still created exclusively.
  std::string temp_name;
  // False: only a new file is made. The write fails with EEXIST when anything is at the
  // path when the file would take it, however it came there, and leaves that untouched.
  // The file takes its name by a rename that never replaces; on a file system without one
  // (NFS, some FUSE ones) by a hard link whose temporary name then goes. Where hard links
  // are missing too, every such write fails ("cannot create ..."), never silently.
  bool replace = true;
};

// Replaces `path` with `contents` so that a reader sees the old file or the new one,
// never a torn mix: a temporary sibling in the same folder (created exclusively, never
// through a symbolic link) is written, fsynced and renamed over the target (with
// `replace` false: put at the path only where nothing is there), then the folder is
// fsynced. On any failure the temporary file is removed and the old file is untouched;
// a failed sync of the folder is reported too, though the new file is then in place.
// The temporary name is "<name>.<8 random base-36 chars>.tmp".
std::expected<void, WriteError> write(const std::filesystem::path& path, std::string_view contents,
                                      Mode mode = Mode::Shared);
std::expected<void, WriteError> write(const std::filesystem::path& path, std::string_view contents,
                                      const WriteOptions& options);

// As write, for the file `name` in the folder open as `dir`: the temporary sibling is
// created with openat and renamed with renameat, so a folder swapped for a link after
// `dir` was opened and checked cannot redirect the write. `shown` names the file in
// error texts.
std::expected<void, WriteError> write_at(int dir, const std::string& name, std::string_view contents,
                                         const WriteOptions& options, const std::filesystem::path& shown);

// Writes all of `data` to `fd`, going on after short writes and EINTR; false on error.
bool write_all(int fd, std::string_view data);

// Creates `dir` and its missing parents; with Private, each one it makes and the leaf are 0700.
std::expected<void, WriteError> ensure_dir(const std::filesystem::path& dir, Mode mode = Mode::Shared);

// Syncs the folder `dir` itself to the disk: an entry renamed or created in it survives a
// power cut only once its folder is synced.
std::expected<void, WriteError> sync_dir(const std::filesystem::path& dir);

namespace testing {
// The calls a write with `replace` false makes to put its file in place, so that tests
// can stand in for a file system that lacks one of them; a null member is the real call.
// Not for use while other threads write.
struct NoReplaceCalls {
  int (*rename_noreplace)(int dir, const char* from, const char* to) = nullptr;
  int (*link)(int dir, const char* from, const char* to) = nullptr;
  int (*unlink)(int dir, const char* name) = nullptr;
};
// Sets the calls; answers the ones set before.
NoReplaceCalls set_no_replace_calls(NoReplaceCalls calls);
}  // namespace testing

}  // namespace korvelith_core::atomic_file
