// The asset collector: rows first, in one committed transaction under the store's lock,
// then the files on a blocking task of their own, so a crash in between leaves files
// without rows (never collected here, and harmless) rather than rows without files.

#include <korvelith_core/log.hpp>

#include <chrono>
#include <filesystem>

#include "korvelithd/sync/sync_store.hpp"

namespace korvelithd::sync {

namespace rt = korvelith_core::rt;

rt::Task<std::expected<std::vector<std::string>, std::string>> SyncStore::collect_garbage(std::int64_t now) {
  using Names = std::expected<std::vector<std::string>, std::string>;
  const std::int64_t cutoff = now - std::chrono::duration_cast<std::chrono::milliseconds>(kAssetGrace).count();
  auto rows = with([cutoff](store::Store& s) { return s.collect_garbage_assets(cutoff); });
  Names collected = co_await std::move(rows);
  if (collected) {
    // The sweep reads the same clock as the rows' cutoff.
    const auto at = std::chrono::time_point_cast<std::filesystem::file_time_type::duration>(
        std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(now))));
    auto files = rt::blocking([self = shared_from_this(), names = *collected, at]() -> std::expected<void, std::string> {
      try {
        for (const auto& name : names) self->assets().remove(name);
        self->assets().sweep_tmp(std::chrono::duration_cast<std::chrono::seconds>(kAssetGrace), at);
        return {};
      } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
      }
    });
    auto removed = co_await std::move(files);
    if (!removed) collected = std::unexpected(removed.error());
  }
  if (!collected)
    korvelith_core::log::line("korvelithd", "sync: asset collection failed: " + collected.error());
  else if (!collected->empty())
    korvelith_core::log::line("korvelithd",
                              "sync: collected " + std::to_string(collected->size()) + " unreferenced image(s)");
  co_return collected;
}

void spawn_gc(std::shared_ptr<SyncStore> store, korvelith_core::CancelToken stop) {
  auto loop = [](std::shared_ptr<SyncStore> store, korvelith_core::CancelToken stop) -> rt::Task<void> {
    while (!stop.is_cancelled()) {
      auto pass = store->collect_garbage();
      (void)co_await std::move(pass);
      auto pause = korvelith_core::sleep_for(stop, kCollectEvery);
      const bool go_on = co_await std::move(pause);
      if (!go_on) break;
    }
  };
  rt::spawn("sync asset collector", loop(std::move(store), std::move(stop)));
}

}  // namespace korvelithd::sync
