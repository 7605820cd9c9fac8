/*
 * Stores blobs as files named by the SHA-256 of their content, under a root with fan-out folders
 * and a tmp folder. An upload is hashed, written and synced in tmp, then renamed into place, so a
 * final name does not appear before its bytes are complete. Every access by name goes through
 * path, which refuses anything but a well-formed digest. What interrupted uploads leave in tmp is
 * removed by clear_tmp, or by age through sweep_tmp.
 */
#include "korvelithd/sync/assets.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <korvelith_core/atomic_file.hpp>
#include <korvelith_core/fsguard.hpp>
#include <korvelith_core/hex.hpp>
#include <korvelith_core/log.hpp>
#include <korvelith_core/uuid.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <system_error>

namespace korvelithd::sync::assets {

namespace fs = std::filesystem;
namespace af = korvelith_core::atomic_file;

namespace {

// Must be called straight after the failing call, before another one can overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

// Creates `path` exclusively (a name already taken is an error, never a file shared with
// another upload), writes every byte and syncs it to the disk.
std::error_code write_synced(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return last_error();
  std::error_code ec;
  std::size_t off = 0;
  // A write may take fewer bytes than asked: if 4 of 10 are accepted, the next call starts at
  // offset 4 with 6 left. An interrupted call is repeated from the same offset.
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ec = last_error();
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  // The sync is skipped after a failed write, but the descriptor is closed either way, and the
  // first error is the one reported.
  if (!ec && ::fsync(fd) != 0) ec = last_error();
  if (::close(fd) != 0 && !ec) ec = last_error();
  return ec;
}

// The errno of a failed folder step as an error code; none when it succeeded.
std::error_code code_of(const std::expected<void, af::WriteError>& done) {
  if (done) return {};
  // A failure that carries errno 0 is reported as EIO, because an error code of 0 would read as
  // success to the callers.
  return {done.error().error ? done.error().error : EIO, std::system_category()};
}

}  // namespace

std::string hex(std::span<const std::byte> bytes) { return korvelith_core::hex::encode(bytes); }

// Exactly 64 lowercase hex digits. Refusing uppercase gives each digest one spelling, and with no
// slash or dot allowed a name cannot lead out of its folder once it becomes part of a path.
bool is_name(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string sha256_name(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // SHA-256 sets length to 32, so only that part of the larger buffer is encoded, giving the 64
  // digits is_name asks for.
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return hex(std::as_bytes(std::span(digest.data(), length)));
}

std::expected<AssetStore, std::string> AssetStore::open(fs::path root) {
  // The root comes first because tmp lies inside it. The list holds copies, so root is still
  // intact for the error text and the final move.
  for (const auto& dir : {root, root / "tmp"}) {
    // 0700 whatever the umask, an existing folder too.
    if (auto why = code_of(af::ensure_dir(dir, af::Mode::Private)))
      return std::unexpected("create " + root.string() + ": " + korvelith_core::fsguard::io_text(why));
  }
  return AssetStore(std::move(root));
}

std::optional<fs::path> AssetStore::path(std::string_view name) const {
  // The first two digits choose the fan-out folder: a name starting with "ab12" lives at
  // root/ab/ab12..., which spreads the files over at most 256 folders.
  if (!is_name(name)) return std::nullopt;
  return root_ / std::string(name.substr(0, 2)) / std::string(name);
}

bool AssetStore::holds(std::string_view name) const {
  auto target = path(name);
  if (!target) return false;
  std::error_code ec;
  // Looks at the entry itself without following a link, and tells only that it exists; the content
  // is not hashed again. An error while looking counts as not held.
  auto existing = fs::symlink_status(*target, ec);
  return !ec && existing.type() != fs::file_type::not_found;
}

std::expected<PutOutcome, std::string> AssetStore::put(std::string_view name, std::string_view bytes) const {
  auto target = path(name);
  if (!target) return std::unexpected(std::string("not a sha256"));
  // A name already held returns before the body is hashed or written, so a repeated upload costs
  // one lookup.
  if (holds(name)) return PutOutcome::AlreadyStored;
  const std::string digest = sha256_name(bytes);
  if (digest != name) return std::unexpected("hash_mismatch: body hashes to " + digest);

  // The random suffix keeps two uploads of the same name apart. The temporary file sits under the
  // root so that the rename can stay within one filesystem.
  const fs::path tmp = root_ / "tmp" / (std::string(name) + "." + korvelith_core::uuid_v4());
  // Clean-up for every failure after this point. Once the rename has happened, the temporary name
  // is gone and the removal does nothing.
  auto failed = [&](const std::error_code& why) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return std::unexpected("store asset: " + korvelith_core::fsguard::io_text(why));
  };
  // The bytes reach the disk before the rename; in the other order, a crash could leave a final
  // name with incomplete content.
  if (auto why = write_synced(tmp, bytes)) return failed(why);
  const fs::path fan_out = target->parent_path();
  if (auto why = code_of(af::ensure_dir(fan_out, af::Mode::Private))) return failed(why);
  std::error_code ec;
  // If another upload of the same name got here first, the rename replaces its file atomically,
  // and both bodies were checked against the same digest.
  fs::rename(tmp, *target, ec);
  if (ec) return failed(ec);
  // Syncing the file does not save its directory entry; this makes the rename itself last through
  // a crash.
  if (auto why = code_of(af::sync_dir(fan_out))) return failed(why);
  // The root is synced on every upload, not only by the one that made the fan-out folder:
  // a second upload into a folder just made by another could otherwise record its row
  // before the folder's own entry is on the disk. Once the folders exist, the root no
  // longer changes and its sync costs little.
  if (auto why = code_of(af::sync_dir(root_))) return failed(why);
  return PutOutcome::Written;
}

// A malformed name, an absent file and a failed read all give the same empty answer. No size limit
// is applied, so the whole blob is held in memory.
std::optional<std::string> AssetStore::read(std::string_view name) const {
  auto target = path(name);
  if (!target) return std::nullopt;
  auto file = korvelith_core::fsguard::open_regular(*target);
  if (!file) return std::nullopt;
  auto bytes = korvelith_core::fsguard::read_bounded(std::move(*file), std::numeric_limits<std::uint64_t>::max());
  if (!bytes) return std::nullopt;
  return std::move(bytes->bytes);
}

void AssetStore::remove(std::string_view name) const {
  auto target = path(name);
  if (!target) return;
  std::error_code ec;
  fs::remove(*target, ec);
  // A file that is already gone counts as removed. Other failures are logged and not returned, so
  // a caller working through a list carries on with the next name.
  if (ec && ec != std::errc::no_such_file_or_directory)
    korvelith_core::log::line("korvelithd",
                              "sync: removing " + target->string() + ": " + korvelith_core::fsguard::io_text(ec));
}

// Takes every entry whatever its age, including the temporary file of an upload still running, so
// it must not overlap with put.
void AssetStore::clear_tmp() const {
  std::error_code ec;
  for (fs::directory_iterator it(root_ / "tmp", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

// Unlike clear_tmp, this can run beside uploads as long as max_age exceeds the time one takes.
// With a max_age of 60 seconds, an entry 61 seconds old goes and one exactly 60 seconds old stays.
void AssetStore::sweep_tmp(std::chrono::seconds max_age, fs::file_time_type now) const {
  std::error_code ec;
  fs::directory_iterator it(root_ / "tmp", ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code entry_ec;
    auto modified = it->last_write_time(entry_ec);
    // An entry may vanish during the walk, for instance when put renames it, and its time can then
    // not be read. One dated after now has no meaningful age and is left alone.
    if (entry_ec || modified > now) continue;
    if (now - modified > max_age) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

}  // namespace korvelithd::sync::assets
