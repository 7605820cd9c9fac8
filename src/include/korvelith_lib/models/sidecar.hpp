#pragma once

// Where the app's helper server executables are: beside the app's own executable when
// installed, else, in a development build, in the folder the build stages them in.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace korvelith_lib::sidecar {

// The path of the executable `name` ("llama-server", "whisper-server", ...). For
// "llama-server" the environment variable KORVELITH_LLAMA_SERVER, when set, is returned
// unchecked. Errors: "current_exe: {}", "no parent dir for {}", "could not find the {}
// sidecar next to {} or in binaries/".
std::expected<std::filesystem::path, std::string> resolve(std::string_view name);

// `resolve` as a function object, for managers that resolve only when they first start.
using Resolver = std::function<std::expected<std::filesystem::path, std::string>(std::string_view)>;
Resolver resolver();

}  // namespace korvelith_lib::sidecar
