/*
 * Keeps the database's record of stored assets, keyed by their sha256 name. A row is added by
 * record_asset, and missing_assets treats an asset as present only when both its row and its blob
 * exist. Rows that no live message needs are deleted in one transaction by collect_garbage_assets,
 * which returns their names so that the caller can remove the files afterwards. Exceptions from
 * SQLite become error strings at each method's edge.
 */
#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <limits>
#include <optional>

#include "korvelithd/sync/assets.hpp"
#include "korvelithd/sync/store.hpp"
#include "sync/store_impl.hpp"

namespace korvelithd::sync::store {

namespace {

std::string sqlite_text(const std::exception& e) { return std::string("sqlite: ") + e.what(); }

// A reference counts only while both the message and its conversation are undeleted. The age test
// is strict: with a cutoff of 1000, an unreferenced row created at 999 is taken and one created at
// 1000 stays, which gives a fresh upload time to be referenced.
constexpr const char* kCollectable =
    "SELECT a.sha256 FROM assets a WHERE a.created_at < ?1 AND NOT EXISTS (\n"
    "SELECT 1 FROM message_assets ma\n"
    "JOIN messages m ON m.id = ma.message_id AND m.deleted_at IS NULL\n"
    "JOIN conversations c ON c.id = m.conversation_id AND c.deleted_at IS NULL\n"
    "WHERE ma.sha256 = a.sha256)";

}  // namespace

std::expected<void, std::string> Store::record_asset(const std::string& name, const std::string& media_type,
                                                     std::uint64_t size, std::int64_t created_at) {
  try {
    // OR IGNORE turns a uniqueness conflict into a no-op that still reports success, leaving the
    // existing row's values as they were.
    SQLite::Statement q(impl_->db,
                        "INSERT OR IGNORE INTO assets(sha256, media_type, size, created_at) VALUES(?1, ?2, ?3, ?4)");
    q.bind(1, name);
    q.bind(2, media_type);
    // SQLite integers are signed, so a size above 9223372036854775807 is stored as that maximum
    // instead of turning negative in the cast.
    q.bind(3, static_cast<std::int64_t>(std::min<std::uint64_t>(size, std::numeric_limits<std::int64_t>::max())));
    q.bind(4, created_at);
    q.exec();
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(sqlite_text(e));
  }
}

// Malformed names are skipped, not reported as missing. A name given twice is checked twice and
// can appear twice in the answer.
std::expected<std::vector<std::string>, std::string> Store::missing_assets(const std::vector<std::string>& names,
                                                                          const assets::AssetStore& blobs) {
  std::vector<std::string> missing;
  try {
    std::optional<SQLite::Statement> q;
    for (const auto& name : names) {
      if (!assets::is_name(name)) continue;
      // Prepared at the first well-formed name and reused, so a list without one runs no SQL.
      if (!q) q.emplace(impl_->db, "SELECT 1 FROM assets WHERE sha256 = ?1");
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      q->reset();
      q->bind(1, name);
      if (!q->executeStep() || !blobs.holds(name)) missing.push_back(name);
    }
    return missing;
  } catch (const std::exception& e) {
    return std::unexpected(sqlite_text(e));
  }
}

std::expected<std::optional<std::string>, std::string> Store::asset_media_type(const std::string& name) {
  try {
    SQLite::Statement q(impl_->db, "SELECT media_type FROM assets WHERE sha256 = ?1");
    q.bind(1, name);
    // An unknown name is a successful empty answer; the error side is kept for database failures.
    if (!q.executeStep()) return std::optional<std::string>();
    return std::optional<std::string>(q.getColumn(0).getString());
  } catch (const std::exception& e) {
    return std::unexpected(sqlite_text(e));
  }
}

std::expected<std::vector<std::string>, std::string> Store::collect_garbage_assets(std::int64_t cutoff) {
  auto& db = impl_->db;
  try {
    // IMMEDIATE takes the write lock before the select, so no other connection can add a reference
    // between choosing a row and deleting it. It has its own try because a failed BEGIN leaves
    // nothing to roll back.
    db.exec("BEGIN IMMEDIATE");
  } catch (const std::exception& e) {
    return std::unexpected(sqlite_text(e));
  }
  try {
    std::vector<std::string> names;
    {
      // The inner scope finalises this read before the deletes start on the same table.
      SQLite::Statement select(db, kCollectable);
      select.bind(1, cutoff);
      while (select.executeStep()) names.push_back(select.getColumn(0).getString());
    }
    SQLite::Statement remove(db, "DELETE FROM assets WHERE sha256 = ?1");
    for (const auto& name : names) {
      remove.reset();
      remove.bind(1, name);
      remove.exec();
    }
    db.exec("COMMIT");
    return names;
  } catch (const std::exception& e) {
    try {
      // Some SQLite errors end the transaction by themselves. Autocommit is back on in that case,
      // and a ROLLBACK would only raise a second error.
      if (!sqlite3_get_autocommit(db.getHandle())) db.exec("ROLLBACK");
    } catch (const std::exception&) {
    }
    return std::unexpected(sqlite_text(e));
  }
}

}  // namespace korvelithd::sync::store
