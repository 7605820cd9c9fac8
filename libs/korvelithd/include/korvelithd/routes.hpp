#pragma once

// The daemon core's own answers: the one JSON error every route group uses, and the
// placeholder of a route whose handler is not built yet.

#include <string>
#include <string_view>

#include "korvelithd/http.hpp"

namespace korvelithd::routes {

// {"error": {"code", "message", "type"}}; the type follows the status: 401
// "authentication_error", 5xx "server_error", else "invalid_request_error".
http::Response api_error(http::Status status, std::string_view message, std::string_view code);
std::string_view error_type(http::Status status);

// 501 `not_implemented` naming the route ("POST /chat/completions").
http::Handler not_implemented(std::string route);

}  // namespace korvelithd::routes
