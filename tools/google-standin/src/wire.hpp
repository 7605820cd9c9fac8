#pragma once

// Small pieces both halves of the Google stand-in answer with: JSON text, Google's error
// bodies, query values and opaque page tokens.

#include "google_standin/google_standin.hpp"

#include <korvelith_core/base64.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace google_standin::wire {

using Query = std::vector<std::pair<std::string, std::string>>;

inline std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

inline std::string not_found() { return google_error(404, "Requested entity was not found.", "notFound", "NOT_FOUND"); }
inline std::string invalid(std::string_view message) {
  return google_error(400, message, "invalidArgument", "INVALID_ARGUMENT");
}

inline std::optional<std::string> query_value(const Query& q, std::string_view key) {
  for (const auto& [k, v] : q)
    if (k == key) return v;
  return std::nullopt;
}

// A count parameter: `fallback` when absent or 0, at most `most`; none when it is no number.
inline std::optional<std::size_t> count_param(const Query& q, std::string_view key, std::size_t fallback,
                                              std::size_t most) {
  auto v = query_value(q, key);
  if (!v) return fallback;
  if (v->empty() || v->size() > 9 || v->find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  std::size_t n = std::stoul(*v);
  if (n == 0) return fallback;
  return std::min(n, most);
}

// Opaque page tokens: a position, tied to what was asked so a token of another listing
// is refused.
inline std::string page_token(std::size_t offset, std::string_view salt) {
  return korvelith_core::base64::encode_url(fmt::format("{}:{}", offset, std::hash<std::string_view>{}(salt)));
}
inline std::optional<std::size_t> page_offset(const std::optional<std::string>& token, std::string_view salt) {
  if (!token || token->empty()) return 0;
  auto text = korvelith_core::base64::decode_url_unpadded(*token);
  if (!text) return std::nullopt;
  auto colon = text->find(':');
  if (colon == 0 || colon == std::string::npos ||
      text->substr(colon + 1) != std::to_string(std::hash<std::string_view>{}(salt)) ||
      text->find_first_not_of("0123456789") != colon || colon > 9)
    return std::nullopt;
  return std::stoul(text->substr(0, colon));
}

// The "id" of a stored item as text, whatever its JSON type.
inline std::string id_of(const Json& item) {
  if (!item.is_object() || !item.contains("id")) return {};
  const Json& id = item["id"];
  return id.is_string() ? id.get<std::string>() : dump(id);
}

}  // namespace google_standin::wire
