/*
 * Parses text into a session key, turning a parse failure into an ApiError with the
 * bad_session_key code.
 */
#include "korvelith_agent/api/frame.hpp"

namespace korvelith_agent::api {

std::expected<session::SessionKey, ApiError> session_key(std::string_view text) {
  auto key = session::SessionKey::parse(text);
  if (!key) return std::unexpected(ApiError(codes::bad_session_key, std::move(key.error())));
  return std::move(*key);
}

}  // namespace korvelith_agent::api
