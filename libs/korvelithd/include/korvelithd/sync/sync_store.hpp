#pragma once

// The sync store of one daemon instance: its folder held under an exclusive lock, the
// database behind one lock, the asset folder, and the broadcast that tells listeners
// the change log grew. The folder and its files are the owner's alone (0700 and 0600).

#include <korvelith_core/async_mutex.hpp>
#include <korvelith_core/broadcast.hpp>
#include <korvelith_core/cancel.hpp>
#include <korvelith_core/runtime.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "korvelithd/sync/assets.hpp"
#include "korvelithd/sync/config.hpp"
#include "korvelithd/sync/store.hpp"

namespace korvelithd::sync {

// Unix time in milliseconds; 0 when the clock reads before 1970.
std::int64_t now_ms();

// How old an unreferenced asset row, or a temporary upload file, must be to be collected.
inline constexpr std::chrono::hours kAssetGrace{24};
inline constexpr std::chrono::hours kCollectEvery{6};

class SyncStore : public std::enable_shared_from_this<SyncStore> {
 public:
  static constexpr std::size_t kEventCapacity = 64;

  // Creates the folder, takes its `lock` file, opens the database and the asset folder.
  // A folder another handle holds, in this process or another, is refused. The folder is
  // made 0700, an existing one too.
  static std::expected<std::shared_ptr<SyncStore>, std::string> open(const std::filesystem::path& dir,
                                                                     SyncConfig config);
  ~SyncStore();
  SyncStore(const SyncStore&) = delete;
  SyncStore& operator=(const SyncStore&) = delete;

  // Waits for the store's lock, then runs `work(store)` on the blocking pool while holding
  // it, so store operations never overlap. The wait suspends the caller and holds no
  // thread: a queue behind a long push leaves the process's one blocking pool free for
  // everything else. `work` answers std::expected<T, std::string>. A call whose turn comes
  // once a close has begun answers "sync store is closed" without running `work`.
  template <typename F>
  auto with(F work) -> korvelith_core::rt::Task<std::invoke_result_t<F, store::Store&>> {
    using R = std::invoke_result_t<F, store::Store&>;
    auto self = shared_from_this();
    auto turn = self->store_lock_.acquire();
    auto held = co_await std::move(turn);
    if (self->closing_.load() || !self->store_) co_return R(std::unexpect, std::string(kClosed));
    auto job = korvelith_core::rt::blocking(
        [self, work = std::move(work)]() mutable -> R { return work(*self->store_); });
    co_return co_await std::move(job);
  }

  // Drops the database connection and releases the folder's lock on the blocking pool once
  // the call running now (if any) is done. The calls still waiting, and every later `with`,
  // answer "sync store is closed" instead of running, so a shut-down waits for one call,
  // never for a whole queue of pushes. Closing a closed handle does nothing.
  korvelith_core::rt::Task<void> close();

  // How many `with` or `close` calls wait for the store now.
  std::size_t waiting() const { return store_lock_.waiting(); }

  const std::filesystem::path& dir() const { return dir_; }
  const assets::AssetStore& assets() const { return assets_; }

  // One pass of the asset collector at `now` (Unix ms): the rows older than 24 h that no
  // live message names are deleted and committed, then their files removed before the
  // pass lets go of the store, so an upload that checks its blob under the store's lock
  // never records a row for a file about to go. The temporary files older than 24 h are
  // swept afterwards, outside the lock. The names collected; the pass is logged.
  korvelith_core::rt::Task<std::expected<std::vector<std::string>, std::string>> collect_garbage(
      std::int64_t now = now_ms());
  const std::string& epoch() const { return epoch_; }
  const SyncConfig& config() const { return config_; }
  korvelith_core::Broadcast<std::int64_t>& events() { return events_; }

  // For tests: runs in the collector's pass after its rows are committed and before their
  // files are removed, while the pass holds the store. Set it before any pass runs (before
  // spawn_gc or the first collect_garbage): passes read it without a lock.
  void set_collect_hook(std::function<void()> hook) { collect_hook_ = std::move(hook); }

  static constexpr std::string_view kClosed = "sync store is closed";

 private:
  SyncStore(std::filesystem::path dir, SyncConfig config, int lock_fd, store::Store store, assets::AssetStore assets);

  std::filesystem::path dir_;
  assets::AssetStore assets_;
  SyncConfig config_;
  std::string epoch_;
  korvelith_core::Broadcast<std::int64_t> events_{kEventCapacity};
  // First come, first served: a pass of the collector queued behind a stream of pushes
  // gets its turn.
  korvelith_core::AsyncMutex store_lock_{korvelith_core::AsyncMutex::Order::FirstComeFirstServed};
  // Set by close before it waits for the lock: the calls queued ahead of it then give
  // their turn straight back.
  std::atomic<bool> closing_{false};
  std::optional<store::Store> store_;  // guarded by store_lock_
  int lock_fd_ = -1;                   // guarded by store_lock_
  std::function<void()> collect_hook_;
};

// The sync folder: `sync` in the state folder when one is given, else in the
// assistant's folder of the configuration folder.
std::expected<std::filesystem::path, std::string> default_dir(const std::optional<std::filesystem::path>& state_dir);

// The asset collector of an open store: a pass at once, then every 6 hours, until
// `stop` is cancelled (a pass in progress finishes first).
void spawn_gc(std::shared_ptr<SyncStore> store, korvelith_core::CancelToken stop);

}  // namespace korvelithd::sync
