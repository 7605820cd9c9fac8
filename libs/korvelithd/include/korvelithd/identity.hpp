#pragma once

// Who the daemon is: its stable id, kept in a file of its folder, and its display name.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvelithd::identity {

inline constexpr std::string_view kIdFile = ".korvelith-daemon-id";
inline constexpr std::string_view kDefaultName = "korvelithd";

// The configured name trimmed when it is not blank; else the output of `hostname`
// trimmed, with every trailing ".local" removed; else "korvelithd". May run a command.
std::string name(std::optional<std::string_view> configured);

// The id stored in `folder`/.korvelith-daemon-id, as stored, when it is a UUID in any
// written form; otherwise a new one (version 4, hyphenated lower case) saved there, with
// a warning on standard error when it cannot be saved. Blocking.
std::string daemon_id(const std::filesystem::path& folder);

// Whether `text` is a UUID: hyphenated, 32 hex digits, in braces or as a URN, any case.
bool is_uuid(std::string_view text);

}  // namespace korvelithd::identity
