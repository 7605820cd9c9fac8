/*
 * Converts sync records between JSON text and typed values, and decides which message bodies and
 * ids are acceptable. Reading goes through the shared decoder, while writing is done by hand,
 * appending to one string in a fixed member order so that equal records give equal text. Incoming
 * messages are checked by message_head and then rebuilt member by member in message_body, which
 * drops what it does not know. The remaining helpers compare JSON without mixing integers and
 * floats, and prepare kinds and parents for the change log.
 */
#include "korvelithd/sync/model.hpp"

#include "korvelithd/sync/assets.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

namespace korvelithd::sync::model {

namespace decode = korvelith_core::decode;

// The same token appears in the JSON and in the log's kind column, so changing one would make
// existing log rows unreadable as that kind.
std::string_view name(Kind kind) { return decode::token(kind); }
std::optional<Kind> kind_named(std::string_view text) {
  // Searches with name itself, so the two directions cannot disagree. A kind left out of kAllKinds
  // could be written but not read back.
  for (Kind kind : kAllKinds)
    if (name(kind) == text) return kind;
  return std::nullopt;
}
std::string_view name(Status status) { return decode::token(status); }

// ---- Reading ---------------------------------------------------------------------------

std::expected<PushBatch, decode::Error> read_push_batch(std::string_view body) {
  // Keeps the decoder's full error for the caller, unlike the readers below, which reduce it to
  // text.
  return decode::from_bytes<PushBatch>(body);
}

namespace {

// Shared by the typed readers below; the error keeps its message but loses the path to the failing
// member.
template <class T>
std::expected<T, std::string> read_stored(std::string_view text) {
  auto out = decode::from_bytes<T>(text);
  if (!out) return std::unexpected(out.error().text_without_path());
  return std::move(*out);
}

}  // namespace

std::expected<WorkspaceRec, std::string> read_workspace(std::string_view text) {
  return read_stored<WorkspaceRec>(text);
}
std::expected<FolderRec, std::string> read_folder(std::string_view text) { return read_stored<FolderRec>(text); }
std::expected<ConversationRec, std::string> read_conversation(std::string_view text) {
  return read_stored<ConversationRec>(text);
}
std::expected<PushResult, std::string> read_push_result(std::string_view text) {
  return read_stored<PushResult>(text);
}

// ---- Writing ---------------------------------------------------------------------------

namespace {

// Appends text as a quoted JSON string, escaping only quotes, backslashes and control characters.
// Bytes from 0x80 up pass through unchanged, so UTF-8 stays as it is and must already be valid.
void put_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    // Where char is signed, a byte such as 0xC3 would be negative and fall into the control
    // character branch below.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void put_double(std::string& out, double value) {
  // JSON has no form for NaN or infinity, so both become null.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  out += decode::float_text(value);
}

void put_int(std::string& out, std::int64_t value) { out += std::to_string(value); }

// In these three overloads an absent value is written as null and not left out, which keeps the
// key set of a record constant.
void put_opt(std::string& out, const std::optional<std::string>& value) {
  if (value) put_string(out, *value);
  else out += "null";
}

void put_opt(std::string& out, const std::optional<std::int64_t>& value) {
  if (value) put_int(out, *value);
  else out += "null";
}

void put_opt(std::string& out, const std::optional<Json>& value) {
  if (value) write_value(out, *value);
  else out += "null";
}

// The key is copied without escaping, so it must be a plain literal; keys that come from data go
// through put_string instead. Pass first for the opening member, or the object would start with a
// comma.
void put_key(std::string& out, std::string_view key, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += key;
  out += "\":";
}

void put_change(std::string& out, const Change& c) {
  // Appending the brace returns the string itself, so the object is opened and its first key
  // written in one call. The other writers use the same form.
  put_key(out += '{', "seq", true);
  put_int(out, c.seq);
  put_key(out, "kind");
  put_string(out, name(c.kind));
  put_key(out, "id");
  put_string(out, c.id);
  put_key(out, "origin");
  put_string(out, c.origin);
  put_key(out, "parent_id");
  put_opt(out, c.parent_id);
  put_key(out, "deleted_at");
  put_opt(out, c.deleted_at);
  put_key(out, "data");
  // For a deleted record this is null, and deleted_at above it carries the change.
  put_opt(out, c.data);
  out += '}';
}

void put_changes(std::string& out, const std::vector<Change>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    put_change(out, list[i]);
  }
  out += ']';
}

}  // namespace

