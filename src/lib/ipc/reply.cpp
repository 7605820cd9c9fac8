#include "korvelith_lib/ipc/reply.hpp"

#include <charconv>
#include <cstdlib>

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
  // The shortest decimal text that reads back as the same float, then that text's
  // nearest double, which the JSON writer prints in the same short form.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return Json(static_cast<double>(value));
  std::string text(buf, end);
  if (text == "inf" || text == "-inf" || text == "nan" || text == "-nan") return nullptr;
  return Json(std::strtod(text.c_str(), nullptr));
}

}  // namespace korvelith_lib::ipc
