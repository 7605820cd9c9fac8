// The read side of the sync store: pages of the change log, one change from its record
// row, a conversation's live messages and the devices that have pushed.

#include "korvelithd/sync/model.hpp"
#include "korvelithd/sync/store.hpp"

#include "sync/store_impl.hpp"

#include <korvelith_core/json.hpp>

#include <algorithm>
#include <set>
#include <utility>

namespace korvelithd::sync::store {

namespace model = korvelithd::sync::model;
using model::Json;
using model::Kind;

namespace {

std::string sqlite_text(const std::exception& e) { return std::string("sqlite: ") + e.what(); }

// Statement texts come from these fixed literals only.
const char* change_row_sql(Kind kind) {
  switch (kind) {
    // Each query yields the same three columns, parent id, content and deletion time, so the
    // reader can use fixed indexes for all kinds. Workspaces and conversations answer NULL for the
    // parent.
    case Kind::workspace: return "SELECT NULL, data, deleted_at FROM workspaces WHERE id = ?1";
    case Kind::folder: return "SELECT workspace_id, data, deleted_at FROM folders WHERE id = ?1";
    case Kind::conversation: return "SELECT NULL, data, deleted_at FROM conversations WHERE id = ?1";
    case Kind::message: return "SELECT conversation_id, body, deleted_at FROM messages WHERE id = ?1";
  }
  return "";
}

// Text that fails strict parsing becomes an empty value, so one bad row does not fail the whole
// answer.
std::optional<Json> parsed(const std::string& text) {
  auto value = korvelith_core::json::parse_strict(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The record's row, read with a statement prepared once per page.
class ChangeReader {
 public:
  // Keeps a reference, so the database must outlive the reader and its prepared statements.
  explicit ChangeReader(SQLite::Database& db) : db_(db) {}

  // A record without a row still gives a change, with parent, deletion time and data all empty.
  // The sequence number and origin are the caller's and are not checked against the log here.
  model::Change read(Kind kind, const std::string& id, std::int64_t seq, std::string origin) {
    model::Change change{seq, kind, id, std::move(origin), std::nullopt, std::nullopt, std::nullopt};
    // The kind's numeric value is the index, so the enumerators must stay within 0 to 3; a fifth
    // kind needs a larger array as well as its own query.
    auto& slot = rows_[static_cast<std::size_t>(kind)];
    if (!slot) slot.emplace(db_, change_row_sql(kind));
    auto& q = *slot;
    q.reset();
    q.bind(1, id);
    if (q.executeStep()) {
      if (!q.getColumn(0).isNull()) change.parent_id = q.getColumn(0).getString();
      // A deleted record carries its deletion time and no data, even if the row still holds
      // content.
      if (!q.getColumn(2).isNull()) change.deleted_at = q.getColumn(2).getInt64();
      else if (!q.getColumn(1).isNull()) change.data = parsed(q.getColumn(1).getString());
    }
    return change;
  }

 private:
  SQLite::Database& db_;
  std::array<std::optional<SQLite::Statement>, 4> rows_;
};

// The records a change names that a device must know to apply it, in the order looked at.
std::vector<std::pair<Kind, std::string>> candidates(const model::Change& change) {
  std::vector<std::pair<Kind, std::string>> out;
  switch (change.kind) {
    case Kind::folder:
      if (change.parent_id) out.emplace_back(Kind::workspace, *change.parent_id);
      break;
    case Kind::message:
      if (change.parent_id) out.emplace_back(Kind::conversation, *change.parent_id);
      break;
    case Kind::conversation:
      // A conversation's parents are read from its data, since its query gives no parent id. A
      // deleted one has no data and therefore names none.
      if (change.data && change.data->is_object()) {
        for (auto [member, kind] : {std::pair{"workspace_id", Kind::workspace}, std::pair{"folder_id", Kind::folder}}) {
          auto it = change.data->find(member);
          // A null or absent member means the conversation is not filed there, so nothing is
          // added.
          if (it != change.data->end() && it->is_string()) out.emplace_back(kind, it->get<std::string>());
        }
      }
      break;
    case Kind::workspace: break;
  }
  return out;
}

}  // namespace

// Builds a single change through the same reader that pages use, so both give a record the same
// form.
std::expected<model::Change, std::string> Store::load_change(Kind kind, const std::string& id, std::int64_t seq,
                                                              std::string origin) {
  try {
    ChangeReader reader(impl_->db);
    return reader.read(kind, id, seq, std::move(origin));
  } catch (const std::exception& e) {
    return std::unexpected(sqlite_text(e));
  }
}

// Returns the log entries after since in order, plus the parents a device could not know yet. The
// limit bounds the changes only; parents come on top of it.
std::expected<model::ChangesPage, std::string> Store::changes(std::int64_t since, std::uint64_t limit,
                                                               std::optional<std::span<const Kind>> kinds) {
  try {
    auto& db = impl_->db;
    std::string sql = "SELECT seq, kind, id, origin FROM log WHERE seq > ?1";
    // Without a filter all kinds are returned. An empty filter is different: it produces "IN ()",
    // which SQLite accepts and which matches no row.
    if (kinds) {
      sql += " AND kind IN (";
      auto terms = model::kind_terms(*kinds);
      // The terms are quoted names made from the enum, so no caller's text enters the statement;
      // the other values are bound.
      for (std::size_t i = 0; i < terms.size(); ++i) sql += (i ? "," : "") + terms[i];
      sql += ")";
    }
    sql += " ORDER BY seq LIMIT ?2";
    SQLite::Statement q(db, sql);
    q.bind(1, since);
    // One row more than the page tells whether more follow; SQLite's limit is signed.
    q.bind(2, limit >= static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(limit + 1));

    model::ChangesPage page;
    page.epoch = impl_->epoch;
    ChangeReader reader(db);
    std::uint64_t rows = 0;
    while (q.executeStep()) {
      // With a limit of 2, the third row arrives when the counter is 2, so it sets has_more and is
      // not added. A limit of 0 returns no changes but still tells whether any exist.
      if (rows++ == limit) {
        page.has_more = true;
        break;
      }
      auto kind = model::kind_named(q.getColumn(1).getString());
      if (!kind) continue;
      // Runs once, at the first kept row. The cap of 4096 stops a huge limit from reserving memory
      // for rows that may not exist; the vector still grows beyond it when needed.
      if (page.changes.capacity() == 0) page.changes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, 4096)));
      page.changes.push_back(
          reader.read(*kind, q.getColumn(2).getString(), q.getColumn(0).getInt64(), q.getColumn(3).getString()));
    }
    page.next = page.changes.empty() ? since : page.changes.back().seq;

