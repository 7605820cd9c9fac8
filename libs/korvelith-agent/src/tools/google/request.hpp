#pragma once

// The request frame every Google REST client here shares: path segments escaped byte by
// byte, form-encoded queries, the bearer header, one attempt, and the texts of a failure
// ("{context}: {error}", "{context}: HTTP {code} {reason} {body}").

#include "korvelith_agent/http.hpp"

#include <korvelith_core/decode.hpp>
#include <korvelith_core/http_client.hpp>
#include <korvelith_core/runtime.hpp>
#include <korvelith_core/secret.hpp>

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvelith_agent::tools::google::request {

using Query = std::vector<std::pair<std::string, std::string>>;

// Every byte but ASCII letters, digits and "-._~" as %XX, so any id stays one segment.
std::string escape_segment(std::string_view id);
std::string with_query(std::string url, const Query& query);

// One request, sent once; its reply, or the context and the client's own text. A body is
// sent as JSON.
korvelith_core::rt::Task<std::expected<korvelith_core::http::Response, std::string>> send(
    const http::Client& client, std::string method, std::string url, const korvelith_core::SecretString& token,
    std::string body, std::string context);

// "{context}: HTTP {code} {reason} {body}" with at most the first 300 characters of the
// body (an unreadable body counts as empty).
std::string status_text(std::string_view context, const korvelith_core::http::Response& reply);

// The body of a successful reply read as T, or "{context}: error decoding response body
// for url ({url}): {error}".
template <class T>
std::expected<T, std::string> decode_body(std::string_view context, std::string_view url,
                                          const korvelith_core::http::Response& reply) {
  auto record = korvelith_core::decode::from_bytes<T>(reply.body);
  if (!record)
    return std::unexpected(
        fmt::format("{}: error decoding response body for url ({}): {}", context, url, record.error().text()));
  return std::move(*record);
}

}  // namespace korvelith_agent::tools::google::request
