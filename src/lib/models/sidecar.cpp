/*
 * Finds a helper program by name, starting from the path of the running executable, and offers the
 * same lookup as a callable.
 */
#include "korvelith_lib/models/sidecar.hpp"

#include "korvelith_core/sidecar.hpp"
#include "korvelith_native/own_process.hpp"

namespace korvelith_lib::sidecar {

std::expected<std::filesystem::path, std::string> resolve(std::string_view name) {
  return korvelith_core::sidecar::locate(name, korvelith_native::current_executable());
}

Resolver resolver() {
  return [](std::string_view name) { return resolve(name); };
}

}  // namespace korvelith_lib::sidecar
