#pragma once

// The daemon as the app runs it inside its own process.

#include <expected>
#include <filesystem>
#include <string>

#include "korvelithd/config.hpp"

namespace korvelithd::embed {

// The daemon's command description with every environment binding removed, so nothing
// in the app's environment reaches the embedded daemon's options.
config::Command embedded_command();

// Exactly `korvelithd --models-dir <folder>` parsed against `embedded_command`: every
// other option keeps its default. The parser's text on failure.
std::expected<config::Cli, std::string> embedded_cli(const std::filesystem::path& models_dir);

}  // namespace korvelithd::embed
