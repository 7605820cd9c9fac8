/*
 * Reads and writes the JSON file that holds the approved grants. Reading accepts only a bounded,
 * strictly parsed object with an "approved" array and reports an absent file separately from a bad
 * one. Writing builds the whole text first, puts it in a temporary file beside the target and
 * renames it over, so a reader sees either the old registry or the new one.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "korvelith_core/atomic_file.hpp"
#include "korvelith_core/log.hpp"
#include "korvelith_lib/access/access.hpp"
#include "core/uuid.hpp"

namespace korvelith_lib::access::detail {

namespace fsguard = korvelith_core::fsguard;
using korvelith_core::json::Json;

namespace {

// `err` comes in by value, so the string building here cannot overwrite the code being reported.
std::string errno_text(std::string_view what, const fs::path& p, int err) {
  return std::string(what) + " " + p.string() + ": " + std::strerror(err);
}

// Creates the folder and its missing ancestors, each 0700.
std::expected<void, std::string> make_private_dirs(const fs::path& dir) {
  std::vector<fs::path> missing;
  // Climbs until something exists, then creates in reverse. For /a/b/c with only /a present, it
  // collects /a/b/c and /a/b, then makes /a/b first. Folders already there keep their mode.
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    // The root is its own parent, so the climb would not end without this.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(errno_text("cannot create", *it, errno));
  return {};
}

}  // namespace

std::expected<Json, ReadError> read_registry(const fs::path& path) {
  auto file = fsguard::open_regular(path);
  if (!file) {
    // The flag is true only for an absent file; every other failure carries a text instead.
    if (file.error() == std::errc::no_such_file_or_directory) return std::unexpected(ReadError{true, {}});
    return std::unexpected(ReadError{false, fsguard::io_text(file.error())});
  }
  auto read = fsguard::read_bounded(std::move(*file), kMaxRegistryBytes);
  if (!read) return std::unexpected(ReadError{false, fsguard::io_text(read.error())});
  // A cut-off file is refused outright instead of being parsed in part.
  if (read->truncated) return std::unexpected(ReadError{false, "registry too large"});
  auto parsed = korvelith_core::json::parse_strict(read->bytes);
  if (!parsed) return std::unexpected(ReadError{false, parsed.error().message});
  if (!parsed->is_object() || !parsed->contains("approved") || !(*parsed)["approved"].is_array())
    return std::unexpected(ReadError{false, "missing the list \"approved\""});
  return std::move((*parsed)["approved"]);
}

void log_invalid(const fs::path& path, std::string_view why) {
  korvelith_core::log::info("access", "invalid registry {}: {}; denying all grants", path.string(), why);
}

std::expected<void, std::string> write_registry(const fs::path& path, const Json& approved) {
  if (!path.has_parent_path()) return std::unexpected(std::string("no registry parent"));
  const fs::path dir = path.parent_path();
  if (auto made = make_private_dirs(dir); !made) return made;

  std::string text;
  try {
    // Strict serialisation: a path that is not UTF-8 cannot be written.
    Json registry = Json::object();
    registry["approved"] = approved;
    text = registry.dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }

  // In the target's own folder, since rename cannot cross file systems.
  const fs::path tmp = dir / ("registry-" + uuid_v4() + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_text("cannot create", tmp, errno));
  std::expected<void, std::string> result;
  if (!korvelith_core::atomic_file::write_all(fd, text))
    result = std::unexpected(errno_text("cannot write", tmp, errno));
  else if (::fdatasync(fd) != 0)
    result = std::unexpected(errno_text("cannot sync", tmp, errno));
  // Closes whatever happened before, but keeps the first error. The rename below runs only if
  // writing, syncing and closing all succeeded, so a failure leaves the old registry in place.
  if (::close(fd) != 0 && result) result = std::unexpected(errno_text("cannot close", tmp, errno));
  if (result && ::rename(tmp.c_str(), path.c_str()) != 0)
    result = std::unexpected(errno_text("cannot replace", path, errno));
  ::unlink(tmp.c_str());
  return result;
}

}  // namespace korvelith_lib::access::detail
