#pragma once

// The one set of operations through which the app's commands and the daemon's routes act
// on the assistant: what every operation shares. An operation takes the agent and inputs
// already read from the request (texts, decoded bodies and queries) and gives a JSON
// object, or an ApiError; it never sees HTTP or IPC. Results are key-sorted JSON values
// (`Json`), so every object in them, nested records included, comes out in key order.

#include <korvelith_core/json.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "korvelith_agent/state/session.hpp"

namespace korvelith_agent::api {

using korvelith_core::json::Json;

// A code with the HTTP status it is answered with.
struct ErrorCode {
  std::string_view code;
  uint16_t status;
};

// Every code of the module. A code is never built at run time.
namespace codes {
inline constexpr ErrorCode bad_session_key{"bad_session_key", 400};
inline constexpr ErrorCode empty_message{"empty_message", 400};
inline constexpr ErrorCode run_in_progress{"run_in_progress", 409};
inline constexpr ErrorCode session_error{"session_error", 500};
inline constexpr ErrorCode main_session{"main_session", 400};
inline constexpr ErrorCode no_session{"no_session", 404};
inline constexpr ErrorCode approvals_pending{"approvals_pending", 409};
inline constexpr ErrorCode bad_state{"bad_state", 400};
inline constexpr ErrorCode approval_not_pending{"approval_not_pending", 404};
inline constexpr ErrorCode approval_failed{"approval_failed", 500};
inline constexpr ErrorCode approval_outcome_unknown{"approval_outcome_unknown", 409};
inline constexpr ErrorCode job_not_found{"job_not_found", 404};
inline constexpr ErrorCode bad_job{"bad_job", 400};
inline constexpr ErrorCode bad_schedule{"bad_schedule", 400};
inline constexpr ErrorCode job_store{"job_store", 500};
inline constexpr ErrorCode memory_file_missing{"memory_file_missing", 404};
inline constexpr ErrorCode bad_memory_file{"bad_memory_file", 400};
inline constexpr ErrorCode memory_store{"memory_store", 500};
inline constexpr ErrorCode mail_index{"mail_index", 500};
inline constexpr ErrorCode inbox_create{"inbox_create", 400};
inline constexpr ErrorCode inbox_action{"inbox_action", 400};
inline constexpr ErrorCode tracking_key{"tracking_key", 400};
inline constexpr ErrorCode bad_google_share{"bad_google_share", 400};
inline constexpr ErrorCode google_store{"google_store", 500};
inline constexpr ErrorCode google_not_shared{"google_not_shared", 404};
inline constexpr ErrorCode workspace_unknown{"workspace_unknown", 404};
inline constexpr ErrorCode not_ready{"not_ready", 409};
inline constexpr ErrorCode bad_tool{"bad_tool", 400};
}  // namespace codes

// The failure of an operation: a sentence for the owner (fixed wording, or the display
// text of the store or agent error, unchanged), its code and its HTTP status.
struct ApiError {
  std::string message;
  std::string_view code;
  uint16_t status = 500;

  ApiError(ErrorCode code, std::string message)
      : message(std::move(message)), code(code.code), status(code.status) {}
  friend bool operator==(const ApiError&, const ApiError&) = default;
};

// The value of an operation that succeeds with a status of its own: 202 for work that
// was started (send, jobs_run, heartbeat_run), 201 for a record made (jobs_create,
// google_share). Every other operation succeeds with a plain value (200 at the HTTP edge).
struct Answer {
  Json value;
  uint16_t status;
};
inline constexpr uint16_t kAccepted = 202;
inline constexpr uint16_t kCreated = 201;

using Result = std::expected<Json, ApiError>;
using AnswerResult = std::expected<Answer, ApiError>;

// The check of every session key taken from outside, made before any store is touched:
// the key exactly as written, or "bad_session_key" with the parser's message.
std::expected<session::SessionKey, ApiError> session_key(std::string_view text);

}  // namespace korvelith_agent::api
