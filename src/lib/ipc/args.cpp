#include "korvelith_lib/ipc/args.hpp"

namespace korvelith_lib::ipc {

std::string describe_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", korvelith_core::json::dump(value));
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", korvelith_core::json::dump(value));
    case Json::value_t::string:
      return fmt::format("string {}", korvelith_core::json::dump(value));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const Json& found, std::string_view what) {
  return fmt::format("invalid type: {}, expected {}", describe_json(found), what);
}

std::string json_library_message(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string state_not_managed_text(std::string_view field, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
      "this command",
      field, command);
}

}  // namespace korvelith_lib::ipc
