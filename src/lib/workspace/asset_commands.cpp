// save_image_asset and read_file_base64. Every check that can refuse a call runs before
// anything is decoded or created, and an asset under its content name is always whole:
// it is written under a temporary name and linked to its name only once it is on disk.

#include "korvelith_core/atomic_file.hpp"
#include "korvelith_core/base64.hpp"
#include "korvelith_core/fsguard.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_core/uuid.hpp"
#include "korvelith_lib/access/access.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"
#include "korvelith_lib/workspace/assets.hpp"

#include <fcntl.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace korvelith_lib::assets {

namespace rt = korvelith_core::rt;
namespace fsguard = korvelith_core::fsguard;
namespace fs = std::filesystem;

namespace {

template <typename T>
using Result = std::expected<T, Error>;

Error io_error(int err) { return Error::io(fsguard::io_text(std::error_code(err, std::generic_category()))); }

std::string_view extension_for(std::string_view media_type) {
  if (media_type == "image/png") return "png";
  if (media_type == "image/jpeg") return "jpg";
  if (media_type == "image/gif") return "gif";
  if (media_type == "image/webp") return "webp";
  return "bin";
}

// Closes a descriptor when it goes.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Stores `bytes` as `name` in the folder `dir`. A name already present is a complete copy
// of the same content (only whole files are ever linked to it), so it counts as stored.
Result<void> store_once(const fs::path& dir, const std::string& name, std::string_view bytes) {
  Fd folder{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (folder.fd < 0) return std::unexpected(io_error(errno));
  // A name of its own per call, created exclusively and never through a link, so two
  // saves of one picture never write into the same file.
  const std::string temp = "." + name + "." + korvelith_core::uuid_v4() + ".tmp";
  Fd out{::openat(folder.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};
  if (out.fd < 0) return std::unexpected(io_error(errno));
  auto fail = [&](int err) -> Result<void> {
    ::unlinkat(folder.fd, temp.c_str(), 0);
    return std::unexpected(io_error(err));
  };
  if (!korvelith_core::atomic_file::write_all(out.fd, bytes)) return fail(errno);
  if (::fsync(out.fd) != 0) return fail(errno);
  const int closed = ::close(out.fd);
  out.fd = -1;
  if (closed != 0) return fail(errno);
  // link() never replaces: the first whole copy keeps the name.
  if (::linkat(folder.fd, temp.c_str(), folder.fd, name.c_str(), 0) != 0 && errno != EEXIST) return fail(errno);
  ::unlinkat(folder.fd, temp.c_str(), 0);
  ::fsync(folder.fd);
  return {};
}

Result<SavedAsset> save_image(const access::AccessState& grants, const std::string& dest_dir,
                              const std::string& data_base64) {
  auto folder = grants.ensure_app_managed(dest_dir);
  if (!folder) return std::unexpected(Error::access(folder.error().message()));
  if (data_base64.size() > kMaxBase64Chars)
    return std::unexpected(Error::too_large(data_base64.size() / 4 * 3, kMaxBytes));
  auto bytes = korvelith_core::base64::decode(data_base64);
  if (!bytes) return std::unexpected(Error::invalid_base64());
  if (bytes->size() > kMaxBytes) return std::unexpected(Error::too_large(bytes->size(), kMaxBytes));
  const std::string media_type(sniff_media_type(*bytes, ""));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(), digest);
  const std::string name =
      hex_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)) + "." +
      std::string(extension_for(media_type));
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return std::unexpected(Error::io(fsguard::io_text(ec)));
  auto target = grants.ensure_app_managed((*folder / name).string());
  if (!target) return std::unexpected(Error::access(target.error().message()));
  if (auto stored = store_once(target->parent_path(), target->filename().string(), *bytes); !stored)
    return std::unexpected(stored.error());
  return SavedAsset{name, media_type, bytes->size()};
}

Result<FileBase64> read_base64(const access::AccessState& grants, const std::string& path,
                               std::optional<std::uint64_t> max_bytes) {
  auto canonical = grants.ensure_allowed(path);
  if (!canonical) return std::unexpected(Error::access(canonical.error().message()));
  const std::uint64_t cap = max_bytes && *max_bytes < kMaxBytes ? *max_bytes : kMaxBytes;
  auto file = fsguard::open_regular(*canonical);
  if (!file) return std::unexpected(Error::io(fsguard::io_text(file.error())));
  auto read = fsguard::read_bounded(std::move(*file), cap);
  if (!read) return std::unexpected(Error::io(fsguard::io_text(read.error())));
  if (read->truncated) return std::unexpected(Error::too_large(cap + 1, cap));
  return FileBase64{std::string(sniff_media_type(read->bytes, canonical->string())),
                    korvelith_core::base64::encode(read->bytes), read->bytes.size()};
}

// File work runs on the blocking pool, off the runtime's threads.
template <typename T, typename F>
rt::Task<Result<T>> off_runtime(F work) {
  try {
    auto job = rt::blocking(std::move(work));
    co_return co_await std::move(job);
  } catch (const std::exception& e) {
    co_return std::unexpected(Error::io(e.what()));
  }
}

rt::Task<Result<SavedAsset>> save_image_asset(ipc::Call&, std::shared_ptr<access::AccessState> grants,
                                              std::string dest_dir, std::string data_base64) {
  auto job = off_runtime<SavedAsset>([grants, dest_dir = std::move(dest_dir), data = std::move(data_base64)] {
    return save_image(*grants, dest_dir, data);
  });
  co_return co_await std::move(job);
}

rt::Task<Result<FileBase64>> read_file_base64(ipc::Call&, std::shared_ptr<access::AccessState> grants,
                                              std::string path, std::optional<std::uint64_t> max_bytes) {
  auto job = off_runtime<FileBase64>(
      [grants, path = std::move(path), max_bytes] { return read_base64(*grants, path, max_bytes); });
  co_return co_await std::move(job);
}

}  // namespace

void install_asset_commands(ipc::Dispatcher& d, AppState&) {
  auto grants = ipc::state<access::AccessState>("access");
  d.handle("save_image_asset", save_image_asset, grants, ipc::arg<std::string>("destDir"),
           ipc::arg<std::string>("dataBase64"));
  d.handle("read_file_base64", read_file_base64, grants, ipc::arg<std::string>("path"),
           ipc::opt<std::uint64_t>("maxBytes"));
}

}  // namespace korvelith_lib::assets
