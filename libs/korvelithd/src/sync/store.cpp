#include "korvelithd/sync/store.hpp"

#include "sync/store_impl.hpp"

#include <korvelith_core/fsguard.hpp>
#include <korvelith_core/uuid.hpp>

#include <SQLiteCpp/SQLiteCpp.h>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace korvelithd::sync::store {

namespace {

constexpr std::int64_t kSchemaVersion = 1;

constexpr const char* kSchema = R"(CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE log(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  id TEXT NOT NULL,
  origin TEXT NOT NULL,
  UNIQUE(kind, id)
);
CREATE TABLE workspaces(id TEXT PRIMARY KEY, data TEXT, deleted_at INTEGER);
CREATE TABLE folders(id TEXT PRIMARY KEY, workspace_id TEXT, data TEXT, deleted_at INTEGER);
CREATE INDEX folders_ws ON folders(workspace_id);
CREATE TABLE conversations(
  id TEXT PRIMARY KEY, workspace_id TEXT, folder_id TEXT, data TEXT, deleted_at INTEGER
);
CREATE INDEX conversations_ws ON conversations(workspace_id);
CREATE INDEX conversations_folder ON conversations(folder_id);
CREATE TABLE messages(
  id TEXT PRIMARY KEY, conversation_id TEXT, created_at INTEGER, body TEXT, deleted_at INTEGER
);
CREATE INDEX messages_conv ON messages(conversation_id, created_at);
CREATE TABLE message_assets(message_id TEXT NOT NULL, sha256 TEXT NOT NULL, PRIMARY KEY(message_id, sha256));
CREATE TABLE assets(sha256 TEXT PRIMARY KEY, media_type TEXT NOT NULL, size INTEGER NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE devices(id TEXT PRIMARY KEY, name TEXT, last_seen INTEGER NOT NULL);
CREATE TABLE batches(id TEXT PRIMARY KEY, response TEXT NOT NULL, at INTEGER NOT NULL);
)";

std::string sqlite_text(const std::exception& e) { return std::string("sqlite: ") + e.what(); }

std::int64_t user_version(SQLite::Database& db) {
  SQLite::Statement q(db, "PRAGMA user_version");
  q.executeStep();
  return q.getColumn(0).getInt64();
}

// SQLite creates a missing database 0644 less the umask and gives its -wal and -shm files
// the database's mode: the file is made, or an older one tightened, 0600 before SQLite
// opens it, and so are companions left from an earlier run. A path SQLite cannot open
// either (a folder in the way) is left for SQLite to report.
std::expected<void, std::string> make_private(const std::string& path) {
  auto refused = [](const std::string& file, int err) {
    return std::unexpected("sqlite: cannot make " + file + " private: " + korvelith_core::fsguard::errno_text(err));
  };
  // Non-blocking, so a FIFO in the file's place fails SQLite's open instead of hanging this one.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) return {};
  const int err = ::fchmod(fd, 0600) == 0 ? 0 : errno;
  ::close(fd);
  if (err != 0) return refused(path, err);
  for (const char* companion : {"-wal", "-shm"}) {
    const std::string other = path + companion;
    if (::chmod(other.c_str(), 0600) != 0 && errno != ENOENT) return refused(other, errno);
  }
  return {};
}

}  // namespace

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

const std::string& Store::epoch() const { return impl_->epoch; }

std::expected<Store, std::string> Store::open(const std::filesystem::path& path) {
  const std::string name = path.string();
  if (name.find('\0') != std::string::npos) return std::unexpected("sqlite: the path holds a NUL character");
  if (auto made = make_private(name); !made) return std::unexpected(made.error());
  try {
    auto impl = std::make_unique<Impl>(name);
    auto& db = impl->db;
    // The version is read before write-ahead logging is switched on, as that rewrites
    // the file's header: a database of a newer schema must stay exactly as it was.
    db.exec("PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=5000;");
    std::int64_t version = user_version(db);
    if (version > kSchemaVersion)
      return std::unexpected("sync store schema v" + std::to_string(version) +
                             " is newer than this daemon understands (v1)");
    db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=5000;");
    if (version == 0) {
      // One transaction: a creation cut short leaves an empty file that the next open
      // creates again, never tables without a version (the script cannot run twice).
      SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
      if (user_version(db) == 0) {
        db.exec(kSchema);
        SQLite::Statement insert(db, "INSERT INTO meta(key, value) VALUES('epoch', ?1)");
        insert.bind(1, korvelith_core::uuid_v4());
        insert.exec();
        db.exec("PRAGMA user_version = 1");
      }
      tx.commit();
    }
    SQLite::Statement q(db, "SELECT value FROM meta WHERE key='epoch'");
    if (!q.executeStep()) return std::unexpected("sqlite: the store has no epoch");
    impl->epoch = q.getColumn(0).getString();
    return Store(std::move(impl));
  } catch (const std::exception& e) {
    return std::unexpected(sqlite_text(e));
  }
}

std::expected<std::int64_t, std::string> Store::seq() {
  try {
    SQLite::Statement q(impl_->db, "SELECT COALESCE(MAX(seq), 0) FROM log");
    q.executeStep();
    return q.getColumn(0).getInt64();
  } catch (const std::exception& e) {
    return std::unexpected(sqlite_text(e));
  }
}

}  // namespace korvelithd::sync::store
