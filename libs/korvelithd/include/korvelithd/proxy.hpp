#pragma once

// The pass-through to a model server on loopback: the request goes on with the daemon's
// own headers removed, and the answer comes back chunk by chunk as the server writes it,
// so event streams stay live.

#include <korvelith_core/http_client.hpp>
#include <korvelith_core/json.hpp>
#include <korvelith_core/runtime.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvelithd/http.hpp"
#include "korvelithd/state.hpp"

namespace korvelithd::proxy {

// The client that reaches the model servers: 2 s to connect, at most `read_timeout`
// between bytes, no proxy, no user agent or encoding of its own (the client's
// `accept-encoding` and the server's `content-encoding` pass unchanged), no length cap.
korvelith_core::http::Options build_client(std::chrono::seconds read_timeout);

// Whether a header (any case) may cross the daemon in either direction.
bool is_forwardable(std::string_view name);

// Sends the request to 127.0.0.1:`port` and answers once the head is in; the body then
// streams on its own, and `mark` is released when it ends, fails or the client leaves.
// With a body, the one content type sent is "application/json". With `model`, the
// answer's JSON (each event of a stream) names that model in place of the server's own.
// `gone` (the handler's request.cancel) drops the upstream request while its head is still
// awaited, so a client that left frees `mark` without waiting for llama-server's answer.
// With `whole`, the answer comes in one piece once it is computed, and its head is waited
// for as long as a streamed answer may take (state::whole_answer_options).
korvelith_core::rt::Task<http::Response> forward(std::shared_ptr<state::AppState> state, std::string method,
                                                 std::string path_and_query, korvelith_core::http::Headers headers,
                                                 std::optional<std::string> body, std::uint16_t port,
                                                 state::InFlight mark, korvelith_core::CancelToken gone,
                                                 std::optional<std::string> model = {}, bool whole = false);

// Whether a request with this body gets its answer whole: a JSON object that does not ask
// for "stream": true, as the model server reads it. No body, or one that is no JSON
// object, is not one.
bool answers_whole(const std::optional<std::string>& body);
bool answers_whole(const korvelith_core::json::Json& body);

// Puts the requested model's name in an answer as it passes: the top-level "model" of
// every complete "data:" line of an event stream as it arrives, or of a whole JSON body
// once it is in. Lines that are not JSON objects, and "model" keys inside nested objects,
// pass unchanged.
class Renamer {
 public:
  Renamer(std::string model, bool event_stream) : model_(std::move(model)), event_stream_(event_stream) {}

  // What is held back at most waiting for a line's or a body's end; past it, the rest
  // passes as it comes, unrenamed, rather than filling memory at the server's pace.
  static constexpr std::size_t kMaxHeld = 4u << 20;

  // What may go on now of what has come so far.
  std::string take(std::string piece);
  // The rest, once the body has ended.
  std::string finish();

 private:
  std::string event_line(std::string_view line) const;

  std::string model_;
  bool event_stream_;
  std::string held_;
  bool passthrough_ = false;
};

// The address of `path_and_query` on the model server at 127.0.0.1:`port`, built from its
// parts so that nothing in the target can name another host; bytes that may not stand in
// a path or query are percent-encoded. Refused unless the target starts with '/'.
std::expected<std::string, std::string> upstream_url(std::uint16_t port, std::string_view path_and_query);

// `text` with its top-level "model" naming `model`, when it is a JSON object whose
// "model" is a string; anything else (other JSON, a "model" of another kind, text that is
// not JSON) unchanged. Only that string's bytes change where the text is plain compact
// JSON; otherwise the text is written afresh.
std::string with_model(std::string_view text, const std::string& model);

// What one pass over a request body finds at its top level without building it, when the
// pass can vouch for the body (it is a JSON object the parser would read the same way) and
// the body names its model by a string.
struct BodyScan {
  std::string model;          // the "model" string, unescaped
  bool streams = false;       // "stream": true
  bool own_settings = false;  // it holds the daemon's own "korvelith" settings
  std::size_t model_begin = 0, model_end = 0;  // the "model" string's bytes, quotes included
};
std::optional<BodyScan> scan_request_body(std::string_view body);

// The request's headers in order, each value on its own.
korvelith_core::http::Headers request_headers(const http::Message& message);
// The target's path and query ("/" when it has no path).
std::string path_and_query(const http::Request& request);

}  // namespace korvelithd::proxy
