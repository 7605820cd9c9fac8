#pragma once

// Base64 in the standard alphabet ("+" and "/", "=" padding, no line breaks), as data
// URLs and JSON bodies carry bytes.

#include <optional>
#include <string>
#include <string_view>

namespace korvelith_core::base64 {

std::string encode(std::string_view bytes);

// The URL-safe alphabet ("-" and "_") without padding, as certificate pins are written.
std::string encode_url(std::string_view bytes);

// Nothing when `text` is not canonical padded standard Base64: no white space, and the
// unused bits of the last character zero.
std::optional<std::string> decode(std::string_view text);

}  // namespace korvelith_core::base64
