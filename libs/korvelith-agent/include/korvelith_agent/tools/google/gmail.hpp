#pragma once

// Gmail in local form: the message and label records the mailbox mirror keeps, the
// shaping of a messages.get reply into a message, the text clean-up every reader of mail
// shares, and the composition of an outgoing message. All pure: no file, no network, no
// state but the compiled patterns, built once per process on first use.

#include "korvelith_agent/tools/google/gmail_records.hpp"

#include <korvelith_core/json.hpp>
#include <korvelith_core/regex.hpp>

#include <cstddef>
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

struct HtmlPatterns {
  korvelith_core::regex::Regex blocks;  // style, script, head, title elements and comments
  korvelith_core::regex::Regex breaks;  // br and the closing tags that end a line
  korvelith_core::regex::Regex tags;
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
