/*
 * Builds and sends the HTTP requests of the Google clients and words their failures. A caller
 * escapes ids into the path, adds the query with `with_query`, awaits `send`, and turns an
 * unwanted status into text with `status_text`.
 */
#include "tools/google/request.hpp"

#include "korvelith_agent/util.hpp"

#include <korvelith_core/url.hpp>

namespace korvelith_agent::tools::google::request {

namespace khttp = korvelith_core::http;
namespace rt = korvelith_core::rt;

namespace {
constexpr std::size_t kErrorBodyChars = 300;
}

std::string escape_segment(std::string_view id) {
  std::string out;
  // Read as unsigned so that bytes of 0x80 and up format as two hex digits: "a/é" becomes
  // "a%2F%C3%A9".
  for (unsigned char c : id) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string with_query(std::string url, const Query& query) {
  // An empty query adds no "?". The url must not hold a query already, since a second "?" would be
  // appended.
  if (!query.empty()) url += "?" + korvelith_core::url::form_urlencoded(query);
  return url;
}

// The status is not looked at here. `client` and `token` are references, so both must outlive the
// task.
rt::Task<std::expected<khttp::Response, std::string>> send(const http::Client& client, std::string method,
                                                           std::string url, const korvelith_core::SecretString& token,
                                                           std::string body, std::string context) {
  khttp::Headers headers;
  headers.emplace_back("Authorization", khttp::bearer_value(token.view()));
  // Tested before the body is moved into the request below.
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  khttp::Request request(std::move(method), std::move(url), std::move(headers), std::move(body));
  auto reply = co_await client.fetch(std::move(request));
  if (!reply) co_return std::unexpected(fmt::format("{}: {}", context, reply.error().message));
  co_return std::move(*reply);
}

std::string status_text(std::string_view context, const khttp::Response& reply) {
  std::string body = http::body_text(reply).value_or("");
  // Cuts by the byte length of the character prefix, so no UTF-8 sequence is split.
  body.resize(util::utf8_take(body, kErrorBodyChars).size());
  const auto reason = khttp::reason_phrase(reply.status);
  return fmt::format("{}: HTTP {} {} {}", context, reply.status, reason.value_or("<unknown status code>"), body);
}

}  // namespace korvelith_agent::tools::google::request
