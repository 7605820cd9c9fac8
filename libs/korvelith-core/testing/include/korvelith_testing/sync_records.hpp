/*
 * Pairs plain aggregates with compile-time tables that list, for each one, its keys and the
 * members they go with. The aggregates come first, inside their own namespace, and hold only data
 * with default values; the tables follow as specialisations of two korvelith_core::decode
 * templates, one for the enum and one per struct. Nesting runs through the member types: a
 * PushBatch holds vectors of records, and those records hold clocks, so each nested struct has a
 * table of its own. A change to a struct here usually needs the matching change in its table
 * further down.
 */
#pragma once

// Records shaped like the sync store's request bodies, declared for
// korvelith_core::decode as their owners declare them, for the decoder's tests and
// benchmark.

#include "korvelith_core/decode.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvelith_testing::sync {

using korvelith_core::json::Json;

// The order matters: the token table below matches these by position alone, and the first one is
// what a value-initialised Kind holds.
enum class Kind { workspace, folder, conversation, message };

// One counter per member of WorkspaceRec with the same name; id and created_at have none. Zero is
// the starting value of each.
struct WorkspaceClock {
  std::int64_t name = 0, color = 0, sort_order = 0, archived = 0;
};
struct WorkspaceRec {
  std::string id, name;
  std::optional<std::string> color;
  double sort_order = 0.0;
  bool archived = false;
  std::int64_t created_at = 0;
  WorkspaceClock clock;
};
struct FolderClock {
  std::int64_t name = 0, sort_order = 0;
};
struct FolderRec {
  std::string id, workspace_id, name;
  double sort_order = 0.0;
  std::int64_t created_at = 0;
  FolderClock clock;
};
// Covers title and folder_id only; the other members of ConversationRec have no counter here.
struct ConversationClock {
  std::int64_t title = 0, folder_id = 0;
};
struct ConversationRec {
  std::string id;
  // Optional, so that an absent value stays distinct from an empty string. FolderRec differs: its
  // workspace_id is a plain string and is marked required.
  std::optional<std::string> workspace_id, folder_id, title, provider_id, model;
  std::optional<Json> model_ref;
  std::optional<std::string> origin_device;
  std::int64_t created_at = 0, updated_at = 0;
  ConversationClock clock;
};
struct Tombstone {
  // The braces give it value 0, which is Kind::workspace, so a default Tombstone already names a
  // valid kind; the table marks "kind" as required.
  Kind kind{};
  std::string id;
  std::int64_t deleted_at = 0;
  std::optional<std::string> conversation_id;
};
struct PushBatch {
  std::string device_id;
  std::optional<std::string> device_name, batch_id;
  // No cursor and a cursor of 0 are different states, which a plain integer could not tell apart.
  std::optional<std::int64_t> cursor;
  std::vector<WorkspaceRec> workspaces;
  std::vector<FolderRec> folders;
  std::vector<ConversationRec> conversations;
  // Kept as raw Json: messages have no record struct here, although Kind has a value for them.
  std::vector<Json> messages;
  std::vector<Tombstone> tombstones;
};
struct MissingReq {
  std::vector<std::string> sha256;
};

}  // namespace korvelith_testing::sync


