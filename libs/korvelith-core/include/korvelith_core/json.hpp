#pragma once

#include <nlohmann/json.hpp>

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

// Parses JSON text. Unlike nlohmann's default, an object with the same key twice is
// refused rather than silently keeping the last value.
std::expected<Json, ParseError> parse_strict(std::string_view text);
std::expected<OrderedJson, ParseError> parse_strict_ordered(std::string_view text);

// Parses JSON text, keeping the last of duplicate keys (for peers that are lax).
std::expected<Json, ParseError> parse(std::string_view text);

// Compact serialisation; invalid UTF-8 is replaced rather than thrown on.
std::string dump(const Json& value);
std::string dump(const OrderedJson& value);
// Indented by two spaces, as the app's JSON files are written.
std::string dump_pretty(const Json& value);
std::string dump_pretty(const OrderedJson& value);

}  // namespace korvelith_core::json
