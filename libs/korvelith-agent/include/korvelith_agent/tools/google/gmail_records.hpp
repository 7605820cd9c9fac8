/*
 * Pairs plain structs for Gmail labels, message lists, messages and threads with decode tables
 * that say which JSON key fills which member. Each struct has its own Record specialisation, and
 * nested records are reached through member types: a thread holds RawFullMessage items, whose
 * payload is a MessagePart tree with headers and bodies. A struct member and its table entry have
 * to change together, because a member left out of its table is never filled.
 */
#pragma once

// The records Gmail API v1 JSON replies are read into, with the keys of Google's camelCase
// names. Keys not declared are skipped; a key given twice is refused. An optional value
// may be absent or null; a list declared without std::optional is empty when its key is
// absent and a decode failure when it is null.

#include <korvelith_core/decode.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvelith_agent::tools::google::gmail {

// The visibility settings stay text rather than an enum, so a value unknown to this code still
// decodes.
struct RawLabel {
  std::string id;
  std::string name;
  std::string type;
  std::optional<std::string> message_list_visibility;
  std::optional<std::string> label_list_visibility;
};

// `{}` leaves `labels` without a value while `{"labels": []}` gives an empty vector, so test the
// optional before iterating.
struct RawLabelsResponse {
  std::optional<std::vector<RawLabel>> labels;
};

// Gmail's list replies carry just these two ids per message; headers and text take a further
// request by id.
struct RawMsgRef {
  std::string id;
  std::string thread_id;
};

// Gmail omits `messages` when nothing matches, and omits the token on the last page, which is what
// ends a paging loop.
struct RawMessageList {
  std::optional<std::vector<RawMsgRef>> messages;
  std::optional<std::string> next_page_token;
};

// Kept in a vector, not a map, because mail may repeat a header such as Received and the order
// matters. Header names are case-insensitive in mail, so compare them that way.
struct Header {
  std::string name;
  std::string value;
};

// `data` can be missing, as on a container part or an attachment that Gmail serves separately.
struct MessageBody {
  std::optional<std::string> data;  // URL-safe base64 of the part's bytes
};

// One MIME part; multipart parts hold their children in `parts`.
struct MessagePart {
  std::optional<std::string> mime_type;
  std::optional<std::vector<Header>> headers;
  std::optional<MessageBody> body;
  // The vector is what lets the type contain itself: std::vector accepts an element type that is
  // still incomplete, whereas a direct optional<MessagePart> would not compile.
  std::optional<std::vector<MessagePart>> parts;
};

// `payload` depends on the format requested: Gmail's minimal format leaves it out.
struct RawFullMessage {
  std::string id;
  std::string thread_id;
  std::optional<std::vector<std::string>> label_ids;
  std::optional<std::string> snippet;
  std::optional<MessagePart> payload;
};

// The thread's own id is not kept; each message carries it in `thread_id`.
struct RawThread {
  std::optional<std::vector<RawFullMessage>> messages;
};

}  // namespace korvelith_agent::tools::google::gmail

// The specialisations sit outside the namespace above because C++ allows them only in a scope
// enclosing the template's own.
template <>
struct korvelith_core::decode::Record<korvelith_agent::tools::google::gmail::RawLabel> {
  using T = korvelith_agent::tools::google::gmail::RawLabel;
  static constexpr std::string_view expecting = "struct RawLabel";
  // Entries bind by member pointer, so reordering the struct is harmless, but swapping two
  // pointers of the same type compiles and silently crosses the values.
  static constexpr auto fields =
      std::tuple{required("id", &T::id), required("name", &T::name), required("type", &T::type),
                 field("messageListVisibility", &T::message_list_visibility),
                 field("labelListVisibility", &T::label_list_visibility)};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::tools::google::gmail::RawLabelsResponse> {
  using T = korvelith_agent::tools::google::gmail::RawLabelsResponse;
  static constexpr std::string_view expecting = "struct RawLabelsResponse";
  static constexpr auto fields = std::tuple{field("labels", &T::labels)};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::tools::google::gmail::RawMsgRef> {
  using T = korvelith_agent::tools::google::gmail::RawMsgRef;
  static constexpr std::string_view expecting = "struct RawMsgRef";
  static constexpr auto fields = std::tuple{required("id", &T::id), required("threadId", &T::thread_id)};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::tools::google::gmail::RawMessageList> {
  using T = korvelith_agent::tools::google::gmail::RawMessageList;
  static constexpr std::string_view expecting = "struct RawMessageList";
  static constexpr auto fields =
      std::tuple{field("messages", &T::messages), field("nextPageToken", &T::next_page_token)};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::tools::google::gmail::Header> {
  using T = korvelith_agent::tools::google::gmail::Header;
  static constexpr std::string_view expecting = "struct Header";
  static constexpr auto fields = std::tuple{required("name", &T::name), required("value", &T::value)};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::tools::google::gmail::MessageBody> {
  using T = korvelith_agent::tools::google::gmail::MessageBody;
  static constexpr std::string_view expecting = "struct MessageBody";
  static constexpr auto fields = std::tuple{field("data", &T::data)};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::tools::google::gmail::MessagePart> {
  using T = korvelith_agent::tools::google::gmail::MessagePart;
  static constexpr std::string_view expecting = "struct MessagePart";
  // The `parts` entry leads back to this same table, so nested multiparts decode level by level.
  static constexpr auto fields = std::tuple{field("mimeType", &T::mime_type), field("headers", &T::headers),
                                            field("body", &T::body), field("parts", &T::parts)};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::tools::google::gmail::RawFullMessage> {
  using T = korvelith_agent::tools::google::gmail::RawFullMessage;
  static constexpr std::string_view expecting = "struct RawFullMessage";
  static constexpr auto fields =
      std::tuple{required("id", &T::id), required("threadId", &T::thread_id), field("labelIds", &T::label_ids),
                 field("snippet", &T::snippet), field("payload", &T::payload)};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::tools::google::gmail::RawThread> {
  using T = korvelith_agent::tools::google::gmail::RawThread;
  static constexpr std::string_view expecting = "struct RawThread";
  static constexpr auto fields = std::tuple{field("messages", &T::messages)};
};