// Specialisations are written outside the testing namespace, because a template can only be
// specialised from a namespace that encloses it. Each must be declared before any use that would
// instantiate the template for its type.
template <>
struct korvelith_core::decode::Enumeration<korvelith_testing::sync::Kind> {
  // Index equals enumerator value: Kind::conversation is 2, and tokens[2] is "conversation". A
  // fifth token fails to compile until the size is raised, but an enumerator added without a token
  // does not.
  static constexpr std::array<std::string_view, 4> tokens{"workspace", "folder", "conversation", "message"};
};
template <>
struct korvelith_core::decode::Record<korvelith_testing::sync::WorkspaceClock> {
  static constexpr std::string_view expecting = "struct WorkspaceClock";
  // Each entry joins a key string to a member pointer. Renaming a member breaks the pointer at
  // compile time, while the key stays as written, so the two can be changed separately.
  static constexpr auto fields =
      std::tuple{field("name", &korvelith_testing::sync::WorkspaceClock::name), field("color", &korvelith_testing::sync::WorkspaceClock::color),
                 field("sort_order", &korvelith_testing::sync::WorkspaceClock::sort_order), field("archived", &korvelith_testing::sync::WorkspaceClock::archived)};
};
template <>
struct korvelith_core::decode::Record<korvelith_testing::sync::WorkspaceRec> {
  static constexpr std::string_view expecting = "struct WorkspaceRec";
  // The entries marked required are id, name and created_at. The rest use field, and their members
  // have a usable default: an empty optional, 0.0, false or a zeroed clock.
  static constexpr auto fields =
      std::tuple{required("id", &korvelith_testing::sync::WorkspaceRec::id),
                 required("name", &korvelith_testing::sync::WorkspaceRec::name),
                 field("color", &korvelith_testing::sync::WorkspaceRec::color),
                 field("sort_order", &korvelith_testing::sync::WorkspaceRec::sort_order),
                 field("archived", &korvelith_testing::sync::WorkspaceRec::archived),
                 required("created_at", &korvelith_testing::sync::WorkspaceRec::created_at),
                 field("clock", &korvelith_testing::sync::WorkspaceRec::clock)};
};
template <>
struct korvelith_core::decode::Record<korvelith_testing::sync::FolderClock> {
  static constexpr std::string_view expecting = "struct FolderClock";
  static constexpr auto fields =
      std::tuple{field("name", &korvelith_testing::sync::FolderClock::name), field("sort_order", &korvelith_testing::sync::FolderClock::sort_order)};
};
template <>
struct korvelith_core::decode::Record<korvelith_testing::sync::FolderRec> {
  static constexpr std::string_view expecting = "struct FolderRec";
  static constexpr auto fields = std::tuple{
      required("id", &korvelith_testing::sync::FolderRec::id),           required("workspace_id", &korvelith_testing::sync::FolderRec::workspace_id),
      required("name", &korvelith_testing::sync::FolderRec::name),       field("sort_order", &korvelith_testing::sync::FolderRec::sort_order),
      required("created_at", &korvelith_testing::sync::FolderRec::created_at), field("clock", &korvelith_testing::sync::FolderRec::clock)};
};
template <>
struct korvelith_core::decode::Record<korvelith_testing::sync::ConversationClock> {
  static constexpr std::string_view expecting = "struct ConversationClock";
  static constexpr auto fields =
      std::tuple{field("title", &korvelith_testing::sync::ConversationClock::title), field("folder_id", &korvelith_testing::sync::ConversationClock::folder_id)};
};
template <>
struct korvelith_core::decode::Record<korvelith_testing::sync::ConversationRec> {
  static constexpr std::string_view expecting = "struct ConversationRec";
  static constexpr auto fields = std::tuple{
      required("id", &korvelith_testing::sync::ConversationRec::id),
      field("workspace_id", &korvelith_testing::sync::ConversationRec::workspace_id),
      field("folder_id", &korvelith_testing::sync::ConversationRec::folder_id),
      field("title", &korvelith_testing::sync::ConversationRec::title),
      field("provider_id", &korvelith_testing::sync::ConversationRec::provider_id),
      field("model", &korvelith_testing::sync::ConversationRec::model),
      field("model_ref", &korvelith_testing::sync::ConversationRec::model_ref),
      field("origin_device", &korvelith_testing::sync::ConversationRec::origin_device),
      required("created_at", &korvelith_testing::sync::ConversationRec::created_at),
      required("updated_at", &korvelith_testing::sync::ConversationRec::updated_at),
      field("clock", &korvelith_testing::sync::ConversationRec::clock)};
};
template <>
struct korvelith_core::decode::Record<korvelith_testing::sync::Tombstone> {
  static constexpr std::string_view expecting = "struct Tombstone";
  static constexpr auto fields =
      std::tuple{required("kind", &korvelith_testing::sync::Tombstone::kind), required("id", &korvelith_testing::sync::Tombstone::id),
                 required("deleted_at", &korvelith_testing::sync::Tombstone::deleted_at), field("conversation_id", &korvelith_testing::sync::Tombstone::conversation_id)};
};
template <>
struct korvelith_core::decode::Record<korvelith_testing::sync::PushBatch> {
  static constexpr std::string_view expecting = "struct PushBatch";
  // Only device_id is marked required. The other members start as empty optionals or empty
  // vectors, so a batch with nothing but a device is still a complete value.
  static constexpr auto fields = std::tuple{
      required("device_id", &korvelith_testing::sync::PushBatch::device_id), field("device_name", &korvelith_testing::sync::PushBatch::device_name),
      field("batch_id", &korvelith_testing::sync::PushBatch::batch_id),       field("cursor", &korvelith_testing::sync::PushBatch::cursor),
      field("workspaces", &korvelith_testing::sync::PushBatch::workspaces),   field("folders", &korvelith_testing::sync::PushBatch::folders),
      field("conversations", &korvelith_testing::sync::PushBatch::conversations), field("messages", &korvelith_testing::sync::PushBatch::messages),
      field("tombstones", &korvelith_testing::sync::PushBatch::tombstones)};
};
template <>
struct korvelith_core::decode::Record<korvelith_testing::sync::MissingReq> {
  static constexpr std::string_view expecting = "struct MissingReq";
  // The single entry is required, unlike the lists in PushBatch, which are plain fields.
  static constexpr auto fields = std::tuple{required("sha256", &korvelith_testing::sync::MissingReq::sha256)};
};
