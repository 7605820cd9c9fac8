#pragma once

// The daemon's request extractors: what a route reads from a request before any handler
// code runs, and the plain-text answer when it cannot. Each is a function of the request's
// parts, so the router calls them and writes a Rejection as a text/plain response.

#include "korvelith_core/decode.hpp"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvelith_core::decode {

struct Rejection {
  int status;
  std::string text;
};

// The default body limit of a route: 2 MiB.
inline constexpr std::size_t default_body_limit = 2 * 1024 * 1024;

// Whether a Content-Type names JSON: type application with subtype json or a +json
// suffix, in any case, with or without parameters.
bool names_json(std::optional<std::string_view> content_type);

// 415, 413 and the decoding answers of a JSON body.
Rejection not_json();
Rejection body_too_large();
// 400 for a body whose bytes could not be read, with the reason.
Rejection body_unreadable(std::string_view reason);
// 400 for a syntax fault, 422 for a data fault.
Rejection body_rejection(const Error& error);

template <class T>
std::expected<T, Rejection> json_body(std::optional<std::string_view> content_type, std::string_view body,
                                      std::size_t limit = default_body_limit) {
  if (!names_json(content_type)) return std::unexpected(not_json());
  if (body.size() > limit) return std::unexpected(body_too_large());
  auto value = from_bytes<T>(body);
  if (!value) return std::unexpected(body_rejection(value.error()));
  return std::move(*value);
}

// A path parameter after percent-decoding; 400 "Invalid URL: …" when the bytes are not
// UTF-8. `name` is the parameter's name in the route.
std::expected<std::string, Rejection> path_param(std::string_view name, std::string_view raw);

// ---- Query strings ---------------------------------------------------------------------

// The name-value pairs of a query in form encoding: '+' is a space, then percent-escapes
// are resolved; bytes that are not UTF-8 become U+FFFD; empty pieces are skipped.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

// Query values are texts; each field's kind reads its text as the field's type.
template <class V, class = void>
struct QueryKind;

template <>
struct QueryKind<std::string> {
  static std::optional<std::string> read(std::string text, std::string& out) {
    out = std::move(text);
    return std::nullopt;
  }
};

template <>
struct QueryKind<bool> {
  static std::optional<std::string> read(const std::string& text, bool& out) {
    if (text == "true") out = true;
    else if (text == "false") out = false;
    else return "provided string was not `true` or `false`";
    return std::nullopt;
  }
};

template <class T>
struct QueryKind<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static std::optional<std::string> read(std::string_view text, T& out) {
    if (text.empty()) return "cannot parse integer from empty string";
    bool negative = false;
    if (text[0] == '+' || (text[0] == '-' && std::is_signed_v<T>)) {
      if (text.size() == 1) return "invalid digit found in string";
      negative = text[0] == '-';
      text.remove_prefix(1);
    }
    T value = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return "invalid digit found in string";
      T digit = static_cast<T>(c - '0');
      bool overflow = __builtin_mul_overflow(value, T{10}, &value) ||
                      (negative ? __builtin_sub_overflow(value, digit, &value)
                                : __builtin_add_overflow(value, digit, &value));
      if (overflow)
        return negative ? "number too small to fit in target type" : "number too large to fit in target type";
    }
    out = value;
    return std::nullopt;
  }
};

template <class T>
struct QueryKind<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static std::optional<std::string> read(std::string_view text, T& out) {
    if (text.empty()) return "cannot parse float from empty string";
    std::string_view digits = text;
    if (digits[0] == '+') {
      digits.remove_prefix(1);
      if (digits.empty() || digits[0] == '-') return "invalid float literal";
    }
    T value{};
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (res.ec != std::errc{} || res.ptr != digits.data() + digits.size()) return "invalid float literal";
    out = value;
    return std::nullopt;
  }
};

template <class V>
struct QueryKind<std::optional<V>> {
  static std::optional<std::string> read(std::string text, std::optional<V>& out) {
    out.emplace();
    return QueryKind<V>::read(std::move(text), *out);
  }
};

template <class E>
struct QueryKind<E, std::enable_if_t<IsEnumeration<E>>> {
  static std::optional<std::string> read(const std::string& text, E& out) {
    const auto& tokens = Enumeration<E>::tokens;
    for (std::size_t i = 0; i < tokens.size(); ++i)
      if (tokens[i] == text) {
        out = static_cast<E>(i);
        return std::nullopt;
      }
    return unknown_variant_text(text, tokens);
  }
};

template <class T>
struct QueryKind<T, std::enable_if_t<IsText<T>>> {
  static std::optional<std::string> read(const std::string& text, T& out) {
    auto parsed = Text<T>::parse(text);
    if (!parsed) return std::move(parsed.error());
    out = std::move(*parsed);
    return std::nullopt;
  }
};

namespace detail {

template <class T, std::size_t... I>
std::optional<std::string> read_query_field_at(T& out, std::size_t index, std::string text,
                                               std::index_sequence<I...>) {
  std::optional<std::string> refusal;
  ((index == I ? (refusal = [&] {
                   const auto& f = std::get<I>(Record<T>::fields);
                   using M = std::remove_cvref_t<decltype(out.*(f.member))>;
                   return QueryKind<M>::read(std::move(text), out.*(f.member));
                 }(),
                  true)
               : false) ||
   ...);
  return refusal;
}

}  // namespace detail

// Reads a query record: keys it does not name are ignored (unless it denies unknown
// keys), a key of the record given twice is refused, required keys must be present.
// The error is the reason alone.
template <IsRecord T>
std::expected<T, std::string> from_query(std::string_view query) {
  constexpr std::size_t n = detail::field_count<T>;
  T out{};
  std::uint64_t seen = 0;
  for (auto& [key, text] : form_pairs(query)) {
    int index = detail::field_index<T>(key);
    if (index < 0) {
      if constexpr (detail::deny_unknown<T>()) return std::unexpected(unknown_field_text(key, detail::keys_of<T>));
      continue;
    }
    std::uint64_t bit = std::uint64_t{1} << index;
    if (seen & bit) return std::unexpected(duplicate_field_text(key));
    seen |= bit;
    if (auto refusal = detail::read_query_field_at(out, static_cast<std::size_t>(index), std::move(text),
                                                   std::make_index_sequence<n>{}))
      return std::unexpected(std::move(*refusal));
  }
  constexpr std::uint64_t must = detail::required_mask<T>(std::make_index_sequence<n>{});
  if (std::uint64_t missing = must & ~seen) {
    std::size_t i = 0;
    while (!(missing & (std::uint64_t{1} << i))) ++i;
    return std::unexpected(missing_field_text(detail::keys_of<T>[i]));
  }
  return out;
}

Rejection query_rejection(std::string_view reason);

// The query extractor: 400 "Failed to deserialize query string: …" when it does not read.
template <IsRecord T>
std::expected<T, Rejection> query(std::string_view query_text) {
  auto value = from_query<T>(query_text);
  if (!value) return std::unexpected(query_rejection(value.error()));
  return std::move(*value);
}

}  // namespace korvelith_core::decode