// Appends a value in compact form, calling itself for nested arrays and objects, so the stack use
// grows with the nesting depth.
void write_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      break;
    // Kept apart from the signed case because 9223372036854775808 and above do not fit a signed
    // integer and would print as negative.
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      break;
    case Json::value_t::number_float:
      put_double(out, value.get<double>());
      break;
    case Json::value_t::string:
      put_string(out, value.get_ref<const std::string&>());
      break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        write_value(out, element);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      // nlohmann keeps object members in a std::map, whose std::string keys order as
      // unsigned bytes.
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        // Member names here come from the data and may contain quotes or control characters, so
        // they are escaped like any string.
        put_string(out, key);
        out += ':';
        write_value(out, member);
      }
      out += '}';
      break;
    }
    default:  // binary values never come from JSON text
      out += "null";
  }
}

std::string write_value(const Json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

// The clock holds one integer for each changeable field, under the same name as the field it
// belongs to. A new field has to be added here as well as in the record, or it would be lost in
// the text.
std::string to_json(const WorkspaceRec& rec) {
  std::string out;
  put_key(out += '{', "id", true);
  put_string(out, rec.id);
  put_key(out, "name");
  put_string(out, rec.name);
  put_key(out, "color");
  put_opt(out, rec.color);
  put_key(out, "sort_order");
  put_double(out, rec.sort_order);
  put_key(out, "archived");
  out += rec.archived ? "true" : "false";
  put_key(out, "created_at");
  put_int(out, rec.created_at);
  put_key(out, "clock");
  put_key(out += '{', "name", true);
  put_int(out, rec.clock.name);
  put_key(out, "color");
  put_int(out, rec.clock.color);
  put_key(out, "sort_order");
  put_int(out, rec.clock.sort_order);
  put_key(out, "archived");
  put_int(out, rec.clock.archived);
  // Closes the clock and then the record.
  out += "}}";
  return out;
}

// Only name and sort_order have clock entries here; the workspace id and creation time are written
// without one.
std::string to_json(const FolderRec& rec) {
  std::string out;
  put_key(out += '{', "id", true);
  put_string(out, rec.id);
  put_key(out, "workspace_id");
  put_string(out, rec.workspace_id);
  put_key(out, "name");
  put_string(out, rec.name);
  put_key(out, "sort_order");
  put_double(out, rec.sort_order);
  put_key(out, "created_at");
  put_int(out, rec.created_at);
  put_key(out, "clock");
  put_key(out += '{', "name", true);
  put_int(out, rec.clock.name);
  put_key(out, "sort_order");
  put_int(out, rec.clock.sort_order);
  out += "}}";
  return out;
}

// Absent optional members become null. The model reference is free-form JSON and is written by
// write_value, with its object keys in sorted order.
std::string to_json(const ConversationRec& rec) {
  std::string out;
  put_key(out += '{', "id", true);
  put_string(out, rec.id);
  put_key(out, "workspace_id");
  put_opt(out, rec.workspace_id);
  put_key(out, "folder_id");
  put_opt(out, rec.folder_id);
  put_key(out, "title");
  put_opt(out, rec.title);
  put_key(out, "provider_id");
  put_opt(out, rec.provider_id);
  put_key(out, "model");
  put_opt(out, rec.model);
  put_key(out, "model_ref");
  put_opt(out, rec.model_ref);
  put_key(out, "origin_device");
  put_opt(out, rec.origin_device);
  put_key(out, "created_at");
  put_int(out, rec.created_at);
  put_key(out, "updated_at");
  put_int(out, rec.updated_at);
  put_key(out, "clock");
  // The conversation's clock covers only the title and the folder.
  put_key(out += '{', "title", true);
  put_int(out, rec.clock.title);
  put_key(out, "folder_id");
  put_int(out, rec.clock.folder_id);
  out += "}}";
  return out;
}

// Items keep the order of the result list, so the text can be matched position by position with
// it.
std::string to_json(const PushResult& result) {
  std::string out;
  put_key(out += '{', "seq", true);
  put_int(out, result.seq);
  put_key(out, "results");
  out += '[';
  for (std::size_t i = 0; i < result.results.size(); ++i) {
    const auto& item = result.results[i];
    if (i) out += ',';
    put_key(out += '{', "kind", true);
    put_string(out, name(item.kind));
    put_key(out, "id");
    put_string(out, item.id);
    put_key(out, "status");
    put_string(out, name(item.status));
    // The reason is left out when there is none, unlike the optional record members, which are
    // written as null.
    if (item.reason) {
      put_key(out, "reason");
      put_string(out, *item.reason);
    }
    out += '}';
  }
  out += ']';
  put_key(out, "missing_assets");
  out += '[';
  for (std::size_t i = 0; i < result.missing_assets.size(); ++i) {
    if (i) out += ',';
    put_string(out, result.missing_assets[i]);
  }
  out += "]}";
  return out;
}

// Changes and parents share one element form, so a reader can handle both alike; next and has_more
// tell where to continue and whether to.
std::string to_json(const ChangesPage& page) {
  std::string out;
  put_key(out += '{', "epoch", true);
  put_string(out, page.epoch);
  put_key(out, "changes");
  put_changes(out, page.changes);
  put_key(out, "parents");
  put_changes(out, page.parents);
  put_key(out, "next");
  put_int(out, page.next);
  put_key(out, "has_more");
  out += page.has_more ? "true" : "false";
  out += '}';
  return out;
}

// ---- Equality --------------------------------------------------------------------------

bool json_equal(const Json& a, const Json& b) {
  auto integral = [](const Json& v) { return v.is_number_integer(); };  // signed or unsigned
  // Once either side is an integer, both must be: 1 and 1.0 are different here, even though
  // nlohmann's own comparison calls them equal.
  if (integral(a) || integral(b)) {
    if (!integral(a) || !integral(b)) return false;
    // Two unsigned values are compared over their full range, which the signed path below cannot
    // hold.
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    // A negative value is always held as signed; an unsigned one beyond the signed range
    // can only equal another unsigned one.
    auto as_signed = [](const Json& v, std::int64_t& out) {
      if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        out = static_cast<std::int64_t>(u);
        return true;
      }
      out = v.get<std::int64_t>();
      return true;
    };
    std::int64_t x = 0, y = 0;
    // A signed 5 and an unsigned 5 both become 5 and are equal. A failed conversion means one
    // value is above the signed range, so the two cannot match.
    return as_signed(a, x) && as_signed(b, y) && x == y;
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::array: {
      // Arrays are equal only with the same elements in the same order.
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!json_equal(a[i], b[i])) return false;
      return true;
    }
    case Json::value_t::object: {
      // Keys within an object are unique, so equal sizes and a match for each key of a leave no
      // extra key in b.
      if (a.size() != b.size()) return false;
      for (const auto& [key, member] : a.items()) {
        auto other = b.find(key);
        if (other == b.end() || !json_equal(member, *other)) return false;
      }
      return true;
    }
    case Json::value_t::number_float:
      // Compared by value: 0.0 equals -0.0, and a NaN equals nothing, itself included.
      return a.get<double>() == b.get<double>();
    default:
      return a == b;  // null, boolean, string
  }
}

