#pragma once

// The sync store's SQLite database: its tables, the epoch that names one incarnation
// of it, and the change log whose sequence numbers are the devices' cursors.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "korvelithd/sync/assets.hpp"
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
  // the text of the failure that left the database as it was. The images its messages
  // name that have no row, or whose blob `blobs` no longer holds, are listed missing.
  std::expected<model::PushResult, std::string> push(const model::PushBatch& batch, std::int64_t now,
                                                     const assets::AssetStore& blobs);

  // One page of the change log after `since`: at most `limit` changes in log order, the
  // records they name whose own latest change lies beyond the page, and the next cursor.
  // Without `kinds`, every kind.
  std::expected<model::ChangesPage, std::string> changes(std::int64_t since, std::uint64_t limit,
                                                          std::optional<std::span<const model::Kind>> kinds);
  // The change of one log entry from the record's current row; a missing row gives a
  // change without parent, deletion time or data.
  std::expected<model::Change, std::string> load_change(model::Kind kind, const std::string& id, std::int64_t seq,
                                                         std::string origin);
  // The live message bodies of a live conversation, ordered by creation time then id,
  // with the cursor they reflect; none when the store holds no such conversation.
  std::expected<std::optional<std::pair<std::int64_t, std::vector<model::Json>>>, std::string>
  conversation_messages(const std::string& conversation_id);
  // Every device that has pushed, most recently seen first: {"id","last_seen","name"}.
  std::expected<std::vector<model::Json>, std::string> devices();

  // The image assets' rows. A row is written once per name and never updated.
  std::expected<void, std::string> record_asset(const std::string& name, const std::string& media_type,
                                                std::uint64_t size, std::int64_t created_at);
  // The names given that have no row or whose blob `blobs` no longer holds, in the order
  // given, repeats kept; texts that are no asset name are left out. A row without its
  // blob counts as missing so that a device uploads the image again and heals it.
  std::expected<std::vector<std::string>, std::string> missing_assets(const std::vector<std::string>& names,
                                                                      const assets::AssetStore& blobs);
  std::expected<std::optional<std::string>, std::string> asset_media_type(const std::string& name);
  // Deletes, in one immediate transaction, the rows created before `cutoff` (Unix ms)
  // whose asset no live message of a live conversation names; the names deleted.
  std::expected<std::vector<std::string>, std::string> collect_garbage_assets(std::int64_t cutoff);

  // The connection, for the store's own operations.
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvelithd::sync::store
