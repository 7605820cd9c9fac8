/*
 * Describes the Gmail REST replies as plain structs and maps their JSON keys onto C++ members.
 * Each struct in `wire` has a `Record` specialization, whose `fields` tuple pairs a key with a
 * member pointer, so a renamed or added member needs its tuple entry changed too. History nests:
 * `HistoryRaw` holds records, each record holds four lists of wrappers, and each wrapper holds one
 * message reference. The specializations must be seen before any code that decodes these types, or
 * the program is ill-formed.
 */
#pragma once

// The replies that only one request operation reads, private to the REST client.

#include "korvelith_agent/tools/google/gmail_records.hpp"

namespace korvelith_agent::tools::google::gmail {

// The replies read by one operation each.
namespace wire {

struct HistoryRef {
  std::string id;
};
// An entry of a history record's lists; its label ids are not read.
struct HistoryWrapped {
  HistoryRef message;
};
struct HistoryRecord {
  // Optional, so a record that carries no id of its own stays distinct from one with an empty id.
  std::optional<std::string> id;
  std::vector<HistoryWrapped> messages_added;
  std::vector<HistoryWrapped> messages_deleted;
  // The label lists share the wrapper of the message lists, so a reader learns which message
  // changed labels but not which label it was.
  std::vector<HistoryWrapped> labels_added;
  std::vector<HistoryWrapped> labels_removed;
};
struct HistoryRaw {
  std::vector<HistoryRecord> history;
  // Kept as text. Ordering two such ids by string comparison would go wrong, since "9" sorts after
  // "10".
  std::optional<std::string> history_id;
  // Gmail sends a token while more pages remain, so an absent one marks the last page.
  std::optional<std::string> next_page_token;
};
// A message read in format "minimal".
struct LabelsRaw {
  std::vector<std::string> label_ids;
};
struct ProfileRaw {
  std::string history_id;
  // Optional, so an absent total is not mistaken for a mailbox of zero messages.
  std::optional<std::uint64_t> messages_total;
};
struct Sent {
  std::string id;
};

}  // namespace wire

}  // namespace korvelith_agent::tools::google::gmail

template <>
struct korvelith_core::decode::Record<korvelith_agent::tools::google::gmail::wire::HistoryRef> {
  using T = korvelith_agent::tools::google::gmail::wire::HistoryRef;
  static constexpr std::string_view expecting = "struct Ref";
  static constexpr auto fields = std::tuple{required("id", &T::id)};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::tools::google::gmail::wire::HistoryWrapped> {
  using T = korvelith_agent::tools::google::gmail::wire::HistoryWrapped;
  static constexpr std::string_view expecting = "struct Wrapped";
  static constexpr auto fields = std::tuple{required("message", &T::message)};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::tools::google::gmail::wire::HistoryRecord> {
  using T = korvelith_agent::tools::google::gmail::wire::HistoryRecord;
  static constexpr std::string_view expecting = "struct Record";
  static constexpr auto fields =
      std::tuple{field("id", &T::id), field("messagesAdded", &T::messages_added),
                 field("messagesDeleted", &T::messages_deleted), field("labelsAdded", &T::labels_added),
                 field("labelsRemoved", &T::labels_removed)};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::tools::google::gmail::wire::HistoryRaw> {
  using T = korvelith_agent::tools::google::gmail::wire::HistoryRaw;
  // The records of `LabelsRaw` and `ProfileRaw` carry this same text, so it alone does not tell
  // the three apart.
  static constexpr std::string_view expecting = "struct Raw";
  static constexpr auto fields = std::tuple{field("history", &T::history), field("historyId", &T::history_id),
                                            field("nextPageToken", &T::next_page_token)};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::tools::google::gmail::wire::LabelsRaw> {
  using T = korvelith_agent::tools::google::gmail::wire::LabelsRaw;
  static constexpr std::string_view expecting = "struct Raw";
  // Not marked required, because Google's JSON may leave an empty list out altogether.
  static constexpr auto fields = std::tuple{field("labelIds", &T::label_ids)};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::tools::google::gmail::wire::ProfileRaw> {
  using T = korvelith_agent::tools::google::gmail::wire::ProfileRaw;
  static constexpr std::string_view expecting = "struct Raw";
  static constexpr auto fields =
      std::tuple{required("historyId", &T::history_id), field("messagesTotal", &T::messages_total)};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::tools::google::gmail::wire::Sent> {
  using T = korvelith_agent::tools::google::gmail::wire::Sent;
  static constexpr std::string_view expecting = "struct Sent";
  static constexpr auto fields = std::tuple{required("id", &T::id)};
};
