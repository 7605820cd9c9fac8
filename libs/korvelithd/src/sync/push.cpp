// Store::push and the deletions it applies: one transaction per batch, records merged
// field by field under their clocks, every change moved to the head of the log.

#include "korvelithd/sync/model.hpp"
#include "korvelithd/sync/store.hpp"

#include "sync/store_impl.hpp"

#include <korvelith_core/json.hpp>

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace korvelithd::sync::store {

namespace model = korvelithd::sync::model;
using model::Kind;
using model::Status;

namespace {

// How far a device's clock may run ahead of now before its times are lowered. With now = 1000000,
// a pushed 1500000 becomes 1300000, while 1200000 stays as it is.
constexpr std::int64_t kClockSlackMs = 300000;
constexpr std::int64_t kKeptAnswerMs = 86400000;

// A failure that ends the push; the transaction is rolled back.
struct PushFailure {
  // Returned to the caller of Store::push as it stands, without the "sqlite: " prefix other
  // exceptions get.
  std::string text;
};

// A row of a record table; absent when the row is missing or holds neither column.
struct Row {
  // Record JSON. It is null beside a set deleted_at when the deletion arrived before the record
  // itself.
  std::optional<std::string> data;
  std::optional<std::int64_t> deleted_at;
};

// Statement texts come from these fixed tables only; no pushed text enters one.
const char* select_row_sql(Kind kind) {
  // The returned pointer also serves as the cache key in prepared(), so each text must stay a
  // literal with a fixed address. Messages have their own queries and must not come here, as the
  // default case reads conversations.
  switch (kind) {
    case Kind::workspace: return "SELECT data, deleted_at FROM workspaces WHERE id = ?1";
    case Kind::folder: return "SELECT data, deleted_at FROM folders WHERE id = ?1";
    default: return "SELECT data, deleted_at FROM conversations WHERE id = ?1";
  }
}

std::optional<std::string> opt_text(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getString();
}
std::optional<std::int64_t> opt_int(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getInt64();
}

// An empty optional is bound as SQL NULL.
template <class T>
void bind_opt(SQLite::Statement& q, int index, const std::optional<T>& value) {
  if (value) q.bind(index, *value);
  else q.bind(index);
}

// Last writer wins for one field, value and clock moving together. The comparison is strict, so a
// tie keeps the stored value and a repeated push changes nothing: against a stored clock of 50, a
// pushed 50 loses and 51 wins.
void take(auto& stored, std::int64_t& stored_clock, const auto& pushed, std::int64_t pushed_clock) {
  if (pushed_clock > stored_clock) {
    stored = pushed;
    stored_clock = pushed_clock;
  }
}

// When the merge result equals what was pushed, the device already holds it and the log entry
// carries its id. Otherwise the stored state differs from the device's copy, and "server" says so.
template <class T>
std::string merge_origin(const T& merged, const T& pushed, const std::string& device) {
  return merged == pushed ? device : std::string("server");
}

// Applies one batch inside the transaction Store::push has opened. It keeps references to the
// database, batch and blob store, which must outlive it, and serves a single run(), since that
// moves the result out.
class Push {
 public:
  // The cap saturates at INT64_MAX, because adding the slack to a now close to that limit would
  // overflow a signed integer.
  Push(SQLite::Database& db, const model::PushBatch& batch, std::int64_t now, const assets::AssetStore& blobs)
      : db_(db),
        batch_(batch),
        blobs_(blobs),
        now_(now),
        cap_(now > INT64_MAX - kClockSlackMs ? INT64_MAX : now + kClockSlackMs) {}

  // The order matters. A message needs its conversation's row, so conversations go first and both
  // may arrive in one batch. Tombstones go last, so they act on records written by the same batch.
  // Each item yields one result, in this order.
  model::PushResult run() {
    // COALESCE keeps the known device name when the batch brings none.
    SQLite::Statement& device = prepared("INSERT INTO devices(id, name, last_seen) VALUES(?1, ?2, ?3)\n"
                             "ON CONFLICT(id) DO UPDATE SET name = COALESCE(excluded.name, name), "
                             "last_seen = excluded.last_seen");
    device.bind(1, batch_.device_id);
    bind_opt(device, 2, batch_.device_name);
    device.bind(3, now_);
    device.exec();

    for (const auto& w : batch_.workspaces) result(Kind::workspace, w.id, workspace(w));
    for (const auto& f : batch_.folders) result(Kind::folder, f.id, folder(f));
    for (const auto& c : batch_.conversations) result(Kind::conversation, c.id, conversation(c));
    for (const auto& m : batch_.messages) {
      // Read leniently, so that even a message about to be rejected gets a result entry. The id
      // stays empty when the message is no object or has no string id.
      std::string id;
      if (m.is_object())
        if (auto it = m.find("id"); it != m.end() && it->is_string()) id = it->get<std::string>();
      result(Kind::message, id, message(m));
    }
    for (const auto& t : batch_.tombstones) result(t.kind, t.id, apply_tombstone(t));

    // Several messages may name the same hash; it is looked up and listed once, in order of first
    // mention.
    std::set<std::string> seen;
    for (const auto& hash : assets_)
      if (seen.insert(hash).second && !asset_known(hash)) out_.missing_assets.push_back(hash);
    // Read after every write, so the sequence number covers the entries this push has added.
    out_.seq = head();
    return std::move(out_);
  }

 private:
  // The reason is set only for rejected items; the other statuses speak for themselves.
  struct Outcome {
    Status status;
    std::optional<std::string> reason;
  };
  static Outcome rejected(std::string reason) { return {Status::rejected, std::move(reason)}; }

  void result(Kind kind, const std::string& id, Outcome o) {
    out_.results.push_back({kind, id, o.status, std::move(o.reason)});
  }

  std::int64_t capped(std::int64_t t) const { return std::min(t, cap_); }

  // Each statement is prepared once per push; a batch repeats the same few thousands of
  // times.
  SQLite::Statement& prepared(const char* sql) {
    // The key is the pointer, not the text. Callers must pass literals; a temporary string's
    // address could be reused later for another text and fetch the wrong statement.
    auto& slot = cache_[sql];
    if (!slot) {
      slot = std::make_unique<SQLite::Statement>(db_, sql);
    } else {
      // A reset alone keeps the old bindings, so they are cleared as well. Asking for the same
      // text again rewinds the statement an earlier caller may still be stepping through; copy its
      // rows out first.
      slot->reset();
      slot->clearBindings();
    }
    return *slot;
  }

  // Returns copies, so the shared statement can be reused at once. A returned row has data,
  // deleted_at or both.
  std::optional<Row> row(Kind kind, const std::string& id) {
    SQLite::Statement& q = prepared(select_row_sql(kind));
    q.bind(1, id);
    if (!q.executeStep()) return std::nullopt;
    Row r{opt_text(q.getColumn(0)), opt_int(q.getColumn(1))};
    if (!r.data && !r.deleted_at) return std::nullopt;
    return r;
  }

  // The origin is either a device id, meaning that device already has this state, or "server",
  // meaning no device is credited with it.
  void log(Kind kind, const std::string& id, const std::string& origin) {
    SQLite::Statement& q = prepared("INSERT OR REPLACE INTO log(kind, id, origin) VALUES(?1, ?2, ?3)");
    q.bind(1, std::string(model::name(kind)));
    q.bind(2, id);
    q.bind(3, origin);
    q.exec();
  }

  // Damaged stored data ends the whole push and rolls it back, whereas a malformed pushed item is
  // only rejected on its own.
  template <class T>
  static T unreadable_or(std::expected<T, std::string> read) {
    if (!read) throw PushFailure{"stored record unreadable: " + read.error()};
    return std::move(*read);
  }

  // Always clears deleted_at, so it revives a deleted conversation; callers must settle that
  // question first. The workspace_id and folder_id columns repeat values from the JSON because the
  // deletion queries filter on them, so they must be written together with it.
  void write_conversation(const model::ConversationRec& rec) {
    SQLite::Statement& q = prepared("INSERT INTO conversations(id, workspace_id, folder_id, data, deleted_at) "
                        "VALUES(?1, ?2, ?3, ?4, NULL)\n"
                        "ON CONFLICT(id) DO UPDATE SET workspace_id = excluded.workspace_id,\n"
                        "folder_id = excluded.folder_id, data = excluded.data, deleted_at = NULL");
    q.bind(1, rec.id);
    bind_opt(q, 2, rec.workspace_id);
    bind_opt(q, 3, rec.folder_id);
    q.bind(4, model::to_json(rec));
    q.exec();
  }

  void update_data(const char* sql, const std::string& id, const std::string& data) {
    SQLite::Statement& q = prepared(sql);
    q.bind(1, id);
    q.bind(2, data);
    q.exec();
  }

  // Moves a live conversation to the head of the log after one of its messages changed. With a
  // time it also raises updated_at, never lowering it; without one the record stays as it is.
  void touch_conversation(const std::string& id, std::optional<std::int64_t> time) {
    auto r = row(Kind::conversation, id);
    if (!r || !r->data || r->deleted_at) return;
    if (time) {
      auto rec = unreadable_or(model::read_conversation(*r->data));
      if (rec.updated_at < *time) {
        rec.updated_at = *time;
        update_data("UPDATE conversations SET data = ?2 WHERE id = ?1", id, model::to_json(rec));
      }
    }
    SQLite::Statement& q = prepared("SELECT seq, origin FROM log WHERE kind = 'conversation' AND id = ?1");
    q.bind(1, id);
    // Must be settled before log() replaces the entry read here. For an entry with seq 40 from
    // another device, a cursor of 45 credits this device and a cursor of 30 gives "server". A
    // missing cursor counts as 0, and a missing entry gives "server".
    std::string origin = "server";
    if (q.executeStep()) {
      // The device had this state when its origin is the device, or when it had read
      // the entry before it built the batch.
      if (q.getColumn(1).getString() == batch_.device_id || q.getColumn(0).getInt64() <= batch_.cursor.value_or(0))
        origin = batch_.device_id;
    }
    log(Kind::conversation, id, origin);
  }

  // A row whose blob is gone is not known: listed missing, the next upload heals it.
  bool asset_known(const std::string& hash) {
    SQLite::Statement& q = prepared("SELECT 1 FROM assets WHERE sha256 = ?1");
    q.bind(1, hash);
    return q.executeStep() && blobs_.holds(hash);
  }

  // The aggregate yields a row even for an empty log, and COALESCE turns its NULL into 0.
  std::int64_t head() {
    SQLite::Statement& q = prepared("SELECT COALESCE(MAX(seq), 0) FROM log");
    q.executeStep();
    return q.getColumn(0).getInt64();
  }

  // ---- Records -------------------------------------------------------------------------

  Outcome workspace(model::WorkspaceRec c) {
    if (!model::valid_id(c.id)) return rejected("malformed id");
    // Clocks are capped before the merge; one far in the future would otherwise beat every honest
    // later edit of that field.
    for (auto* t : {&c.clock.name, &c.clock.color, &c.clock.sort_order, &c.clock.archived}) *t = capped(*t);
    auto r = row(Kind::workspace, c.id);
    if (!r) {
      SQLite::Statement& q = prepared("INSERT OR REPLACE INTO workspaces(id, data, deleted_at) VALUES(?1, ?2, NULL)");
      q.bind(1, c.id);
      q.bind(2, model::to_json(c));
      q.exec();
      log(Kind::workspace, c.id, batch_.device_id);
      return {Status::applied, {}};
    }
    // A deleted workspace stays deleted whatever the pushed clocks say; only conversations can
    // come back.
    if (r->deleted_at) return {Status::tombstoned, {}};
    // row() returned something and deleted_at is unset, so data is present.
    const auto s = unreadable_or(model::read_workspace(*r->data));
    auto m = s;
    take(m.name, m.clock.name, c.name, c.clock.name);
    take(m.color, m.clock.color, c.color, c.clock.color);
    take(m.sort_order, m.clock.sort_order, c.sort_order, c.clock.sort_order);
    take(m.archived, m.clock.archived, c.archived, c.clock.archived);
    // This field has no clock. Taking the minimum gives the same result in whatever order devices
    // push.
    m.created_at = std::min(s.created_at, c.created_at);
    // Nothing pushed won. An identical copy is unchanged; a differing one is stale, as when name
    // "B" with clock 7 meets a stored "A" with clock 9.
    if (m == s) return {c == s ? Status::unchanged : Status::stale, {}};
    update_data("UPDATE workspaces SET data = ?2 WHERE id = ?1", c.id, model::to_json(m));
    log(Kind::workspace, c.id, merge_origin(m, c, batch_.device_id));
    return {Status::applied, {}};
  }

  Outcome folder(model::FolderRec c) {
    if (!model::valid_id(c.id) || !model::valid_id(c.workspace_id)) return rejected("malformed id");
    c.clock.name = capped(c.clock.name);
    c.clock.sort_order = capped(c.clock.sort_order);
    auto r = row(Kind::folder, c.id);
    if (!r) {
      SQLite::Statement& q = prepared("INSERT OR REPLACE INTO folders(id, workspace_id, data, deleted_at) VALUES(?1, ?2, ?3, NULL)");
      q.bind(1, c.id);
      q.bind(2, c.workspace_id);
      q.bind(3, model::to_json(c));
      q.exec();
      log(Kind::folder, c.id, batch_.device_id);
      return {Status::applied, {}};
    }
    if (r->deleted_at) return {Status::tombstoned, {}};
    const auto s = unreadable_or(model::read_folder(*r->data));
    // A folder's workspace is fixed once stored. The check precedes the merge, so a mismatch
    // leaves every field untouched.
    if (s.workspace_id != c.workspace_id) return rejected("immutable_workspace");
    auto m = s;
    take(m.name, m.clock.name, c.name, c.clock.name);
    take(m.sort_order, m.clock.sort_order, c.sort_order, c.clock.sort_order);
    m.created_at = std::min(s.created_at, c.created_at);
    if (m == s) return {c == s ? Status::unchanged : Status::stale, {}};
    update_data("UPDATE folders SET data = ?2 WHERE id = ?1", c.id, model::to_json(m));
    log(Kind::folder, c.id, merge_origin(m, c, batch_.device_id));
    return {Status::applied, {}};
  }

  // Unlike workspaces and folders, a deleted conversation is revived by a push whose updated_at is
  // later than the deletion.
  Outcome conversation(model::ConversationRec c) {
    if (!model::valid_id(c.id) || (c.workspace_id && !model::valid_id(*c.workspace_id)) ||
        (c.folder_id && !model::valid_id(*c.folder_id)))
      return rejected("malformed id");
    c.clock.title = capped(c.clock.title);
    c.clock.folder_id = capped(c.clock.folder_id);
    // A far-future `updated_at` would make every later deletion of the conversation stale.
    c.updated_at = capped(c.updated_at);
    auto r = row(Kind::conversation, c.id);
    // With deleted_at = 100, a pushed updated_at of 100 is answered tombstoned, while 101 goes on
    // and brings the conversation back.
    if (r && r->deleted_at && *r->deleted_at >= c.updated_at) return {Status::tombstoned, {}};
    if (!r || !r->data) {
      write_conversation(c);
      log(Kind::conversation, c.id, batch_.device_id);
      return {Status::applied, {}};
    }
    // A revival must be written even when the merge changes no field. Take a stored updated_at of
    // 200, a workspace deletion at 150 and a push at 180: the merged record equals the stored one,
    // yet deleted_at still has to be cleared.
    const bool was_live = !r->deleted_at;
    const auto s = unreadable_or(model::read_conversation(*r->data));
    if (s.workspace_id != c.workspace_id) return rejected("immutable_workspace");
    auto m = s;
    take(m.title, m.clock.title, c.title, c.clock.title);
    take(m.folder_id, m.clock.folder_id, c.folder_id, c.clock.folder_id);
    m.updated_at = std::max(s.updated_at, c.updated_at);
    m.created_at = std::min(s.created_at, c.created_at);
    // These four have no clocks: the first value to arrive stays, and a later push only fills a
    // gap.
    if (!m.provider_id) m.provider_id = c.provider_id;
    if (!m.model) m.model = c.model;
    if (!m.model_ref) m.model_ref = c.model_ref;
    if (!m.origin_device) m.origin_device = c.origin_device;
    if (was_live && m == s) {
      // Aligns the times before comparing, so a copy differing only by an older updated_at or a
      // later created_at is unchanged, not stale. This is common after touch_conversation has
      // raised the stored time.
      auto k = c;
      k.updated_at = std::max(c.updated_at, s.updated_at);
      k.created_at = std::min(c.created_at, s.created_at);
      return {k == s ? Status::unchanged : Status::stale, {}};
    }
    write_conversation(m);
    log(Kind::conversation, c.id, merge_origin(m, c, batch_.device_id));
    return {Status::applied, {}};
  }

  Outcome message(const model::Json& pushed) {
    auto kept = model::message_body(pushed);
    if (!kept) return rejected(kept.error());
    const model::Json& body = *kept;
    auto head = model::message_head(body);
    Outcome outcome = store_message(body, *head);
    // Unchanged counts too, so that pushing a message again still reports blobs that have not
    // arrived. Other outcomes ask for no uploads.
    if (outcome.status == Status::applied || outcome.status == Status::unchanged)
      for (auto& hash : model::message_assets(body)) assets_.push_back(std::move(hash));
    return outcome;
  }

  // A stored message is never merged or overwritten while it has a body: the first one stays, and
  // a different body under the same id is a conflict.
  Outcome store_message(const model::Json& body, const model::MessageHead& head) {
    {
      SQLite::Statement& q = prepared("SELECT body, deleted_at FROM messages WHERE id = ?1");
      q.bind(1, head.id);
      if (q.executeStep()) {
        if (!q.getColumn(1).isNull()) return {Status::tombstoned, {}};
        if (!q.getColumn(0).isNull()) {
          auto stored = korvelith_core::json::parse_strict(q.getColumn(0).getString());
          if (!stored) throw PushFailure{"stored record unreadable: " + stored.error().message};
          return {model::json_equal(*stored, body) ? Status::unchanged : Status::conflict, {}};
        }
      }
    }
    // A new message needs a live conversation. Conversations of this batch are already stored, so
    // one revived or created by it qualifies.
    auto conv = row(Kind::conversation, head.conversation_id);
    if (conv && conv->deleted_at) return {Status::tombstoned, {}};
    if (!conv || !conv->data) return rejected("unknown_conversation");
    SQLite::Statement& insert = prepared("INSERT OR REPLACE INTO messages(id, conversation_id, created_at, body, deleted_at)\n"
                             "VALUES(?1, ?2, ?3, ?4, NULL)");
    insert.bind(1, head.id);
    insert.bind(2, head.conversation_id);
    insert.bind(3, head.created_at);
    insert.bind(4, model::write_value(body));
    insert.exec();
    for (const auto& hash : model::message_assets(body)) {
      // A hash listed twice in a body must not fail the insert.
      SQLite::Statement& link = prepared("INSERT OR IGNORE INTO message_assets(message_id, sha256) VALUES(?1, ?2)");
      link.bind(1, head.id);
      link.bind(2, hash);
      link.exec();
    }
    log(Kind::message, head.id, batch_.device_id);
    // The message keeps its own created_at; only the time handed to the conversation is capped,
    // since a far-future updated_at would make later deletions stale.
    touch_conversation(head.conversation_id, capped(head.created_at));
    return {Status::applied, {}};
  }

  // ---- Deletions -----------------------------------------------------------------------

  void mark(const char* sql, const std::string& id, std::int64_t d) {
    // Data stays in place beside deleted_at, which lets a revived conversation merge with its
    // former state.
    SQLite::Statement& q = prepared(sql);
    q.bind(1, id);
    q.bind(2, d);
    q.exec();
  }

  // Collects the ids first, because the callers change the very rows this query selects.
  std::vector<std::string> live_children(const char* sql, const std::string& workspace_id) {
    std::vector<std::string> ids;
    SQLite::Statement& q = prepared(sql);
    q.bind(1, workspace_id);
    while (q.executeStep()) ids.push_back(q.getColumn(0).getString());
    return ids;
  }

  // The first deletion's time stands, and a repeat is unchanged. Only a conversation weighs the
  // deletion against its own time; the other kinds go unconditionally.
  Outcome apply_tombstone(const model::Tombstone& t) {
    if (!model::valid_id(t.id)) return rejected("malformed id");
    const std::int64_t d = capped(t.deleted_at);
    switch (t.kind) {
      case Kind::workspace: {
        auto r = row(Kind::workspace, t.id);
        if (r && r->deleted_at) return {Status::unchanged, {}};
        // An unknown id still gets a tombstone row, so a copy that another device pushes later is
        // answered tombstoned rather than created.
        mark(r ? "UPDATE workspaces SET deleted_at = ?2 WHERE id = ?1"
               : "INSERT INTO workspaces(id, data, deleted_at) VALUES(?1, NULL, ?2)",
             t.id, d);
        log(Kind::workspace, t.id, batch_.device_id);
        // Every live child goes with it, whatever its own times.
        for (const auto& id : live_children("SELECT id FROM folders WHERE workspace_id = ?1 AND deleted_at IS NULL", t.id)) {
          mark("UPDATE folders SET deleted_at = ?2 WHERE id = ?1", id, d);
          log(Kind::folder, id, "server");
        }
        for (const auto& id :
             live_children("SELECT id FROM conversations WHERE workspace_id = ?1 AND deleted_at IS NULL", t.id)) {
          mark("UPDATE conversations SET deleted_at = ?2 WHERE id = ?1", id, d);
          log(Kind::conversation, id, "server");
        }
        return {Status::applied, {}};
      }
      case Kind::folder: {
        auto r = row(Kind::folder, t.id);
        if (r && r->deleted_at) return {Status::unchanged, {}};
        mark(r ? "UPDATE folders SET deleted_at = ?2 WHERE id = ?1"
               : "INSERT INTO folders(id, workspace_id, data, deleted_at) VALUES(?1, NULL, NULL, ?2)",
             t.id, d);
        log(Kind::folder, t.id, batch_.device_id);
        // The folder's conversations survive; they only lose their folder.
        ungroup_folder(t.id, d);
        return {Status::applied, {}};
      }
      case Kind::conversation: {
        auto r = row(Kind::conversation, t.id);
        if (r && r->deleted_at) return {Status::unchanged, {}};
        if (r && r->data) {
          auto rec = unreadable_or(model::read_conversation(*r->data));
          // A stored time beyond the cap came from a clock that was wrong (or from before
          // such times were capped): it never outlives the owner's deletion.
          if (rec.updated_at <= cap_ && d < rec.updated_at) return {Status::stale, {}};
          mark("UPDATE conversations SET deleted_at = ?2 WHERE id = ?1", t.id, d);
        } else {
          mark("INSERT OR REPLACE INTO conversations(id, data, deleted_at) VALUES(?1, NULL, ?2)", t.id, d);
        }
        log(Kind::conversation, t.id, batch_.device_id);
        return {Status::applied, {}};
      }
      case Kind::message:
        break;
    }
    std::optional<std::string> conversation;
    {
      SQLite::Statement& q = prepared("SELECT conversation_id, deleted_at FROM messages WHERE id = ?1");
      q.bind(1, t.id);
      if (q.executeStep()) {
        if (!q.getColumn(1).isNull()) return {Status::unchanged, {}};
        conversation = opt_text(q.getColumn(0));
      }
    }
    // The stored conversation has priority over the one the tombstone names, and a malformed name
    // is ignored without rejecting the deletion.
    if (!conversation && t.conversation_id && model::valid_id(*t.conversation_id)) conversation = t.conversation_id;
    // Unlike the other kinds, a deleted message loses its content. The row stays, so the same
    // message pushed again is answered tombstoned.
    SQLite::Statement& del = prepared("INSERT INTO messages(id, conversation_id, created_at, body, deleted_at) "
                          "VALUES(?1, ?2, NULL, NULL, ?3)\n"
                          "ON CONFLICT(id) DO UPDATE SET body = NULL, deleted_at = excluded.deleted_at");
    del.bind(1, t.id);
    bind_opt(del, 2, conversation);
    del.bind(3, d);
    del.exec();
    SQLite::Statement& unlink = prepared("DELETE FROM message_assets WHERE message_id = ?1");
    unlink.bind(1, t.id);
    unlink.exec();
    log(Kind::message, t.id, batch_.device_id);
    // Passing no time moves the conversation in the log without making it look recently updated.
    if (conversation) touch_conversation(*conversation, std::nullopt);
    return {Status::applied, {}};
  }

  // The raised folder clock keeps a device's older copy from putting a conversation
  // back into the deleted folder.
  void ungroup_folder(const std::string& folder_id, std::int64_t d) {
    // Copied out before the loop, because write_conversation changes the folder_id that this query
    // filters on.
    std::vector<std::pair<std::string, std::string>> rows;
    {
      SQLite::Statement& q = prepared("SELECT id, data FROM conversations WHERE folder_id = ?1 AND deleted_at IS NULL AND data IS "
                          "NOT NULL");
      q.bind(1, folder_id);
      while (q.executeStep()) rows.emplace_back(q.getColumn(0).getString(), q.getColumn(1).getString());
    }
    for (const auto& [id, data] : rows) {
      auto rec = unreadable_or(model::read_conversation(data));
      rec.folder_id.reset();
      // With a folder clock of 50 and a deletion at 100 the clock becomes 100: an older copy with
      // clock 80 loses, and a later move at 120 still wins.
      rec.clock.folder_id = std::max(rec.clock.folder_id, d);
      write_conversation(rec);
      log(Kind::conversation, id, "server");
    }
  }

  SQLite::Database& db_;
  const model::PushBatch& batch_;
  const assets::AssetStore& blobs_;
  std::int64_t now_;
  std::int64_t cap_;
  model::PushResult out_;
  // Hashes named by applied or unchanged messages, possibly repeated; run() turns them into
  // missing_assets.
  std::vector<std::string> assets_;
  std::unordered_map<const char*, std::unique_ptr<SQLite::Statement>> cache_;
};

// A kept answer belongs to the device that pushed it: the key holds both ids. A device
// id never holds '/', so the key cannot be forged by another pair.
std::string kept_key(const model::PushBatch& batch) { return batch.device_id + "/" + *batch.batch_id; }

}  // namespace

// Either the whole batch commits or nothing does. Items answered rejected, stale or conflict are
// not failures: they are reported in the result and the rest is committed.
std::expected<model::PushResult, std::string> Store::push(const model::PushBatch& batch, std::int64_t now,
                                                         const assets::AssetStore& blobs) {
  if (!model::valid_id(batch.device_id)) return std::unexpected("malformed device_id");
  auto& db = impl_->db;
  bool open = false;
  auto fail = [&](std::string text) -> std::expected<model::PushResult, std::string> {
    if (open) {
      // A failing rollback must not hide the error that led here, which is the one returned.
      try {
        db.exec("ROLLBACK");
      } catch (...) {
      }
    }
    return std::unexpected(std::move(text));
  };
  try {
    // Takes the write lock up front, so no other connection can write between the reads a merge is
    // based on and its updates.
    db.exec("BEGIN IMMEDIATE");
    open = true;
    if (batch.batch_id) {
      SQLite::Statement q(db, "SELECT response FROM batches WHERE id = ?1");
      q.bind(1, kept_key(batch));
      // A repeated batch id gets its first answer back and is not applied again, which makes a
      // retry after a lost reply harmless. The contents are not compared.
      if (q.executeStep()) {
        auto kept = model::read_push_result(q.getColumn(0).getString());
        // Ends the read before the rollback, which has no writes to discard.
        q.reset();
        db.exec("ROLLBACK");
        open = false;
        return kept;
      }
    }
    // The temporary Push is destroyed at the end of this statement, so its cached statements are
    // finalized before COMMIT.
    auto result = Push(db, batch, now, blobs).run();
    // The answer is stored in the same transaction as the changes, so neither can exist without
    // the other.
    if (batch.batch_id) {
      SQLite::Statement keep(db, "INSERT INTO batches(id, response, at) VALUES(?1, ?2, ?3)");
      keep.bind(1, kept_key(batch));
      keep.bind(2, model::to_json(result));
      keep.bind(3, now);
      keep.exec();
      SQLite::Statement clean(db, "DELETE FROM batches WHERE at < ?1");
      // With now = 100000000, answers stored before 13600000 are dropped. Only a push that carries
      // a batch id does this cleanup.
      clean.bind(1, now - kKeptAnswerMs);
      clean.exec();
    }
    db.exec("COMMIT");
    open = false;
    return result;
  } catch (const PushFailure& f) {
    // PushFailure does not derive from std::exception, so the handler below would not catch it.
    return fail(f.text);
  } catch (const std::exception& e) {
    return fail(std::string("sqlite: ") + e.what());
  }
}

}  // namespace korvelithd::sync::store
