#pragma once

// The sync store's SQLite database: its tables, the epoch that names one incarnation
// of it, and the change log whose sequence numbers are the devices' cursors.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "korvelithd/sync/model.hpp"

namespace korvelithd::sync::store {

class Store {
 public:
  // Opens the database file, creating it with its schema and a fresh epoch when it is
  // missing. A database of a newer schema is refused and left as it was.
  static std::expected<Store, std::string> open(const std::filesystem::path& path);

  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  ~Store();

  const std::string& epoch() const;
  // The change log's head: its highest sequence number, 0 when it is empty.
  std::expected<std::int64_t, std::string> seq();

  // Applies one batch in one transaction at store time `now` (Unix ms): the answer, or
  // the text of the failure that left the database as it was.
  std::expected<model::PushResult, std::string> push(const model::PushBatch& batch, std::int64_t now);

  // The connection, for the store's own operations.
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvelithd::sync::store
