#pragma once

// The `[sync]` settings of `daemon.toml`: whether conversation sync is on and the body
// limits of its routes.

#include <cstdint>

namespace korvelithd::sync {

struct SyncConfig {
  bool enabled = true;
  std::uint64_t max_asset_bytes = 32 * 1024 * 1024;
  std::uint64_t max_push_bytes = 16 * 1024 * 1024;
  bool operator==(const SyncConfig&) const = default;
};

}  // namespace korvelithd::sync
