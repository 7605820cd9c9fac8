/*
 * Builds the JSON error reply for the routes, deriving its type field from the HTTP status.
 */
#include <korvelith_core/json.hpp>

#include "korvelithd/routes.hpp"

namespace korvelithd::routes {

std::string_view error_type(http::Status status) {
  auto code = static_cast<unsigned>(status);
  // 401 is tested by itself because it would otherwise reach the final fallback: 404 gives
  // invalid_request_error, 503 gives server_error.
  if (code == 401) return "authentication_error";
  if (code >= 500 && code <= 599) return "server_error";
  return "invalid_request_error";
}

http::Response api_error(http::Status status, std::string_view message, std::string_view code) {
  korvelith_core::json::Json error = {{"code", code}, {"message", message}, {"type", error_type(status)}};
  return http::json(status, korvelith_core::json::Json{{"error", std::move(error)}});
}

}  // namespace korvelithd::routes
