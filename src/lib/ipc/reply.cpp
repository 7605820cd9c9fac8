/*
 * Turns a command's outcome, value or error alike, into the JSON text of its reply, and words two
 * refusals.
 */
#include "korvelith_lib/ipc/reply.hpp"

#include <cmath>

namespace korvelith_lib::ipc {

std::string reply_body(const Reply& reply) {
  if (reply) return korvelith_core::json::dump(*reply);
  return korvelith_core::json::dump(Json(reply.error()));
}

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

std::string not_built_text(std::string_view name) {
  return fmt::format("command `{}` is not built yet", name);
}

Json f32_value(float value) {
  // JSON has no NaN or infinity, so such a value becomes null.
  if (!std::isfinite(value)) return nullptr;
  return Json(korvelith_core::json::f32_number(value));
}

}  // namespace korvelith_lib::ipc
