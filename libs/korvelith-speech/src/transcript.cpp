/*
 * Converts transcript segments and their tokens to and from JSON, and joins segments into plain
 * text. Reading goes from text to a document, then to a list, then to the fields of each object.
 * The first failure ends it and comes back as a string, with the index of the list item put in
 * front, so a caller gets either the whole list or one message.
 */
#include "korvelith_speech/transcript.hpp"

#include <limits>

#include "text.hpp"

namespace korvelith_speech::transcript {

namespace {

std::string missing(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::expected<std::int64_t, std::string> read_time(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::unexpected(missing(key));
  const Json& v = *it;
  // Unsigned values come first and are range checked: 9223372036854775808 is one past the i64
  // maximum and is refused, where the plain cast would make it negative.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected("invalid value for `" + std::string(key) + "`: " + v.dump() +
                             ", expected i64");
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  // A fraction such as 1.5 or a number in quotes ends here; nothing is rounded or converted.
  return std::unexpected("invalid type for `" + std::string(key) + "`: " + v.dump() + ", expected i64");
}

std::expected<std::string, std::string> read_text(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::unexpected(missing(key));
  if (!it->is_string()) return std::unexpected("invalid type for `" + std::string(key) + "`: expected a string");
  return it->get<std::string>();
}

// Reads the items in order through T::from_json and stops at the first bad one. Its zero-based
// index leads the message: a third segment that lacks only its text gives "segment 2: missing
// field `text`".
template <typename T>
std::expected<std::vector<T>, std::string> list_of(const Json& value, std::string_view what) {
  if (!value.is_array()) return std::unexpected("invalid type: expected a sequence of " + std::string(what));
  std::vector<T> out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto item = T::from_json(value[i]);
    if (!item) return std::unexpected(std::string(what) + " " + std::to_string(i) + ": " + item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace

OrderedJson TranscriptToken::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["text"] = text;
  j["start_ms"] = start_ms;
  j["end_ms"] = end_ms;
  return j;
}

// The fields are checked in a fixed order, so an object that lacks several is reported by the
// first. Keys not asked for are ignored.
std::expected<TranscriptToken, std::string> TranscriptToken::from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected("invalid type: expected struct TranscriptToken");
  auto text = read_text(value, "text");
  if (!text) return std::unexpected(text.error());
  auto start = read_time(value, "start_ms");
  if (!start) return std::unexpected(start.error());
  auto end = read_time(value, "end_ms");
  if (!end) return std::unexpected(end.error());
  return TranscriptToken{std::move(*text), *start, *end};
}

OrderedJson TranscriptSegment::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["start_ms"] = start_ms;
  j["end_ms"] = end_ms;
  j["text"] = text;
  // The key is left out when there is no token list, while an empty list is written as [].
  // from_json keeps the same difference, so both states survive a round trip.
  if (tokens) {
    OrderedJson list = OrderedJson::array();
    for (const auto& t : *tokens) list.push_back(t.to_json());
    j["tokens"] = std::move(list);
  }
  return j;
}

std::expected<TranscriptSegment, std::string> TranscriptSegment::from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected("invalid type: expected struct TranscriptSegment");
  auto start = read_time(value, "start_ms");
  if (!start) return std::unexpected(start.error());
  auto end = read_time(value, "end_ms");
  if (!end) return std::unexpected(end.error());
  auto text = read_text(value, "text");
  if (!text) return std::unexpected(text.error());
  TranscriptSegment seg{*start, *end, std::move(*text), std::nullopt};
  // A missing key and an explicit null both leave tokens unset.
  if (auto it = value.find("tokens"); it != value.end() && !it->is_null()) {
    auto tokens = tokens_from_json(*it);
    // Prefixes gather on the way out, as in "segment 1: tokens: token 0: invalid type: expected
    // struct TranscriptToken".
    if (!tokens) return std::unexpected("tokens: " + tokens.error());
    seg.tokens = std::move(*tokens);
  }
  return seg;
}

std::expected<std::vector<TranscriptSegment>, std::string> segments_from_json(const Json& value) {
  return list_of<TranscriptSegment>(value, "segment");
}

std::expected<std::vector<TranscriptToken>, std::string> tokens_from_json(const Json& value) {
  return list_of<TranscriptToken>(value, "token");
}

std::expected<std::vector<TranscriptSegment>, std::string> parse_segments(std::string_view text) {
  auto doc = korvelith_core::json::parse_strict(text);
  if (!doc) return std::unexpected(doc.error().message);
  return segments_from_json(*doc);
}

OrderedJson to_json(std::span<const TranscriptSegment> segments) {
  OrderedJson out = OrderedJson::array();
  for (const auto& s : segments) out.push_back(s.to_json());
  return out;
}

std::string joined_text(std::span<const TranscriptSegment> segments) {
  std::string all;
  // No separator is added, so the space between words must already be in the segments: " Hello"
  // and " world" give "Hello world". Only the ends of the whole are trimmed.
  for (const auto& s : segments) all += s.text;
  return std::string(detail::trim_white(all));
}

}  // namespace korvelith_speech::transcript
