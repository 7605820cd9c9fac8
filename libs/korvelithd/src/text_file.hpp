#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace korvelithd::detail {

// Far above any configuration a person or the API writes; a bound all the same.
inline constexpr std::size_t kMaxTextBytes = 64 * 1024 * 1024;

// The whole file (links followed), at most kMaxTextBytes; the system's error text.
std::expected<std::string, std::string> read_bytes(const std::filesystem::path& path);

// The whole file as UTF-8 text (links followed: the owner may keep a configuration file
// elsewhere); the system's error text, or "stream did not contain valid UTF-8".
std::expected<std::string, std::string> read_text(const std::filesystem::path& path);

}  // namespace korvelithd::detail
