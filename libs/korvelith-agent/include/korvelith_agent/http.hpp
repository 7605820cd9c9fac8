#pragma once

// The agent library's shared HTTP settings: one user agent and a time-out for every whole
// request, for the embeddings client, Google access, the mail and calendar mirrors and
// the remote transcription front end.

#include <korvelith_core/cancel.hpp>
#include <korvelith_core/http_client.hpp>
#include <korvelith_core/runtime.hpp>

#include <chrono>

namespace korvelith_agent::http {

class Client {
 public:
  const korvelith_core::http::Options& options() const { return options_; }

  korvelith_core::rt::Task<std::expected<korvelith_core::http::Response, korvelith_core::http::Error>> fetch(
      korvelith_core::http::Request request, korvelith_core::CancelToken cancel = {}) const {
    return korvelith_core::http::fetch(std::move(request), options_, std::move(cancel));
  }

  // As fetch(), with `timeout` in place of the shared 30 s for this request alone. It is
  // then the request's only limit: a server may think as long as that without sending.
  korvelith_core::rt::Task<std::expected<korvelith_core::http::Response, korvelith_core::http::Error>> fetch(
      korvelith_core::http::Request request, std::chrono::milliseconds timeout,
      korvelith_core::CancelToken cancel = {}) const {
    korvelith_core::http::Options options = options_;
    options.timeout = timeout;
    options.low_speed_time = std::chrono::seconds(0);
    return korvelith_core::http::fetch(std::move(request), std::move(options), std::move(cancel));
  }

 private:
  friend const Client& client();
  Client();
  korvelith_core::http::Options options_;
};

// The shared client, made once on first use.
const Client& client();

// The body as UTF-8 text, decoded in the character set its Content-Type names (UTF-8
// when none); invalid sequences become U+FFFD. An unknown character set is an error.
std::expected<std::string, std::string> body_text(const korvelith_core::http::Response& response);

}  // namespace korvelith_agent::http
