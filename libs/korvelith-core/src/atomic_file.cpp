#include "korvelith_core/atomic_file.hpp"
#include "korvelith_core/overwrite_in_place.hpp"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace korvelith_core::atomic_file {

namespace {

// A folder on a file system that has no fsync for folders (some network and shared-folder
// file systems answer EINVAL): the rename is as durable there as it gets, and the write
// stands. (EROFS is no such answer: after a write that worked, it is a file system that
// turned read-only on an error.)
bool folder_cannot_sync(int err) { return err == EINVAL || err == ENOTSUP; }

testing::NoReplaceCalls no_replace_calls;

int rename_noreplace(int dfd, const char* from, const char* to) {
  if (no_replace_calls.rename_noreplace) return no_replace_calls.rename_noreplace(dfd, from, to);
  return ::renameat2(dfd, from, dfd, to, RENAME_NOREPLACE);
}
int link_in(int dfd, const char* from, const char* to) {
  if (no_replace_calls.link) return no_replace_calls.link(dfd, from, to);
  return ::linkat(dfd, from, dfd, to, 0);
}
int unlink_in(int dfd, const char* name) {
  if (no_replace_calls.unlink) return no_replace_calls.unlink(dfd, name);
  return ::unlinkat(dfd, name, 0);
}

std::string errno_text(const char* what, const std::filesystem::path& p, int err) {
  return std::string(what) + " " + p.string() + ": " + std::strerror(err);
}

std::string random_suffix() {
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  unsigned char bytes[8];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    for (auto& b : bytes) b = static_cast<unsigned char>(std::rand());
  }
  std::string out;
  for (unsigned char b : bytes) out += kAlphabet[b % 36];
  return out;
}

// Writers that share a fixed temporary name (two stores' files whose names differ only
// in their extension map to one "<stem>.md.tmp") take turns on it: otherwise one could
// remove the other's half-written file and publish its own under the other's name, or
// rename the other's bytes into place and report success. The key is the folder's device
// and inode with the name, so two spellings of one folder share it.
class TempNameLocks {
 public:
  class Held {
   public:
    Held(TempNameLocks& locks, std::string key) : locks_(locks), key_(std::move(key)) { locks_.acquire(key_); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { locks_.release(key_); }

   private:
    TempNameLocks& locks_;
    std::string key_;
  };

 private:
  void acquire(const std::string& key) {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return !held_.contains(key); });
    held_.insert(key);
  }
  void release(const std::string& key) {
    {
      std::lock_guard lock(mutex_);
      held_.erase(key);
    }
    freed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable freed_;
  std::set<std::string> held_;
};

TempNameLocks& temp_name_locks() {
  static auto* locks = new TempNameLocks;  // never destroyed: writers may run during exit
  return *locks;
}

std::string temp_key(int dfd, const std::string& name) {
  struct stat st {};
  if (::fstat(dfd, &st) != 0) return "fd" + std::to_string(dfd) + "/" + name;
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "/" + name;
}

}  // namespace

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::expected<void, WriteError> write(const std::filesystem::path& path, std::string_view contents,
                                      Mode mode) {
  return write(path, contents, WriteOptions{.mode = mode, .temp_name = {}});
}

std::expected<void, WriteError> write(const std::filesystem::path& path, std::string_view contents,
                                      const WriteOptions& options) {
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    const int err = errno;
    return std::unexpected(WriteError{errno_text("cannot create", path, err), err});
  }
  auto written = write_at(dfd, path.filename().string(), contents, options, path);
  ::close(dfd);
  return written;
}

