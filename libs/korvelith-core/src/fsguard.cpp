/*
 * Resolves paths and opens and reads regular files, reporting failures as values. resolve() gives
 * a canonical path even when its last names do not exist yet; the open functions return a File
 * that owns its descriptor, and read_bounded() takes over such a File and closes it when done.
 * Messages for system errors go through io_text(), while a file of the wrong kind has its own
 * error category.
 */
#include "korvelith_core/fsguard.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace korvelith_core::fsguard {

namespace fs = std::filesystem;

namespace {

class GuardCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "fsguard"; }
  std::string message(int) const override { return "not a regular file"; }
};

const GuardCategory& guard_category() {
  // Error categories are compared by address, so there must be one shared object.
  static const GuardCategory category;
  return category;
}

// Must be called straight after the failing call, before another one can change errno.
std::error_code last_error() { return {errno, std::system_category()}; }

// The path's names with "." and the empty name of a trailing slash dropped, so that
// /a/./b/ and /a/b are walked alike.
fs::path tidy(const fs::path& path) {
  fs::path out;
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out;
}

}  // namespace

std::string io_text(const std::error_code& ec) {
  // System errors show their number, as in "No such file or directory (os error 2)"; other
  // categories give their message alone.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  return ec.message();
}

std::string errno_text(int err) { return io_text(std::error_code(err, std::generic_category())); }

// The value is 1 because a zero code would test as no error.
std::error_code not_regular_file_error() { return {1, guard_category()}; }

std::string ResolveError::message() const {
  switch (kind) {
    case Kind::Io: return "io: " + io_text(io);
    case Kind::NotAbsolute: return "path must be absolute";
    case Kind::EscapesParent: return "path escapes its parent via '..'";
    case Kind::NoHome: return "no home directory";
    case Kind::ContainsNul: return std::string(kContainsNul);
  }
  return {};
}

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 when there is no fixed size, so a default is used and doubled for as
  // long as the entry does not fit.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) == ERANGE)
    buf.resize(buf.size() * 2);
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  return fs::path(found->pw_dir);
}

std::expected<fs::path, ResolveError> config_root() {
  auto home = home_dir();
  if (!home) return std::unexpected(ResolveError{ResolveError::Kind::NoHome, {}});
  return *home / ".config" / "korvelith";
}

// Climbs from the full path to the nearest existing ancestor, canonicalises that and puts the
// missing names back. With only /a/b existing, /a/b/c/d collects d, then c, and yields the
// canonical /a/b followed by c/d.
std::expected<fs::path, ResolveError> resolve(const fs::path& path) {
  // The system calls would stop reading the path at an embedded NUL.
  if (path.native().find('\0') != std::string::npos) return std::unexpected(ResolveError{ResolveError::Kind::ContainsNul, {}});
  if (!path.is_absolute()) return std::unexpected(ResolveError{ResolveError::Kind::NotAbsolute, {}});
  fs::path current = tidy(path);
  std::vector<fs::path> pending;  // missing names, last one first
  for (;;) {
    struct stat st {};
    // lstat also finds a dangling link, which then fails in canonical() and is not mistaken for a
    // missing name.
    if (::lstat(current.c_str(), &st) == 0) {
      std::error_code ec;
      fs::path out = fs::canonical(current, ec);
      if (ec) return std::unexpected(ResolveError{ResolveError::Kind::Io, ec});
      for (auto it = pending.rbegin(); it != pending.rend(); ++it) out /= *it;
      return out;
    }
    if (errno != ENOENT) return std::unexpected(ResolveError{ResolveError::Kind::Io, last_error()});
    fs::path name = current.filename();
    // A ".." below a missing folder has nothing to be resolved against: /a/missing/../b is refused
    // if /a/missing does not exist.
    if (name.empty() || name == "..")
      return std::unexpected(ResolveError{ResolveError::Kind::EscapesParent, {}});
    pending.push_back(name);
    current = current.parent_path();
  }
}

File::~File() { close(); }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

void File::close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting the descriptor makes a second close harmless, so the destructor can follow an
  // explicit close().
  fd_ = -1;
}

std::expected<File, std::error_code> open_regular(const fs::path& path) {
  // A link as the last name is refused, and the non-blocking flag keeps the open from waiting on a
  // FIFO without a writer.
  File file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.is_open()) return std::unexpected(last_error());
  struct stat st {};
  // The type is taken from the open descriptor, so it describes the very file that will be read,
  // even if the path changes meanwhile.
  if (::fstat(file.fd(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_file_error());
  // Only the open had to be non-blocking; reads of a regular file ignore the flag, but a
  // caller handing the descriptor on should get an ordinary one.
  int flags = ::fcntl(file.fd(), F_GETFL);
  if (flags >= 0) ::fcntl(file.fd(), F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

std::expected<File, std::error_code> open_regular_no_links(const fs::path& path) {
  // Zeroed because the kernel rejects a mode that is set without a creating flag.
  open_how how{};
  how.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  // Refuses symbolic links anywhere in the path, whereas O_NOFOLLOW alone covers the last name.
  how.resolve = RESOLVE_NO_SYMLINKS;
  long fd = -1;
  do {
    fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  File file(static_cast<int>(fd));
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_file_error());
  return file;
}

std::expected<Bounded, std::error_code> read_bounded(File file, std::uint64_t limit) {
  // One byte beyond the limit tells a file of exactly that size from a longer one: with limit 10
  // and 12 bytes, 11 are read, 10 kept and truncated is set.
  const std::uint64_t want = limit == UINT64_MAX ? limit : limit + 1;
  Bounded out;
  struct stat st {};
  // The size is just a hint for the reservation; reading goes on until the end of the file or the
  // wanted count.
  if (::fstat(file.fd(), &st) == 0 && st.st_size > 0)
    out.bytes.reserve(static_cast<size_t>(std::min<std::uint64_t>(want, static_cast<std::uint64_t>(st.st_size) + 1)));
  char chunk[65536];
  while (out.bytes.size() < want) {
    size_t ask = static_cast<size_t>(std::min<std::uint64_t>(sizeof chunk, want - out.bytes.size()));
    ssize_t n = ::read(file.fd(), chunk, ask);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close(), which may overwrite errno.
      auto ec = last_error();
      file.close();
      return std::unexpected(ec);
    }
    if (n == 0) break;
    out.bytes.append(chunk, static_cast<size_t>(n));
  }
  file.close();
  if (out.bytes.size() > limit) {
    out.bytes.resize(static_cast<size_t>(limit));
    out.truncated = true;
  }
  return out;
}

}  // namespace korvelith_core::fsguard
