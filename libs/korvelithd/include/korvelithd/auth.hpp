#pragma once

// The bearer-key check in front of every route but `/healthz`, and the loopback rules
// of a daemon that serves without a key.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "korvelithd/http.hpp"

namespace korvelithd::state {
class AppState;
}

namespace korvelithd::auth {

// The custom scheme the desktop shell serves the app's own pages under.
inline constexpr std::string_view kPageScheme = "korvelith";

struct Refusal {
  http::Status status;
  std::string message;
};

// Nothing when the request may pass: no key configured, or the first Authorization
// header is exactly "Bearer " and the key (compared in constant time).
std::optional<Refusal> check(const http::Message& request, const std::optional<std::string_view>& key);

// Without a key: the Host must name this machine and an Origin must be a loopback page
// or the app's own; the refusal's message otherwise.
std::optional<std::string> check_loopback_request(const http::Message& request);

// "host:8192" → "host", "[::1]:8192" → "[::1]"; a text without a numeric port unchanged.
std::string_view strip_port(std::string_view host);

// The whole layer: the error response when the request is refused, else nothing.
std::optional<http::Response> require(const state::AppState& state, const http::Message& request);

}  // namespace korvelithd::auth
