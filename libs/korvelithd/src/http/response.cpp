/*
 * Builds the daemon's HTTP responses and looks up values in parsed requests. A response carries
 * either a finished body, set by text and the functions built on it, or a channel that supplies
 * the body later.
 */
#include <boost/beast/http/field.hpp>
#include <korvelith_core/utf8.hpp>

#include "korvelithd/http.hpp"

namespace korvelithd::http {

// An absent parameter and an empty one look the same to the caller. The first of several with one
// name wins, and the view points into the request.
std::string_view Request::param(std::string_view name) const {
  for (const auto& [key, value] : params)
    if (key == name) return value;
  return {};
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  auto it = message.find(boost::beast::string_view(name.data(), name.size()));
  if (it == message.end()) return std::nullopt;
  auto v = it->value();
  return std::string_view(v.data(), v.size());
}

Response text(Status status, std::string body, std::string_view content_type) {
  Response r;
  r.message.result(status);
  r.message.set(beast_http::field::content_type, content_type);
  r.message.body() = std::move(body);
  return r;
}

Response json(Status status, const korvelith_core::json::OrderedJson& body) {
  return text(status, korvelith_core::json::dump(body), "application/json");
}

Response json(Status status, const korvelith_core::json::Json& body) {
  return text(status, korvelith_core::json::dump(body), "application/json");
}

Response rejection(const korvelith_core::decode::Rejection& r) {
  return text(static_cast<Status>(r.status), r.text);
}

Response streamed(Status status, std::string_view content_type, BodyChannel channel) {
  Response r;
  r.message.result(status);
  r.message.set(beast_http::field::content_type, content_type);
  // The message body stays empty; whoever holds the other copy of the channel produces the bytes.
  r.stream = std::move(channel);
  return r;
}

}  // namespace korvelithd::http
