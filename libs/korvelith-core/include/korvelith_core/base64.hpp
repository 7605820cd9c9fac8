#pragma once

// Base64 (RFC 4648). The standard alphabet ("+" and "/", "=" padding, no line breaks), as
// data URLs and JSON bodies carry bytes; the URL-safe alphabet ("-" and "_"), as
// certificate pins, PKCE, the sign-in and Gmail's message bodies carry them.

#include <optional>
#include <string>
#include <string_view>

namespace korvelith_core::base64 {

std::string encode(std::string_view bytes);

// The URL-safe alphabet without padding, as certificate pins and PKCE challenges are written.
std::string encode_url(std::string_view bytes);
// The URL-safe alphabet with "=" padding to a multiple of four characters.
std::string encode_url_padded(std::string_view bytes);

// Nothing when `text` is not canonical padded standard Base64: no white space, and the
// unused bits of the last character zero.
std::optional<std::string> decode(std::string_view text);

// The strict URL-safe readers: nothing for any character outside the alphabet (white
// space, line breaks and "+" or "/" included) and for non-zero bits left over in the last
// character, so every byte string has exactly one accepted text.
// Padded: the length a multiple of four, with exactly the "=" that make it so.
std::optional<std::string> decode_url(std::string_view text);
// Unpadded: no "=" at all, and never a length of 4n + 1.
std::optional<std::string> decode_url_unpadded(std::string_view text);

}  // namespace korvelith_core::base64
