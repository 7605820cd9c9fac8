#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korvelith_core::utf8 {

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values
// above U+10FFFF).
bool valid(std::string_view bytes);

// `bytes` decoded as UTF-8 with every ill-formed sequence replaced by U+FFFD, one
// replacement per maximal ill-formed subpart (the WHATWG decoder's rule).
std::string lossy(std::string_view bytes);

// The code point that starts at byte `i` (< bytes.size()) and its length in bytes; U+FFFD
// and the length of the maximal ill-formed subpart where the bytes there are not UTF-8.
std::pair<char32_t, std::size_t> decode_at(std::string_view bytes, std::size_t i);

// Appends the UTF-8 encoding of a scalar value (not a surrogate, at most U+10FFFF).
void append(std::string& out, char32_t scalar);

// The White_Space property of Unicode.
bool is_space(char32_t c);
// `text` without the Unicode white space at either end. Bytes that are not UTF-8 are
// not white space and stop the trim.
std::string_view trim_space(std::string_view text);

// `text` with A-Z lowered and every other byte kept, so UTF-8 stays intact.
std::string ascii_lower(std::string_view text);

// The last component of `path` as text, or nothing when it is not valid UTF-8.
std::optional<std::string> file_name(const std::filesystem::path& path);

}  // namespace korvelith_core::utf8