bool operator==(const ConversationRec& a, const ConversationRec& b) {
  // Presence is compared first, so the next line can read b's value whenever a has one. The
  // reference goes through json_equal so that a change from 1 to 1.0 counts as a difference.
  if (a.model_ref.has_value() != b.model_ref.has_value()) return false;
  if (a.model_ref && !json_equal(*a.model_ref, *b.model_ref)) return false;
  return a.id == b.id && a.workspace_id == b.workspace_id && a.folder_id == b.folder_id && a.title == b.title &&
         a.provider_id == b.provider_id && a.model == b.model && a.origin_device == b.origin_device &&
         a.created_at == b.created_at && a.updated_at == b.updated_at && a.clock == b.clock;
}

// ---- Message bodies and ids ------------------------------------------------------------

bool valid_id(std::string_view id) {
  // Between 1 and 128 bytes. The explicit ASCII ranges below do not depend on the locale and leave
  // out spaces, slashes, quotes and all non-ASCII bytes.
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_';
  });
}

namespace {

// The pointer leads into body and lasts only as long as body lives unchanged. A member that is
// present but null gives a valid pointer to a null value; only an absent key or a non-object gives
// nullptr.
const Json* member(const Json& body, std::string_view key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

// A member of another type is treated like an absent one, so callers need a single check.
const std::string* string_member(const Json& body, std::string_view key) {
  const Json* m = member(body, key);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

}  // namespace

// Checks the members every message needs and returns the first problem found. The role "system"
// passes here, though message_body refuses it.
std::expected<MessageHead, std::string> message_head(const Json& body) {
  const std::string* id = string_member(body, "id");
  if (!id) return std::unexpected("message without id");
  const std::string* conversation_id = string_member(body, "conversation_id");
  if (!conversation_id) return std::unexpected("message without conversation_id");
  const std::string* role = string_member(body, "role");
  if (!role) return std::unexpected("message without role");
  if (*role != "user" && *role != "assistant" && *role != "system" && *role != "tool")
    return std::unexpected("unknown role " + decode::quote(*role));
  const Json* created = member(body, "created_at");
  std::int64_t created_at = 0;
  // For nlohmann, is_number_integer is true for unsigned values too, so they are excluded here and
  // range-checked in the next branch. A negative time is accepted; 1.5, a numeric string or a
  // value above the signed maximum is not.
  if (created && created->is_number_integer() && !created->is_number_unsigned()) {
    created_at = created->get<std::int64_t>();
  } else if (created && created->is_number_unsigned() &&
             created->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    created_at = static_cast<std::int64_t>(created->get<std::uint64_t>());
  } else {
    return std::unexpected("message without numeric created_at");
  }
  // Comes last, so an id of the wrong form is reported only when all required members are present.
  if (!valid_id(*id) || !valid_id(*conversation_id)) return std::unexpected("malformed id");
  return MessageHead{*id, *conversation_id, created_at};
}

namespace {

// The forms an optional message field may take. True accepts only the value true, so a flag that
// is off has to be left out instead of sent as false.
enum class Type { Text, TextOrNull, Count, True, Images, ToolCalls };

// The unsigned test comes first because a value above the signed range would turn negative in the
// conversion. So 0 and 18446744073709551615 fit, while -1 and 2.0 do not.
bool count(const Json& v) { return v.is_number_integer() && (v.is_number_unsigned() || v.get<std::int64_t>() >= 0); }

// The id and name may be empty strings, but input must be an object, so arguments sent as JSON
// text are refused.
bool tool_call(const Json& v) {
  if (!v.is_object()) return false;
  const std::string* id = string_member(v, "id");
  const std::string* name = string_member(v, "name");
  const Json* input = member(v, "input");
  return id && name && input && input->is_object();
}

// An image as devices send it; other members of an element are dropped.
std::optional<Json> image(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  Json out = Json::object();
  for (const char* key : {"sha256", "ext", "media_type", "name"}) {
    const Json* m = member(v, key);
    if (!m) continue;
    // An absent member is fine, but one of the wrong type discards the whole image.
    if (!m->is_string()) return std::nullopt;
    out[key] = *m;
  }
  for (const char* key : {"width", "height"}) {
    const Json* m = member(v, key);
    if (!m) continue;
    if (!count(*m)) return std::nullopt;
    out[key] = *m;
  }
  // The digest is the only required member. Its form is not tested here; message_assets does that
  // when it collects names.
  if (!out.contains("sha256")) return std::nullopt;
  return out;
}

bool fits(const Json& v, Type type) {
  switch (type) {
    case Type::Text: return v.is_string();
    case Type::TextOrNull: return v.is_string() || v.is_null();
    case Type::Count: return count(v);
    case Type::True: return v.is_boolean() && v.get<bool>();
    // Only the array itself is checked, since message_body drops bad images one by one. A single
    // bad tool call, by contrast, makes the whole field malformed.
    case Type::Images: return v.is_array();
    case Type::ToolCalls: return v.is_array() && std::all_of(v.begin(), v.end(), tool_call);
  }
  return false;
}

}  // namespace

// Builds a new body from known members only, so anything unknown in the input is left behind. The
// first optional field of the wrong form rejects the message.
std::expected<Json, std::string> message_body(const Json& body) {
  auto head = message_head(body);
  if (!head) return std::unexpected(head.error());
  // The pointer cannot be null, because message_head has already found a string role; the same
  // holds for the four members copied below.
  const std::string& role = *string_member(body, "role");
  if (role == "system") return std::unexpected("unknown role " + decode::quote(role));
  static constexpr std::pair<std::string_view, Type> kFields[] = {
      {"content", Type::Text},           {"attachments_json", Type::TextOrNull}, {"input_tokens", Type::Count},
      {"output_tokens", Type::Count},    {"tool_calls", Type::ToolCalls},        {"tool_call_id", Type::Text},
      {"is_error", Type::True},          {"images", Type::Images},               {"original_user_text", Type::Text},
      {"thinking", Type::Text},          {"was_truncated", Type::True},
  };
  Json out = Json::object();
  for (const char* key : {"id", "conversation_id", "role", "created_at"}) out[key] = *member(body, key);
  for (const auto& [key, type] : kFields) {
    const Json* m = member(body, key);
    if (!m) continue;
    if (!fits(*m, type)) return std::unexpected("malformed message field " + std::string(key));
    // Creates the member in the output, so a field that was present stays present even when its
    // list ends up empty.
    Json& kept = out[std::string(key)];
    if (type == Type::Images) {
      kept = Json::array();
      for (const auto& element : *m)
        if (auto one = image(element)) kept.push_back(std::move(*one));
    } else if (type == Type::ToolCalls) {
      kept = Json::array();
      // Each call is reduced to the three members tool_call has checked; others are dropped.
      for (const auto& call : *m) kept.push_back(Json{{"id", call["id"]}, {"name", call["name"]}, {"input", call["input"]}});
    } else {
      kept = *m;
    }
  }
  return out;
}

// Lists the digests in image order, repeats included. A body without an image array gives an empty
// list.
std::vector<std::string> message_assets(const Json& body) {
  std::vector<std::string> out;
  const Json* images = member(body, "images");
  if (!images || !images->is_array()) return out;
  // Malformed digests are passed over, so each name returned is one that AssetStore::path accepts.
  for (const auto& image : *images)
    if (const std::string* sha = string_member(image, "sha256"); sha && assets::is_name(*sha)) out.push_back(*sha);
  return out;
}

// ---- Change page helpers ---------------------------------------------------------------

void sort_parents(std::vector<Change>& parents) {
  // Parents are ordered by the position of their kind in the enum, so that order decides which
  // kind a device receives first. The stable sort keeps parents of the same kind in the order they
  // were found.
  std::stable_sort(parents.begin(), parents.end(), [](const Change& a, const Change& b) { return a.kind < b.kind; });
}

std::vector<std::string> kind_terms(std::span<const Kind> kinds) {
  std::vector<std::string> out;
  out.reserve(kinds.size());
  // Adds the single quotes of an SQL text literal for the IN list in Store::changes. Nothing is
  // escaped, so the tokens themselves must not contain a quote.
  for (Kind kind : kinds) out.push_back("'" + std::string(name(kind)) + "'");
  return out;
}

}  // namespace korvelithd::sync::model
