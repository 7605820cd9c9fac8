#include "korvelith_speech/command.hpp"

namespace korvelith_speech {

std::expected<korvelith_core::process::Command, std::string> command(const SidecarResolver& resolver,
                                                                     std::string_view name) {
  auto path = resolver(name);
  if (!path) return std::unexpected(path.error());
  // A bare name would be looked up in PATH; the resolver's answer is the file to run.
  auto program = path->is_absolute() || path->native().find('/') != std::string::npos
                     ? path->native()
                     : (std::filesystem::path(".") / *path).native();
  return korvelith_core::process::Command(std::move(program)).kill_on_drop(false);
}

}  // namespace korvelith_speech
