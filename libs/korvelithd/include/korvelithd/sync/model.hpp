#pragma once

// The records the sync store exchanges with devices and keeps in its tables: workspaces,
// folders and conversations with their per-field clocks, deletions, the push batch and
// its answer, and the change page. Reading goes through korvelith_core::decode, so a
// fault names the path and position of the failing member; writing gives the one
// compact form that is stored, kept and served.

#include <korvelith_core/decode.hpp>
#include <korvelith_core/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvelithd::sync::model {

using korvelith_core::json::Json;

// Declared in the order in which the change feed sorts entries by kind.
enum class Kind { workspace, folder, conversation, message };
enum class Status { applied, unchanged, stale, tombstoned, rejected, conflict };

inline constexpr std::array<Kind, 4> kAllKinds{Kind::workspace, Kind::folder, Kind::conversation,
                                               Kind::message};

std::string_view name(Kind kind);
// The kind of an exact kind name; none for any other text.
std::optional<Kind> kind_named(std::string_view text);
std::string_view name(Status status);

// Each clock member is the editing device's time (Unix ms) of the last edit of the
// like-named record member; 0 means never edited.
struct WorkspaceClock {
  std::int64_t name = 0;
  std::int64_t color = 0;
  std::int64_t sort_order = 0;
  std::int64_t archived = 0;
  bool operator==(const WorkspaceClock&) const = default;
};

struct FolderClock {
  std::int64_t name = 0;
  std::int64_t sort_order = 0;
  bool operator==(const FolderClock&) const = default;
};

struct ConversationClock {
  std::int64_t title = 0;
  std::int64_t folder_id = 0;
  bool operator==(const ConversationClock&) const = default;
};

// Equality is member by member; sort_order compares numerically, so 0 equals -0 and a
// NaN equals nothing.
struct WorkspaceRec {
  std::string id;
  std::string name;
  std::optional<std::string> color;  // opaque to the store
  double sort_order = 0;
  bool archived = false;
  std::int64_t created_at = 0;
  WorkspaceClock clock;
  bool operator==(const WorkspaceRec&) const = default;
};

struct FolderRec {
  std::string id;
  std::string workspace_id;  // never changes once stored
  std::string name;
  double sort_order = 0;
  std::int64_t created_at = 0;
  FolderClock clock;
  bool operator==(const FolderRec&) const = default;
};

struct ConversationRec {
  std::string id;
  std::optional<std::string> workspace_id;  // never changes once stored
  std::optional<std::string> folder_id;
  std::optional<std::string> title;
  std::optional<std::string> provider_id;
  std::optional<std::string> model;
  std::optional<Json> model_ref;  // opaque; JSON null reads as absent
  std::optional<std::string> origin_device;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  ConversationClock clock;
  // model_ref compares as JSON values (see json_equal), not by nlohmann's ==, which
  // takes the integer 1 for the float 1.0.
  friend bool operator==(const ConversationRec& a, const ConversationRec& b);
};

struct Tombstone {
  Kind kind = Kind::workspace;
  std::string id;
  std::int64_t deleted_at = 0;
  std::optional<std::string> conversation_id;  // with kind message
};

// The body of a push.
struct PushBatch {
  std::string device_id;
  std::optional<std::string> device_name;  // absent keeps the stored name
  std::optional<std::string> batch_id;     // absent: the answer is not kept
  std::optional<std::int64_t> cursor;      // absent counts as 0
  std::vector<WorkspaceRec> workspaces;
  std::vector<FolderRec> folders;
  std::vector<ConversationRec> conversations;
  std::vector<Json> messages;  // untyped here: the push judges each body
  std::vector<Tombstone> tombstones;
};

struct ItemResult {
  Kind kind = Kind::workspace;
  std::string id;
  Status status = Status::applied;
  std::optional<std::string> reason;  // left out of the JSON when absent
  bool operator==(const ItemResult&) const = default;
};

struct PushResult {
  std::int64_t seq = 0;
  std::vector<ItemResult> results;
  std::vector<std::string> missing_assets;
  bool operator==(const PushResult&) const = default;
};

