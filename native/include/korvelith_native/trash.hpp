#pragma once

// The desktop's wastebasket and file manager. Nothing the app removes on the owner's
// behalf is deleted outright: it goes to the Trash, from which the owner can restore it.
// On Linux this is the freedesktop Trash (files plus a ".trashinfo" record each, under
// $XDG_DATA_HOME/Trash for the home file system), and the file manager is reached over
// the session bus.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace korvelith_native::trash {

// Moves one file or folder (with everything in it) to the Trash. Error: the facility's
// message.
std::expected<void, std::string> move_to_trash(const std::filesystem::path& path);

// Moves each path in order; stops at the first failure with "{path}: {message}", the
// paths before it having gone already.
std::expected<void, std::string> move_all_to_trash(const std::vector<std::filesystem::path>& paths);

}  // namespace korvelith_native::trash
