#pragma once

// The key every client of the embedded daemon sends as its bearer token: kept in the
// private folder, made on first use, handed to the daemon and shown only to the owner.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvelith_lib::serve {

inline constexpr std::string_view kKeyFile = "serve-api-key";

// The private folder (`.korvelith-native` in the home folder), or the reason it cannot be
// used. Creates nothing.
std::expected<std::filesystem::path, std::string> native_dir();

// The stored key when the file holds at least 32 bytes of text after trimming; otherwise
// a new one (32 random bytes as 64 lower-case hex digits) stored owner-only first.
// Blocking.
std::expected<std::string, std::string> api_key();
// The same in `folder`.
std::expected<std::string, std::string> api_key_in(const std::filesystem::path& folder);

}  // namespace korvelith_lib::serve
