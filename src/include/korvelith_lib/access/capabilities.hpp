#pragma once

// What each window's page may call, and with which paths and addresses. The core checks
// every page call here before running it; the page's own code is never trusted to stay
// in bounds.
//
//   - Plugin commands ("plugin:<plugin>|<command>") are granted per window label: the
//     main window holds the main capability, the meeting prompt only the four event
//     commands, the dictation indicator those and the start of a drag of its window.
//   - The app's own commands are limited to the windows whose pages use them: the main
//     page may call all of them, the meeting prompt only the look-up of the prompt it
//     shows, the indicator none.
//   - The file-system commands are bounded by a path scope matched on canonical paths,
//     so a symbolic link cannot lead a page out of it (or into the private folder).
//   - The HTTP commands are bounded by an address scope: plain HTTP only to this
//     machine, private and mesh addresses and local names; HTTPS anywhere.
//   - The opener opens only mailto:, tel:, http: and https: addresses.
//
// Nothing here changes at run time: the owner's folder grants widen what the core's own
// commands may touch, never these page scopes.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvelith_lib::capabilities {

namespace fs = std::filesystem;

// The refusal of a call the calling window holds no grant for; it names the command.
std::string refused_text(std::string_view command);
// The refusal of a file-system path outside the scope.
std::string forbidden_path_text(std::string_view path);
// The refusal of an address outside the HTTP scope.
std::string url_not_allowed_text(std::string_view url);
// The refusal of an address the opener may not open.
std::string open_not_allowed_text(std::string_view url);

// The plugin commands of the main capability, each "plugin:<plugin>|<command>".
std::span<const std::string_view> main_capability();
// The plugin commands of the meeting-prompt capability.
std::span<const std::string_view> meeting_prompt_capability();

// True when a capability of the window labelled `window` grants the plugin command.
bool plugin_granted(std::string_view window, std::string_view command);
// True when the page of that window may call the app's own command.
bool app_command_allowed(std::string_view window, std::string_view command);

// Glob matching as the scopes use it: `*` stays within one path component, `**` matches
// any depth (also nothing), every other character matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

// The file-system scope of one `fs` command ("read_text_file", "write_text_file", ...)
// for the owner's home folder `home`. `path` is what the page gave; the answer is its
// canonical form (links resolved; a missing rest appended), or forbidden_path_text.
// The scope's own folders are made canonical too, so a configuration folder that is
// itself a link keeps working.
std::expected<fs::path, std::string> check_fs_path(std::string_view command, std::string_view path,
                                                   const fs::path& home);
// The same for the owner's home folder of this process.
std::expected<fs::path, std::string> check_fs_path(std::string_view command, std::string_view path);

// True when a fetch of `url` is inside the HTTP scope.
bool url_allowed(std::string_view url);
// True when the opener may open `url`.
bool opener_allowed(std::string_view url);
// The address the opener hands the desktop: the parsed and serialised form of `url`, so
// the handler sees exactly what was checked (tabs, newlines and case folded away), or
// nothing when the opener may not open it.
std::optional<std::string> opener_target(std::string_view url);

}  // namespace korvelith_lib::capabilities
