// The asset collector: the rows first, in one committed transaction, then their files,
// both while the pass holds the store. A crash in between leaves files without rows
// (never collected here, listed as missing, and healed by the next upload) rather than
// rows without files; and an upload, which checks its blob under the same lock before it
// records the row, never vouches for a file that is about to go.

#include <korvelith_core/log.hpp>

#include <chrono>
#include <filesystem>

#include "korvelithd/sync/sync_store.hpp"

namespace korvelithd::sync {

namespace rt = korvelith_core::rt;

rt::Task<std::expected<std::vector<std::string>, std::string>> SyncStore::collect_garbage(std::int64_t now) {
  using Names = std::expected<std::vector<std::string>, std::string>;
  const std::int64_t cutoff = now - std::chrono::duration_cast<std::chrono::milliseconds>(kAssetGrace).count();
  auto rows = with([this, cutoff](store::Store& s) -> Names {
    Names names = s.collect_garbage_assets(cutoff);
    if (!names) return names;
    try {
      if (collect_hook_) collect_hook_();
      for (const auto& name : *names) assets().remove(name);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
    return names;
  });
  Names collected = co_await std::move(rows);
  if (collected) {
    // The sweep reads the same clock as the rows' cutoff.
    const auto at = std::chrono::time_point_cast<std::filesystem::file_time_type::duration>(
        std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(now))));
    auto files = rt::blocking([self = shared_from_this(), at]() -> std::expected<void, std::string> {
      try {
        self->assets().sweep_tmp(std::chrono::duration_cast<std::chrono::seconds>(kAssetGrace), at);
        return {};
      } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
      }
    });
    auto swept = co_await std::move(files);
    if (!swept) collected = std::unexpected(swept.error());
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