std::expected<void, WriteError> write_at(int dfd, const std::string& name, std::string_view contents,
                                         const WriteOptions& options, const std::filesystem::path& path) {
  const Mode mode = options.mode;
  mode_t perms = mode == Mode::Shared ? 0644 : 0600;
  if (mode != Mode::Private) {
    struct stat st {};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) perms = st.st_mode & 07777;
  }

  std::string tmp;
  int fd = -1;
  // Held until this writer's own file has been renamed into place or removed.
  std::optional<TempNameLocks::Held> turn;
  if (!options.temp_name.empty()) turn.emplace(temp_name_locks(), temp_key(dfd, options.temp_name));
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  const auto shown_tmp = [&] { return path.parent_path() / tmp; };
  if (!options.temp_name.empty()) {
    tmp = options.temp_name;
    // With the name ours for now, a file under it is a leftover of a crashed write (or
    // anything planted there, a symbolic link included): it is unlinked, never opened.
    for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
      fd = ::openat(dfd, tmp.c_str(), kFlags, perms);
      if (fd >= 0) break;
      if (errno != EEXIST) break;
      if (::unlinkat(dfd, tmp.c_str(), 0) != 0 && errno != ENOENT) break;
    }
    if (fd < 0) {
      int err = errno;
      return std::unexpected(WriteError{errno_text("cannot create", shown_tmp(), err), err});
    }
  } else {
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
      tmp = name + "." + random_suffix() + ".tmp";
      fd = ::openat(dfd, tmp.c_str(), kFlags, perms);
      if (fd < 0 && errno != EEXIST) {
        int err = errno;
        return std::unexpected(WriteError{errno_text("cannot create", shown_tmp(), err), err});
      }
    }
    if (fd < 0) return std::unexpected(WriteError{errno_text("cannot create", shown_tmp(), EEXIST), EEXIST});
  }

  auto fail = [&](const char* what) -> std::expected<void, WriteError> {
    int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlinkat(dfd, tmp.c_str(), 0);
    return std::unexpected(WriteError{errno_text(what, path, err), err});
  };
  // The umask may have narrowed the mode given to open(); set it exactly.
  if (::fchmod(fd, perms) != 0) return fail("cannot set the mode of");
  if (!write_all(fd, contents)) return fail("cannot write");
  if (::fsync(fd) != 0) return fail("cannot sync");
  if (::close(fd) != 0) {
    fd = -1;
    return fail("cannot close");
  }
  fd = -1;
  if (options.replace) {
    if (::renameat(dfd, tmp.c_str(), dfd, name.c_str()) != 0) return fail("cannot replace");
  } else if (rename_noreplace(dfd, tmp.c_str(), name.c_str()) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return fail("cannot create");
    // A file system without the flag: a hard link is as exclusive, then the temporary name
    // goes. Over NFS a link can be made although the call reports a failure (a reply lost
    // and the call sent again), so the temporary file's count of links has the last word:
    // two, and the name is this file's.
    if (link_in(dfd, tmp.c_str(), name.c_str()) != 0) {
      const int err = errno;
      struct stat st {};
      const bool linked = ::fstatat(dfd, tmp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_nlink == 2;
      errno = err;
      if (!linked) return fail("cannot create");
    }
    // Left behind, the temporary name would keep a second copy of the file for good.
    if (unlink_in(dfd, tmp.c_str()) != 0) {
      const int err = errno;
      return std::unexpected(WriteError{errno_text("cannot remove", shown_tmp(), err), err});
    }
  }
  if (::fsync(dfd) != 0 && !folder_cannot_sync(errno)) {
    const int err = errno;
    return std::unexpected(WriteError{errno_text("cannot sync the folder of", path, err), err});
  }
  return {};
}

std::expected<void, WriteError> overwrite_in_place(const std::filesystem::path& path, std::string_view contents) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(WriteError{errno_text("cannot open", path, errno), errno});
  auto fail = [&](const char* what, int err) -> std::expected<void, WriteError> {
    ::close(fd);
    return std::unexpected(WriteError{errno_text(what, path, err), err});
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("cannot read", errno);
  if (!S_ISREG(st.st_mode)) return fail("cannot write", EINVAL);
  // Only the blocks the file holds already: anything more would need room there is none of.
  if (contents.size() > static_cast<std::uint64_t>(st.st_blocks) * 512) return fail("cannot write", ENOSPC);
  for (std::size_t done = 0; done < contents.size();) {
    const ssize_t n = ::pwrite(fd, contents.data() + done, contents.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("cannot write", n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  if (::ftruncate(fd, static_cast<off_t>(contents.size())) != 0) return fail("cannot write", errno);
  if (::fsync(fd) != 0) return fail("cannot sync", errno);
  if (::close(fd) != 0) return std::unexpected(WriteError{errno_text("cannot close", path, errno), errno});
  return {};
}

std::expected<void, WriteError> ensure_dir(const std::filesystem::path& dir, Mode mode) {
  std::error_code ec;
  if (mode == Mode::Shared) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(WriteError{"cannot create " + dir.string() + ": " + ec.message(), ec.value()});
    return {};
  }
  // Every folder made on the way is the owner's alone, not only the last: a parent made at
  // the umask's mode would let other users list what it holds (the names of the folders in
  // it). A parent that was there already is left as it is.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(WriteError{errno_text("cannot create", dir, ENOTDIR), ENOTDIR});
      break;
    }
    if (errno != ENOENT) return std::unexpected(WriteError{errno_text("cannot create", dir, errno), errno});
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      int err = errno;
      if (err == EEXIST) {
        // Made by someone else since the look: theirs, so its mode is left as they chose.
        struct stat st {};
        if (::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        err = ENOTDIR;
      }
      return std::unexpected(WriteError{errno_text("cannot create", *it, err), err});
    }
    if (::chmod(it->c_str(), 0700) != 0) return std::unexpected(WriteError{errno_text("cannot set the mode of", *it, errno), errno});
  }
  if (::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(WriteError{errno_text("cannot set the mode of", dir, errno), errno});
  return {};
}

std::expected<void, WriteError> sync_dir(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return std::unexpected(WriteError{errno_text("cannot open", dir, err), err});
  }
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0 && !folder_cannot_sync(err)) return std::unexpected(WriteError{errno_text("cannot sync", dir, err), err});
  return {};
}

namespace testing {
NoReplaceCalls set_no_replace_calls(NoReplaceCalls calls) { return std::exchange(no_replace_calls, calls); }
}  // namespace testing

}  // namespace korvelith_core::atomic_file
