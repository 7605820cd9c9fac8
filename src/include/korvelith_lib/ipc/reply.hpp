#pragma once

// How a command's outcome becomes its one reply: a success is the compact JSON text of
// the value (null for nothing), a failure is always one JSON string holding the error's
// display text, which the page shows as it is.

#include "korvelith_core/json.hpp"

#include <concepts>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace korvelith_lib::ipc {

using Json = korvelith_core::json::OrderedJson;

// A command's outcome: its JSON value or its error's display text.
using Reply = std::expected<Json, std::string>;

// The reply body sent to the page: the value's compact JSON text, or the error as a
// JSON string.
std::string reply_body(const Reply& reply);

// The framework's answer for a name that is not a command.
std::string not_found_text(std::string_view name);
// The answer of a listed command whose body is not built yet.
std::string not_built_text(std::string_view name);

// A 32-bit float written in its own shortest form (0.1f as 0.1, not 0.10000000149011612).
Json f32_value(float value);

// The display text of an error. An error type provides it through a member `message()`,
// a free `to_string(e)` found by argument-dependent lookup, or a fmt formatter; a text
// is its own display text.
template <typename E>
std::string error_text(const E& error) {
  if constexpr (std::is_convertible_v<const E&, std::string_view>) {
    return std::string(std::string_view(error));
  } else if constexpr (requires { { error.message() } -> std::convertible_to<std::string_view>; }) {
    return std::string(std::string_view(error.message()));
  } else if constexpr (requires { { to_string(error) } -> std::convertible_to<std::string>; }) {
    return to_string(error);
  } else {
    static_assert(fmt::is_formattable<E>::value, "an IPC error type needs a display text");
    return fmt::format("{}", error);
  }
}

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

// The JSON form of a reply value. Absent optionals are null, also inside lists and maps;
// a record supplies its form through to_json (keys in field order, since Json keeps
// insertion order).
template <typename V>
Json to_json_value(const V& value) {
  if constexpr (std::is_same_v<V, Json>) {
    return value;
  } else if constexpr (std::is_same_v<V, std::nullptr_t> || std::is_same_v<V, std::monostate>) {
    return nullptr;
  } else if constexpr (std::is_same_v<V, float>) {
    return f32_value(value);
  } else if constexpr (is_optional<V>::value) {
    return value ? to_json_value(*value) : Json(nullptr);
  } else if constexpr (requires { typename V::value_type; value.begin(); } &&
                       !std::is_convertible_v<const V&, std::string_view> &&
                       requires { typename V::mapped_type; }) {
    Json out = Json::object();
    for (const auto& [k, v] : value) out[std::string(k)] = to_json_value(v);
    return out;
  } else if constexpr (requires { typename V::value_type; value.begin(); } &&
                       !std::is_convertible_v<const V&, std::string_view>) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(to_json_value(v));
    return out;
  } else {
    return Json(value);
  }
}

template <typename R>
struct is_expected : std::false_type {};
template <typename T, typename E>
struct is_expected<std::expected<T, E>> : std::true_type {};

// Turns what a command body returned into its reply: std::expected<V, E> (V may be
// void), or a plain value for a command that cannot fail.
template <typename R>
Reply to_reply(R&& result) {
  using D = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<D, Reply>) {
    return std::forward<R>(result);
  } else if constexpr (is_expected<D>::value) {
    if (!result) return std::unexpected(error_text(result.error()));
    if constexpr (std::is_void_v<typename D::value_type>) {
      return Json(nullptr);
    } else {
      return to_json_value(*result);
    }
  } else {
    return to_json_value(result);
  }
}

}  // namespace korvelith_lib::ipc
