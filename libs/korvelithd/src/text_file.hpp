#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

namespace korvelithd::detail {

// Far above any configuration a person or the API writes; a bound all the same.
inline constexpr std::size_t kMaxTextBytes = 64 * 1024 * 1024;

// The whole file (links followed), at most kMaxTextBytes; the system's error text. Key
// files come through here too, so no copy of what was read is left behind unwiped: the
// bytes go straight into the returned string, and a buffer that is dropped (on a failure,
// or outgrown while reading a pipe) is zeroed first.
std::expected<std::string, std::string> read_bytes(const std::filesystem::path& path);

// The whole file as UTF-8 text (links followed: the owner may keep a configuration file
// elsewhere); the system's error text, or "stream did not contain valid UTF-8".
std::expected<std::string, std::string> read_text(const std::filesystem::path& path);

namespace test_hooks {
// Called with the whole storage of every buffer the readers drop, just before it is freed.
inline std::function<void(std::span<const char>)> on_buffer_dropped;
}  // namespace test_hooks

}  // namespace korvelithd::detail
