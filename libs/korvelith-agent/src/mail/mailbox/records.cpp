/*
 * Writes the mailbox records as JSON, for the files of an account's folder and for progress
 * reports, and holds the checks that decide which ids may name files or folders and which labels
 * keep a message out of the mirror. The functions keep no state and do no file work: they return
 * text or a verdict to their callers.
 */
#include "korvelith_agent/mail/mailbox.hpp"

namespace korvelith_agent::mailbox {

namespace json = korvelith_core::json;
using json::OrderedJson;

namespace {

// A missing value is written as null, so its key is present either way.
template <class T>
OrderedJson or_null(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

OrderedJson to_json(const SyncState& s) {
  OrderedJson j;
  j["history_id"] = or_null(s.history_id);
  j["last_synced_at"] = or_null(s.last_synced_at);
  j["backfill_complete"] = s.backfill_complete;
  j["last_error"] = or_null(s.last_error);
  j["backfill_total"] = or_null(s.backfill_total);
  j["last_reconciled_at"] = or_null(s.last_reconciled_at);
  return j;
}

OrderedJson to_json(const SyncProgress& p) {
  OrderedJson j;
  j["account_id"] = p.account_id;
  j["email"] = p.email;
  j["held"] = p.held;
  j["total"] = or_null(p.total);
  j["downloading"] = p.downloading;
  j["backfill_complete"] = p.backfill_complete;
  j["last_error"] = or_null(p.last_error);
  j["last_synced_at"] = or_null(p.last_synced_at);
  j["index_revision"] = p.index_revision;
  return j;
}

OrderedJson to_json(const SyncResult& r) {
  OrderedJson j;
  j["added"] = r.added;
  j["deleted"] = r.deleted;
  j["downloading"] = r.downloading;
  return j;
}

// Entries follow the map's order, so equal indexes give equal text; an empty one gives {}.
std::string index_file(const std::map<std::string, FullMessage>& index) {
  // Written entry by entry: one JSON object of a hundred thousand keys would be rebuilt
  // for every insertion of an ordered object.
  std::string out = "{";
  bool first = true;
  for (const auto& [id, message] : index) {
    if (!first) out += ',';
    first = false;
    out += json::dump(OrderedJson(id));
    out += ':';
    OrderedJson entry = gmail::to_json(message);
    // The key stays but the text goes: bodies are kept in the message files, which message_file
    // writes whole.
    entry["body"] = "";
    out += json::dump(entry);
  }
  out += '}';
  return out;
}

std::string labels_file(std::span<const Label> labels) {
  OrderedJson list = OrderedJson::array();
  for (const auto& label : labels) list.push_back(gmail::to_json(label));
  return json::dump_pretty(list);
}

std::string state_file(const SyncState& state) { return json::dump_pretty(to_json(state)); }

std::string message_file(const FullMessage& message) { return json::dump(gmail::to_json(message)); }

// The id becomes a file name under messages/. With neither dots nor separators allowed, it cannot
// lead out of that folder.
bool usable_message_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!id_char(c)) return false;
  return true;
}

bool usable_account_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // The length is given because the literal holds a NUL; without it the view would end before that
  // character and an id containing one would pass.
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// One such label is enough, and an empty list is inside. The match is exact, including case.
bool outside(std::span<const std::string> label_ids) {
  for (const auto& id : label_ids)
    if (id == "SPAM" || id == "CHAT" || id == "TRASH") return true;
  return false;
}

}  // namespace korvelith_agent::mailbox
