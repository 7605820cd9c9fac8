#pragma once

// Gmail: the REST client (labels, history, message lists, messages, threads, the profile
// and sending), the message and label records the mailbox mirror keeps, the shaping of a
// messages.get reply into a message, the text clean-up every reader of mail shares, and
// the composition of an outgoing message.
//
// The client keeps no state: each operation makes one request through the shared HTTP
// client, with no retry and no pacing (callers pace, rest and retry), and gives its value
// or an error text that begins with the operation's context ("labels", "message {id}").
// Callers read those texts: "HTTP 404" means gone, `is_rate_limited` means rest, and the
// exact kHistoryTooOld means a full download. Everything else here is pure: no file, no
// network, no state but the compiled patterns, built once per process on first use.

#include "korvelith_agent/tools/google/gmail_records.hpp"

#include "korvelith_agent/clock.hpp"
#include "korvelith_agent/http.hpp"

#include <korvelith_core/json.hpp>
#include <korvelith_core/regex.hpp>
#include <korvelith_core/runtime.hpp>
#include <korvelith_core/secret.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvelith_agent::tools::google::gmail {

// One message in local form. `body` is a text/plain part as sent or the text made from
// the HTML part, never cleaned: readers clean it for their own use.
struct FullMessage {
  std::string id;
  std::string thread_id;
  std::string from;     // header values as written, empty when absent
  std::string to;
  std::string subject;
  std::string date;     // not parsed
  std::string snippet;  // Gmail's, character references included
  std::string body;
  std::vector<std::string> label_ids;  // Gmail's order

  friend bool operator==(const FullMessage&, const FullMessage&) = default;
};

struct Label {
  std::string id;
  std::string name;
  std::string type;  // only "user" has a meaning here
  std::optional<std::string> message_list_visibility;
  std::optional<std::string> label_list_visibility;

  friend bool operator==(const Label&, const Label&) = default;
};

// The nine keys in declaration order (the mirror writes it compact).
korvelith_core::json::OrderedJson to_json(const FullMessage& message);
// A visibility that is none is written as null.
korvelith_core::json::OrderedJson to_json(const Label& label);
Label to_label(RawLabel raw);

// Elements without text and the tags themselves are found by plain forward scans, which
// take one pass over a body whatever it holds.
struct HtmlPatterns {
  korvelith_core::regex::Regex breaks;  // br and the closing tags that end a line
  korvelith_core::regex::Regex entity;
};
struct QuotePatterns {
  korvelith_core::regex::Regex marker;  // where a quoted reply or forward begins
};
const HtmlPatterns& html_patterns();
const QuotePatterns& quote_patterns();

FullMessage shape(RawFullMessage raw);
// The part's body data as UTF-8 text; none when it is absent, not strict URL-safe base64
// (padded, else unpadded) or not UTF-8.
std::optional<std::string> decode_part_body(const MessagePart& part);
// The first text/plain part of the tree (depth first) with text besides white space.
std::optional<std::string> extract_plain(const MessagePart& root);
// The first text/html part of the tree whose text, once tags are gone, is not blank. A
// part whose matching ran out of its work limit gives no text.
std::optional<std::string> extract_html(const MessagePart& root);
std::string decode_entities(std::string_view text);
std::string collapse_whitespace(std::string_view text);
// Controls dropped, the quoted tail cut, white space collapsed, at most `budget`
// characters (Unicode scalar values) followed by a note when it was longer.
std::string clean_body(std::string_view text, std::size_t budget);
std::string label_display_name(const Label& label);
// None for an empty list.
std::optional<std::string> format_thread(std::span<const FullMessage> messages);
// Oldest first, undated first; stable.
void sort_by_date(std::vector<FullMessage>& messages);

// The plain-text message in Internet message format: From, To, Cc (when it holds more
// than white space), Subject, the MIME lines, then the body with CR LF line ends.
std::string build_rfc822(std::string_view from, std::string_view to, std::optional<std::string_view> cc,
                         std::string_view subject, std::string_view body);

// ---- The REST client ---------------------------------------------------------------------

// The one error a history page below Google's retention gives.
inline constexpr std::string_view kHistoryTooOld = "history too old; full backfill required";

template <class T>
using Result = korvelith_core::rt::Task<std::expected<T, std::string>>;

