#pragma once

// Text helpers shared inside the speech component.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvelith_speech::detail {

// `text` without Unicode white space at either end.
std::string_view trim_white(std::string_view text);

// `text` in double quotes with quotes, backslashes and control characters escaped, as
// log lines quote outside text.
std::string quoted(std::string_view text);

// The JSON readers' error texts: "missing field `key`" and "invalid type for `key`:
// expected {want}".
std::string missing_field(std::string_view key);
std::string bad_type(std::string_view key, std::string_view want);

// A path as log lines and messages show it (invalid UTF-8 replaced).
std::string path_text(const std::filesystem::path& path);

// Whole milliseconds since `since`, for the timing in log lines.
long elapsed_ms(std::chrono::steady_clock::time_point since);

}  // namespace korvelith_speech::detail
