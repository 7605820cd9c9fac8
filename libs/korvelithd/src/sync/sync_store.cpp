#include "korvelithd/sync/sync_store.hpp"

#include <korvelith_core/atomic_file.hpp>
#include <korvelith_core/fsguard.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

namespace korvelithd::sync {

namespace fs = std::filesystem;

namespace {

std::string create_failed(const fs::path& path, const std::error_code& ec) {
  return "create " + path.string() + ": " + korvelith_core::fsguard::io_text(ec);
}

}  // namespace

SyncStore::SyncStore(fs::path dir, SyncConfig config, int lock_fd, store::Store store, assets::AssetStore assets)
    : dir_(std::move(dir)),
      assets_(std::move(assets)),
      config_(config),
      epoch_(store.epoch()),
      store_(std::move(store)),
      lock_fd_(lock_fd) {}

// The last reference is gone, so no store call runs or waits: nothing to wait for.
SyncStore::~SyncStore() {
  store_.reset();
  events_.close();
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::expected<std::shared_ptr<SyncStore>, std::string> SyncStore::open(const fs::path& dir, SyncConfig config) {
  if (auto made = korvelith_core::atomic_file::ensure_dir(dir, korvelith_core::atomic_file::Mode::Private); !made)
    return std::unexpected(create_failed(dir, {made.error().error, std::system_category()}));
  const fs::path lock_path = dir / "lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(create_failed(lock_path, {errno, std::system_category()}));
  // flock belongs to the open file description, so a second handle in this process
  // conflicts with the first just as another process does.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::unexpected(dir.string() + " is open in another process");
    return std::unexpected("lock " + lock_path.string() + ": " +
                           korvelith_core::fsguard::io_text({err, std::system_category()}));
  }
  auto store = store::Store::open(dir / "korvelith-sync.sqlite3");
  if (!store) {
    ::close(fd);
    return std::unexpected(store.error());
  }
  auto assets = assets::AssetStore::open(dir / "assets");
  if (!assets) {
    ::close(fd);
    return std::unexpected(assets.error());
  }
  // Partial uploads of an earlier process: nobody can finish them, and each can be as
  // large as an asset.
  assets->clear_tmp();
  return std::shared_ptr<SyncStore>(new SyncStore(dir, config, fd, std::move(*store), std::move(*assets)));
}

korvelith_core::rt::Task<void> SyncStore::close() {
  auto self = shared_from_this();
  closing_.store(true);
  auto turn = store_lock_.acquire();
  auto held = co_await std::move(turn);
  events_.close();  // listeners end: nothing can be pushed to this handle any more
  if (!store_ && lock_fd_ < 0) co_return;
  // Closing the connection may checkpoint the write-ahead log: disk work, kept off the
  // runtime's threads. The folder's lock goes only after the database is closed.
  auto closing = korvelith_core::rt::blocking(
      [store = std::exchange(store_, std::nullopt), fd = std::exchange(lock_fd_, -1)]() mutable {
        store.reset();
        if (fd >= 0) ::close(fd);  // releases the flock
      });
  co_await std::move(closing);
}

std::expected<fs::path, std::string> default_dir(const std::optional<fs::path>& state_dir) {
  if (state_dir) return *state_dir / "sync";
  auto root = korvelith_core::fsguard::config_root();
  if (!root) return std::unexpected("no config root: " + root.error().message());
  return *root / "assistant" / "sync";
}

std::int64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace korvelithd::sync
