#pragma once

// What a daemon route handler sees and answers: the request with its path parameters
// and the instance's state, and a response whose body is whole or a stream of chunks.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <korvelith_core/cancel.hpp>
#include <korvelith_core/channel.hpp>
#include <korvelith_core/decode/extract.hpp>
#include <korvelith_core/json.hpp>
#include <korvelith_core/runtime.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvelithd::state {
class AppState;
}

namespace korvelithd::http {

namespace beast_http = boost::beast::http;
using Message = beast_http::request<beast_http::string_body>;
using Status = beast_http::status;

// A streamed body: the handler's producer sends chunks and closes the channel when done.
// The server closes it when the client goes away, so a producer's send then answers
// false and the producer should drop what it holds at once.
using BodyChannel = korvelith_core::Channel<std::string>;
inline constexpr std::size_t kStreamCapacity = 16;

struct Response {
  beast_http::response<beast_http::string_body> message;  // status, headers, whole body
  std::optional<BodyChannel> stream;  // when set, the body is sent chunk by chunk instead
};

// Why a streamed body could not be read: 413 past the route's limit (declared or
// counted), 400 for a body the protocol could not frame, 500 for a connection that failed.
struct BodyError {
  Status status;
  std::string description;
};

// The body of a request to a route that takes it in pieces: the handler runs once the
// head is read and pulls the body as it needs it, so an answer that does not need the
// body (a refusal) is given without reading it.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The next piece of the body, none at its end.
  virtual korvelith_core::rt::Task<std::expected<std::optional<std::string>, BodyError>> next() = 0;
};

inline constexpr std::string_view kBodyTooLarge = "Request payload is too large";

struct Request {
  Message message;     // the head and the whole body (within the route's limit); the head only
                       // for a route that streams its body
  std::shared_ptr<BodyReader> body;  // a streaming route's body; none otherwise
  std::string path;    // the target's path, as sent
  std::string query;   // after '?', as sent; empty without one
  std::vector<std::pair<std::string, std::string>> params;  // path parameters, percent-decoded
  std::shared_ptr<state::AppState> state;
  std::string peer;  // the client's address, as the listener counts connections by it
  // Cancelled when the daemon stops or the client goes away (an HTTP/2 stream reset, or on
  // HTTP/1.1 the connection closing once a streaming route's body is in), so that a
  // handler's waits end with it.
  korvelith_core::CancelToken cancel;

  std::string_view param(std::string_view name) const;
  std::optional<std::string_view> header(std::string_view name) const;

  // The body read as a JSON record, or the plain-text answer of the extractor.
  template <class T>
  std::expected<T, Response> json(std::size_t limit = korvelith_core::decode::default_body_limit) const;
  // The query read as a record, or the plain-text answer of the extractor.
  template <class T>
  std::expected<T, Response> query_as() const;
};

using Handler = std::function<korvelith_core::rt::Task<Response>(Request&)>;

Response text(Status status, std::string body, std::string_view content_type = "text/plain; charset=utf-8");
Response json(Status status, const korvelith_core::json::OrderedJson& body);
Response json(Status status, const korvelith_core::json::Json& body);
// An extractor's refusal as the framework answers it: plain text.
Response rejection(const korvelith_core::decode::Rejection& r);

// A streamed response: the head now, the body from `channel`.
Response streamed(Status status, std::string_view content_type, BodyChannel channel);

template <class T>
std::expected<T, Response> Request::json(std::size_t limit) const {
  auto ct = header("content-type");
  auto value = korvelith_core::decode::json_body<T>(ct, message.body(), limit);
  if (!value) return std::unexpected(rejection(value.error()));
  return std::move(*value);
}

template <class T>
std::expected<T, Response> Request::query_as() const {
  auto value = korvelith_core::decode::query<T>(query);
  if (!value) return std::unexpected(rejection(value.error()));
  return std::move(*value);
}

}  // namespace korvelithd::http
