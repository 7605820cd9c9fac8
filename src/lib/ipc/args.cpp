/*
 * Builds the error texts for IPC calls: arguments of the wrong type, invalid or missing arguments,
 * and state that is not managed.
 */
#include "korvelith_lib/ipc/args.hpp"

namespace korvelith_lib::ipc {

std::string describe_json(const Json& value) { return korvelith_core::decode::found(value); }

std::string invalid_type(const Json& found, std::string_view what) {
  return korvelith_core::decode::invalid_type_text(describe_json(found), what);
}

// Strips the JSON library's bracketed prefix: "[json.exception.type_error.302] type must be
// string" becomes "type must be string". Text without that prefix, or without its closing "] ",
// comes back unchanged.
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
