#pragma once

// The daemon core's own answers: the one JSON error every route group uses, and the
// placeholder of a route whose handler is not built yet.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvelithd/http.hpp"

namespace korvelithd::routes {

// {"error": {"code", "message", "type"}}; the type follows the status: 401
// "authentication_error", 5xx "server_error", else "invalid_request_error".
http::Response api_error(http::Status status, std::string_view message, std::string_view code);
std::string_view error_type(http::Status status);

// ---- health and connection ---------------------------------------------------------------

struct Hardware {
  std::optional<std::uint64_t> total_ram;   // bytes of system memory
  std::optional<std::uint64_t> total_vram;  // never measured here
};
// The first measurement of the process; both unset before it.
Hardware hardware();
// Measures the machine (blocking); the first measurement becomes the process's value.
Hardware measure_hardware();

// GET /healthz: what the daemon runs, keys sorted. Where a key is configured and the
// request does not carry it, only "daemon_id" and "status": the rest (folders, models,
// approvals) is the owner's business, not any prober's on the network.
korvelith_core::rt::Task<http::Response> healthz(http::Request& request);
// GET /connection: id, name, advertised addresses and the TLS pin, keys sorted.
korvelith_core::rt::Task<http::Response> connection(http::Request& request);

}  // namespace korvelithd::routes