struct Change {
  std::int64_t seq = 0;
  Kind kind = Kind::workspace;
  std::string id;
  std::string origin;  // a device id, or "server"
  std::optional<std::string> parent_id;
  std::optional<std::int64_t> deleted_at;
  std::optional<Json> data;
};

struct ChangesPage {
  std::string epoch;
  std::vector<Change> changes;
  std::vector<Change> parents;
  std::int64_t next = 0;
  bool has_more = false;
};

// ---- Reading ---------------------------------------------------------------------------

// A push body: the batch, or the fault with its category, path and position.
std::expected<PushBatch, korvelith_core::decode::Error> read_push_batch(std::string_view body);

// Text the store wrote itself (a record's `data`, a kept answer). The fault's text has
// no path, as the caller knows what it read.
std::expected<WorkspaceRec, std::string> read_workspace(std::string_view text);
std::expected<FolderRec, std::string> read_folder(std::string_view text);
std::expected<ConversationRec, std::string> read_conversation(std::string_view text);
std::expected<PushResult, std::string> read_push_result(std::string_view text);

// ---- Writing ---------------------------------------------------------------------------

// Compact JSON, every member in declared order, absent values as null.
std::string to_json(const WorkspaceRec& rec);
std::string to_json(const FolderRec& rec);
std::string to_json(const ConversationRec& rec);
std::string to_json(const PushResult& result);
std::string to_json(const ChangesPage& page);

// A free JSON value in its stored form: every object's members in ascending byte order,
// integers as integers, other numbers in their shortest form, strings escaping only the
// quote, the backslash and control characters.
std::string write_value(const Json& value);
void write_value(std::string& out, const Json& value);

// Equality of JSON values: objects as sets of members, arrays in order, and an integer
// never equal to a float.
bool json_equal(const Json& a, const Json& b);

// ---- Message bodies and ids ------------------------------------------------------------

// 1 to 128 bytes, each an ASCII letter, digit, '-', '.', ':' or '_'.
bool valid_id(std::string_view id);

struct MessageHead {
  std::string id;
  std::string conversation_id;
  std::int64_t created_at = 0;
};
// The key, conversation and sort time of a message body, or the text that refuses it.
std::expected<MessageHead, std::string> message_head(const Json& body);
// The body as it is kept and served: the members a message has (its head, content,
// attachments_json, token counts, tool calls, thinking and the like, images), each of its
// type, and nothing else, so that a key holder cannot put into every device's chats what
// no device wrote. A member of the wrong type refuses the body ("malformed message field
// " and its name); a message of the app is never "system" (a device's instructions to its
// model are its own), so that role is refused as unknown.
std::expected<Json, std::string> message_body(const Json& body);
// The asset names a body's images refer to, repeats kept, in the array's order.
std::vector<std::string> message_assets(const Json& body);

// ---- Change page helpers ---------------------------------------------------------------

// Parents go out by kind (workspaces before the folders and conversations that name
// them); entries of one kind keep the order in which they were gathered.
void sort_parents(std::vector<Change>& parents);

// The quoted kind names of a kind condition ('workspace', ...). They come from the fixed
// names only, so no client text reaches a statement.
std::vector<std::string> kind_terms(std::span<const Kind> kinds);

}  // namespace korvelithd::sync::model

// ---- Declarations for the strict reader ------------------------------------------------