// One page of mailbox history.
struct HistoryPage {
  std::vector<std::string> added;      // messagesAdded ids in reply order, repeats kept
  std::vector<std::string> deleted;    // messagesDeleted ids likewise
  std::vector<std::string> relabeled;  // labelsAdded then labelsRemoved ids of each record, each id once
  std::string history_id;              // the reply's, else the start id asked
  std::optional<std::string> last_id;  // of the last record that has one
  std::optional<std::string> next_page_token;
};

// (message id, thread id) pairs in reply order.
using MessageRefs = std::vector<std::pair<std::string, std::string>>;
struct MessagePage {
  MessageRefs refs;
  std::optional<std::string> next_page_token;
};

struct Profile {
  std::string history_id;
  std::optional<std::uint64_t> messages_total;
};

// `gmail` is the API base for the signed-in user ("…/gmail/v1/users/me"); ids in paths
// are percent-encoded byte by byte, so any id stays one path segment.
Result<std::vector<Label>> list_labels(const http::Client& client, std::string gmail, korvelith_core::SecretString token);
Result<std::vector<std::string>> get_labels(const http::Client& client, std::string gmail,
                                            korvelith_core::SecretString token, std::string id);
Result<HistoryPage> list_history(const http::Client& client, std::string gmail, korvelith_core::SecretString token,
                                 std::string start_history_id, std::optional<std::string> page_token);
// `query` is sent as given unless it is blank; an empty page token is not sent.
Result<MessagePage> list_message_page(const http::Client& client, std::string gmail, korvelith_core::SecretString token,
                                      std::optional<std::string> query, std::uint32_t max_results,
                                      std::optional<std::string> page_token);
Result<MessageRefs> list_message_ids(const http::Client& client, std::string gmail, korvelith_core::SecretString token,
                                     std::optional<std::string> query, std::uint32_t max_results);
Result<FullMessage> get_message(const http::Client& client, std::string gmail, korvelith_core::SecretString token,
                                std::string id);
// From, To, Subject and Date only; the body stays empty.
Result<FullMessage> get_message_metadata(const http::Client& client, std::string gmail,
                                         korvelith_core::SecretString token, std::string id);
Result<std::vector<FullMessage>> get_thread(const http::Client& client, std::string gmail,
                                            korvelith_core::SecretString token, std::string id);
Result<Profile> get_profile(const http::Client& client, std::string gmail, korvelith_core::SecretString token);
// Sends an RFC 822 text (build_rfc822's); gives the sent message's id.
Result<std::string> send_raw(const http::Client& client, std::string gmail, korvelith_core::SecretString token,
                             std::string rfc822);

// A reply with a 2xx status unchanged; for any other the error text
// "{context}: HTTP {code} {reason} {body}" with at most 300 characters of the body, and
// " Retry after {instant}" when the reply names a retry time the body does not already.
std::expected<korvelith_core::http::Response, std::string> status_err(std::string_view context,
                                                                      korvelith_core::http::Response reply);
// "Retry after {RFC 3339 UTC}" from the first Retry-After header (seconds from `now`, or
// an HTTP date); none when it is absent or unreadable.
std::optional<std::string> retry_after_header(const korvelith_core::http::Headers& headers,
                                              clock::Instant now = clock::LocalTime::now().instant);
// Whether an error text says Google rate-limited the account.
bool is_rate_limited(std::string_view text);
// The instant of the first "Retry after " phrase in an error text.
std::optional<clock::Instant> retry_after(std::string_view text);

}  // namespace korvelith_agent::tools::google::gmail

template <>
struct korvelith_core::decode::Record<korvelith_agent::tools::google::gmail::FullMessage> {
  using T = korvelith_agent::tools::google::gmail::FullMessage;
  static constexpr std::string_view expecting = "struct FullMessage";
  static constexpr auto fields =
      std::tuple{required("id", &T::id),         required("thread_id", &T::thread_id),
                 required("from", &T::from),     required("to", &T::to),
                 required("subject", &T::subject), required("date", &T::date),
                 required("snippet", &T::snippet), required("body", &T::body),
                 required("label_ids", &T::label_ids)};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::tools::google::gmail::Label> {
  using T = korvelith_agent::tools::google::gmail::Label;
  static constexpr std::string_view expecting = "struct Label";
  static constexpr auto fields =
      std::tuple{required("id", &T::id), required("name", &T::name), required("type", &T::type),
                 field("message_list_visibility", &T::message_list_visibility),
                 field("label_list_visibility", &T::label_list_visibility)};
};
