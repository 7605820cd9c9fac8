#pragma once

// The daemon as a process of its own: its command line honoured as the help texts say,
// its own chat and embedding servers, idle unloading, and a stop on SIGINT or SIGTERM.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "korvelithd/config.hpp"

namespace korvelithd::standalone {

// Idle seconds before a model server is unloaded when neither `--idle-timeout` nor
// `[defaults] idle_timeout` says otherwise.
inline constexpr std::uint64_t DEFAULT_IDLE_TIMEOUT_SECS = 900;

// The bearer key from `--api-key` or `--api-key-file` (trimmed); none when neither is
// given. Refuses both at once, and an unreadable file.
std::expected<std::optional<std::string>, std::string> api_key(const config::Cli& cli);

// Refuses to serve beyond loopback without a key unless unauthenticated serving was asked for.
std::optional<std::string> check_exposure(const config::Cli& cli, bool has_key);

// Seconds of idleness before unloading; 0 disables.
std::uint64_t idle_timeout(const config::Cli& cli, const config::FileConfig& file);

// `args` as argv (program name first). Runs until a signal stops it; the exit status.
int run(const std::vector<std::string>& args);

}  // namespace korvelithd::standalone