    // A parent of a kind the caller filtered out is not attached either.
    auto wanted = [&](Kind kind) { return !kinds || std::find(kinds->begin(), kinds->end(), kind) != kinds->end(); };
    std::set<std::pair<Kind, std::string>> seen;
    SQLite::Statement logged(db, "SELECT seq, origin FROM log WHERE kind = ?1 AND id = ?2");
    for (const auto& change : page.changes) {
      for (auto& candidate : candidates(change)) {
        // Many messages can share one conversation; the set lets each parent be looked up once per
        // page.
        if (!wanted(candidate.first) || !seen.insert(candidate).second) continue;
        logged.reset();
        logged.bind(1, std::string(model::name(candidate.first)));
        logged.bind(2, candidate.second);
        // A parent with no log entry has no sequence number to send and is left out.
        if (!logged.executeStep()) continue;
        std::int64_t seq = logged.getColumn(0).getInt64();
        // Only a parent logged after the page's end is attached. With next at 10, a folder logged
        // at 7 lies in the range the cursor has already covered, while one logged at 15 would
        // otherwise arrive after the change that needs it.
        if (seq <= page.next) continue;
        page.parents.push_back(reader.read(candidate.first, candidate.second, seq, logged.getColumn(1).getString()));
      }
    }
    model::sort_parents(page.parents);
    return page;
  } catch (const std::exception& e) {
    return std::unexpected(sqlite_text(e));
  }
}

// The answer is empty when the conversation is absent, deleted or has no data yet; a live one
// without messages gives a cursor and an empty list instead.
std::expected<std::optional<std::pair<std::int64_t, std::vector<Json>>>, std::string> Store::conversation_messages(
    const std::string& conversation_id) {
  using Answer = std::optional<std::pair<std::int64_t, std::vector<Json>>>;
  try {
    auto& db = impl_->db;
    SQLite::Statement conv(db, "SELECT deleted_at FROM conversations WHERE id = ?1 AND data IS NOT NULL");
    conv.bind(1, conversation_id);
    if (!conv.executeStep() || !conv.getColumn(0).isNull()) return Answer();
    // Read before the bodies, under the same lock: the answer is exactly the log up to it.
    auto cursor = seq();
    if (!cursor) return std::unexpected(cursor.error());
    // The id breaks ties between messages created at the same time, so repeated reads keep the
    // same order.
    SQLite::Statement q(db,
                        "SELECT body FROM messages WHERE conversation_id = ?1 AND deleted_at IS NULL "
                        "ORDER BY created_at, id");
    q.bind(1, conversation_id);
    std::vector<Json> bodies;
    while (q.executeStep()) {
      // Messages with no body or an unparsable one are left out without failing the read.
      if (q.getColumn(0).isNull()) continue;
      if (auto body = parsed(q.getColumn(0).getString())) bodies.push_back(std::move(*body));
    }
    return Answer(std::pair{*cursor, std::move(bodies)});
  } catch (const std::exception& e) {
    return std::unexpected(sqlite_text(e));
  }
}

// The most recently seen device comes first.
std::expected<std::vector<Json>, std::string> Store::devices() {
  try {
    SQLite::Statement q(impl_->db, "SELECT id, name, last_seen FROM devices ORDER BY last_seen DESC");
    std::vector<Json> out;
    while (q.executeStep()) {
      Json device = Json::object();
      device["id"] = q.getColumn(0).getString();
      device["last_seen"] = q.getColumn(2).getInt64();
      // An unnamed device gets an explicit null, so the key is present in every element.
      device["name"] = q.getColumn(1).isNull() ? Json(nullptr) : Json(q.getColumn(1).getString());
      out.push_back(std::move(device));
    }
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(sqlite_text(e));
  }
}

}  // namespace korvelithd::sync::store
