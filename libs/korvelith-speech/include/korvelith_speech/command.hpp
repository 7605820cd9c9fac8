#pragma once

// A sidecar name turned into a child-process command, for the speech managers to add
// their arguments to and start under supervision.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "korvelith_core/process.hpp"

namespace korvelith_speech {

// The app's function from a sidecar name ("whisper-server", ...) to its executable.
using SidecarResolver = std::function<std::expected<std::filesystem::path, std::string>(std::string_view)>;

// The resolved executable with no arguments, the app's environment and working folder.
// Dropping the command kills nothing: the supervised handle ends the process. The
// resolver's error passes through unchanged.
std::expected<korvelith_core::process::Command, std::string> command(const SidecarResolver& resolver,
                                                                     std::string_view name);

}  // namespace korvelith_speech
