#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace korvelith_core::json {

using Json = nlohmann::json;
// For outputs whose key order is fixed (insertion order is kept).
using OrderedJson = nlohmann::ordered_json;

struct ParseError {
  std::string message;
};

// nlohmann's copy, comparison and dump recurse once per level, so a value nested deeper
// than this is refused while it is read, before it can overflow the stack of whoever
// copies or prints it later.
inline constexpr std::size_t kMaxDepth = 256;

// Bounds on one text read from outside. Every parser below refuses nesting beyond
// `max_depth`; the other two are off unless asked for.
struct Limits {
  std::size_t max_depth = kMaxDepth;
  std::size_t max_members = SIZE_MAX;  // members of one object
  std::size_t max_bytes = SIZE_MAX;    // the whole text
};

// One IPC argument text, page message or bridge request. The largest argument the app
// takes is a picture of up to 20 MiB in base64 (about 28 MB).
inline constexpr std::size_t kMaxArgumentBytes = 32u << 20;
inline constexpr std::size_t kMaxArgumentMembers = 100'000;
inline constexpr Limits kArgumentLimits{kMaxDepth, kMaxArgumentMembers, kMaxArgumentBytes};

// Parses JSON text. Unlike nlohmann's default, an object with the same key twice is
// refused rather than silently keeping the last value. Only white space may follow the
// value (a NUL byte included: nlohmann would take it for the end of the text).
std::expected<Json, ParseError> parse_strict(std::string_view text, const Limits& limits = {});
std::expected<OrderedJson, ParseError> parse_strict_ordered(std::string_view text, const Limits& limits = {});

// An IPC argument text, a page message or a bridge request: parse_strict_ordered within
// kArgumentLimits.
std::expected<OrderedJson, ParseError> parse_arguments(std::string_view text);

// Parses JSON text, keeping the last of duplicate keys (for peers that are lax).
std::expected<Json, ParseError> parse(std::string_view text, const Limits& limits = {});

// Compact serialisation; invalid UTF-8 is replaced rather than thrown on.
std::string dump(const Json& value);
std::string dump(const OrderedJson& value);
// Indented by two spaces, as the app's JSON files are written.
std::string dump_pretty(const Json& value);
std::string dump_pretty(const OrderedJson& value);

// A 32-bit float as the number JSON should show: the double nearest its own shortest
// decimal form (0.1f gives 0.1, not 0.10000000149011612). Not-finite values pass as
// they are; JSON has no form for them.
double f32_number(float value);

}  // namespace korvelith_core::json