namespace korvelith_core::decode {

template <>
struct Enumeration<korvelithd::sync::model::Kind> {
  static constexpr std::array<std::string_view, 4> tokens{"workspace", "folder", "conversation", "message"};
};

template <>
struct Enumeration<korvelithd::sync::model::Status> {
  static constexpr std::array<std::string_view, 6> tokens{"applied",    "unchanged", "stale",
                                                          "tombstoned", "rejected",  "conflict"};
};

template <>
struct Record<korvelithd::sync::model::WorkspaceClock> {
  using T = korvelithd::sync::model::WorkspaceClock;
  static constexpr std::string_view expecting = "struct WorkspaceClock";
  static constexpr auto fields = std::tuple{field("name", &T::name), field("color", &T::color),
                                            field("sort_order", &T::sort_order), field("archived", &T::archived)};
};

template <>
struct Record<korvelithd::sync::model::FolderClock> {
  using T = korvelithd::sync::model::FolderClock;
  static constexpr std::string_view expecting = "struct FolderClock";
  static constexpr auto fields = std::tuple{field("name", &T::name), field("sort_order", &T::sort_order)};
};

template <>
struct Record<korvelithd::sync::model::ConversationClock> {
  using T = korvelithd::sync::model::ConversationClock;
  static constexpr std::string_view expecting = "struct ConversationClock";
  static constexpr auto fields = std::tuple{field("title", &T::title), field("folder_id", &T::folder_id)};
};

template <>
struct Record<korvelithd::sync::model::WorkspaceRec> {
  using T = korvelithd::sync::model::WorkspaceRec;
  static constexpr std::string_view expecting = "struct WorkspaceRec";
  static constexpr auto fields =
      std::tuple{required("id", &T::id),           required("name", &T::name),
                 field("color", &T::color),        field("sort_order", &T::sort_order),
                 field("archived", &T::archived),  required("created_at", &T::created_at),
                 field("clock", &T::clock)};
};

template <>
struct Record<korvelithd::sync::model::FolderRec> {
  using T = korvelithd::sync::model::FolderRec;
  static constexpr std::string_view expecting = "struct FolderRec";
  static constexpr auto fields =
      std::tuple{required("id", &T::id),         required("workspace_id", &T::workspace_id),
                 required("name", &T::name),     field("sort_order", &T::sort_order),
                 required("created_at", &T::created_at), field("clock", &T::clock)};
};

template <>
struct Record<korvelithd::sync::model::ConversationRec> {
  using T = korvelithd::sync::model::ConversationRec;
  static constexpr std::string_view expecting = "struct ConversationRec";
  static constexpr auto fields = std::tuple{
      required("id", &T::id),          field("workspace_id", &T::workspace_id),
      field("folder_id", &T::folder_id), field("title", &T::title),
      field("provider_id", &T::provider_id), field("model", &T::model),
      field("model_ref", &T::model_ref), field("origin_device", &T::origin_device),
      required("created_at", &T::created_at), required("updated_at", &T::updated_at),
      field("clock", &T::clock)};
};

template <>
struct Record<korvelithd::sync::model::Tombstone> {
  using T = korvelithd::sync::model::Tombstone;
  static constexpr std::string_view expecting = "struct Tombstone";
  static constexpr auto fields = std::tuple{required("kind", &T::kind), required("id", &T::id),
                                            required("deleted_at", &T::deleted_at),
                                            field("conversation_id", &T::conversation_id)};
};

template <>
struct Record<korvelithd::sync::model::PushBatch> {
  using T = korvelithd::sync::model::PushBatch;
  static constexpr std::string_view expecting = "struct PushBatch";
  static constexpr auto fields = std::tuple{
      required("device_id", &T::device_id), field("device_name", &T::device_name),
      field("batch_id", &T::batch_id),      field("cursor", &T::cursor),
      field("workspaces", &T::workspaces),  field("folders", &T::folders),
      field("conversations", &T::conversations), field("messages", &T::messages),
      field("tombstones", &T::tombstones)};
};

template <>
struct Record<korvelithd::sync::model::ItemResult> {
  using T = korvelithd::sync::model::ItemResult;
  static constexpr std::string_view expecting = "struct ItemResult";
  static constexpr auto fields = std::tuple{required("kind", &T::kind), required("id", &T::id),
                                            required("status", &T::status), field("reason", &T::reason)};
};

template <>
struct Record<korvelithd::sync::model::PushResult> {
  using T = korvelithd::sync::model::PushResult;
  static constexpr std::string_view expecting = "struct PushResult";
  static constexpr auto fields = std::tuple{required("seq", &T::seq), required("results", &T::results),
                                            required("missing_assets", &T::missing_assets)};
};

}  // namespace korvelith_core::decode
