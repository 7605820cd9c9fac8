#include "korvelith_lib/core/held_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <system_error>

#include "korvelith_core/fsguard.hpp"
#include "korvelith_core/log.hpp"
#include "korvelith_core/runtime.hpp"

namespace korvelith_lib::held_folder {

namespace fs = std::filesystem;

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// The temporary folder itself may be a link the owner set up (TMPDIR=~/tmp): only the
// folders in it are refused as links.
constexpr int kParentFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

int lock(int fd, int how) {
  int rc;
  do rc = ::flock(fd, how);
  while (rc != 0 && errno == EINTR);
  return rc;
}

// Empties the folder open as `fd` (closed here), entries before the folder: our folders
// hold files only, but whatever is there goes, never through a link.
bool empty_folder(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return false;
  }
  bool ok = true;
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (::unlinkat(fd, entry->d_name, 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) {
      ok = false;
      continue;
    }
    const int sub = ::openat(fd, entry->d_name, kDirFlags);
    if (sub < 0 || !empty_folder(sub) || ::unlinkat(fd, entry->d_name, AT_REMOVEDIR) != 0) ok = false;
  }
  ::closedir(dir);
  return ok;
}

// Removes `name` in `parent` whose descriptor is `fd` (kept open).
bool remove_at(int parent, const char* name, int fd) {
  const int copy = ::dup(fd);
  if (copy < 0) return false;
  if (!empty_folder(copy)) return false;
  return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

}  // namespace

std::expected<HeldFolder, std::string> HeldFolder::make(std::string_view name) {
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return std::unexpected("tempdir: " + korvelith_core::fsguard::io_text(ec));
  fs::path dir = tmp / std::string(name);
  if (::mkdir(dir.c_str(), 0700) != 0) return std::unexpected("tempdir: " + korvelith_core::fsguard::errno_text(errno));
  const int fd = ::open(dir.c_str(), kDirFlags);
  if (fd < 0) return std::unexpected("tempdir: " + korvelith_core::fsguard::errno_text(errno));
  // A start-up sweep elsewhere may have taken the new folder for a dead one between the
  // mkdir and this lock; it holds the lock only while it removes.
  struct stat st{};
  int err = 0;
  if (lock(fd, LOCK_EX) != 0 || ::fstat(fd, &st) != 0) err = errno;
  else if (st.st_nlink == 0) err = ENOENT;
  // Swept and made again by someone else between the mkdir and the open: not ours.
  else if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) err = EEXIST;
  if (err) {
    ::close(fd);
    return std::unexpected("tempdir: " + korvelith_core::fsguard::errno_text(err));
  }
  return HeldFolder(std::move(dir), fd);
}

HeldFolder::HeldFolder(HeldFolder&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

HeldFolder::~HeldFolder() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> HeldFolder::remove() {
  if (fd_ < 0) return {};
  const int parent = ::open(path_.parent_path().c_str(), kParentFlags);
  if (parent < 0) return std::unexpected(korvelith_core::fsguard::errno_text(errno));
  const bool removed = remove_at(parent, path_.filename().c_str(), fd_);
  const int err = errno;
  ::close(parent);
  if (!removed) return std::unexpected(korvelith_core::fsguard::errno_text(err));
  return {};
}

std::size_t sweep(const fs::path& tmp, std::span<const std::string_view> prefixes) {
  const int parent = ::open(tmp.c_str(), kParentFlags);
  if (parent < 0) return 0;
  const int listing = ::dup(parent);
  DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
  if (!dir) {
    if (listing >= 0) ::close(listing);
    ::close(parent);
    return 0;
  }
  std::size_t removed = 0;
  const uid_t me = ::geteuid();
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    bool ours = false;
    for (auto prefix : prefixes) ours = ours || name.starts_with(prefix);
    if (!ours) continue;
    // The folder as opened is the one judged: never a link, never another user's.
    const int fd = ::openat(parent, entry->d_name, kDirFlags);
    if (fd < 0) continue;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && st.st_uid == me && lock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (remove_at(parent, entry->d_name, fd)) ++removed;
      else korvelith_core::log::line("startup", "could not remove a stale speech folder: " +
                                                    korvelith_core::fsguard::errno_text(errno));
    }
    ::close(fd);
  }
  ::closedir(dir);
  ::close(parent);
  return removed;
}

void sweep_at_startup() {
  boost::asio::post(korvelith_core::rt::blocking_pool(), [] {
    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec);
    if (ec) return;
    constexpr std::string_view kinds[] = {kDictationPrefix, kRecordingPrefix};
    if (const std::size_t n = sweep(tmp, kinds))
      korvelith_core::log::line("startup", "removed " + std::to_string(n) + " speech folder(s) left by a process that ended");
  });
}

}  // namespace korvelith_lib::held_folder
