/*
 * Decides which commands each window's page may call, and which paths and URLs those calls may
 * reach. Commands are looked up by window in fixed lists. A path is made canonical, held against
 * the deny patterns and then against the allow patterns for its command, and handed back in
 * canonical form. URLs are parsed first and judged by scheme and host. Whatever no rule admits is
 * refused, including calls from an unknown window. Patterns are written with $HOME, which is
 * filled in at each check.
 */
#include "korvelith_lib/access/capabilities.hpp"

#include "korvelith_core/fsguard.hpp"
#include "korvelith_core/url.hpp"
#include "korvelith_lib/access/access.hpp"
#include "korvelith_lib/shell/manifest.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <vector>

namespace korvelith_lib::capabilities {

namespace fsguard = korvelith_core::fsguard;

std::string refused_text(std::string_view command) { return fmt::format("Command {} not allowed by ACL", command); }
// check_fs_path() passes the path as the page wrote it, so the text does not tell the page where a
// link leads.
std::string forbidden_path_text(std::string_view path) { return fmt::format("forbidden path: {}", path); }
std::string url_not_allowed_text(std::string_view url) {
  return fmt::format("url not allowed on the configured scope: {}", url);
}
std::string open_not_allowed_text(std::string_view url) { return fmt::format("Not allowed to open url {}", url); }

namespace {

// What the main window may call, as "plugin:<plugin>|<command>". The full name is compared, so the
// grouping is for the reader and a plugin's other commands stay refused.
constexpr auto kMain = std::to_array<std::string_view>({
    // app
    "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name", "plugin:app|register_listener",
    "plugin:app|remove_listener", "plugin:app|supports_multiple_windows", "plugin:app|version",
    "plugin:app|framework_version",
    // dialog
    "plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save",
    // event
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    // fs
    "plugin:fs|exists", "plugin:fs|mkdir", "plugin:fs|read_dir", "plugin:fs|read_text_file", "plugin:fs|remove",
    "plugin:fs|rename", "plugin:fs|unwatch", "plugin:fs|watch", "plugin:fs|write_text_file",
    // global-shortcut
    "plugin:global-shortcut|is_registered", "plugin:global-shortcut|register", "plugin:global-shortcut|unregister",
    "plugin:global-shortcut|unregister_all",
    // http
    "plugin:http|fetch", "plugin:http|fetch_cancel", "plugin:http|fetch_cancel_body", "plugin:http|fetch_read_body",
    "plugin:http|fetch_send",
    // image
    "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba", "plugin:image|size",
    // menu
    "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
    "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new", "plugin:menu|popup",
    "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at", "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked", "plugin:menu|set_enabled",
    "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
    // notification
    "plugin:notification|batch", "plugin:notification|cancel", "plugin:notification|check_permissions",
    "plugin:notification|create_channel", "plugin:notification|delete_channel", "plugin:notification|get_active",
    "plugin:notification|get_pending", "plugin:notification|is_permission_granted",
    "plugin:notification|list_channels", "plugin:notification|notify", "plugin:notification|permission_state",
    "plugin:notification|register_action_types", "plugin:notification|register_listener",
    "plugin:notification|remove_active", "plugin:notification|remove_listener",
    "plugin:notification|request_permission", "plugin:notification|show",
    // opener
    "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir",
    // path
    "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
    "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
    "plugin:path|resolve_external_bin",
    // process
    "plugin:process|exit", "plugin:process|restart",
    // resources
    "plugin:resources|close",
    // tray
    "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template", "plugin:tray|set_icon_templated", "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu", "plugin:tray|set_native_icon", "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_show_menu_on_right_click", "plugin:tray|set_temp_dir_path", "plugin:tray|set_title",
    "plugin:tray|set_tooltip", "plugin:tray|set_visible", "plugin:tray|show_menu",
    // updater
    "plugin:updater|check", "plugin:updater|download", "plugin:updater|download_and_install",
    "plugin:updater|install",
    // webview
    "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools", "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    // window
    "plugin:window|activity_name", "plugin:window|available_monitors", "plugin:window|current_monitor",
    "plugin:window|cursor_position", "plugin:window|get_all_windows", "plugin:window|inner_position",
    "plugin:window|inner_size", "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top",
    "plugin:window|is_closable", "plugin:window|is_decorated", "plugin:window|is_enabled",
    "plugin:window|is_focused", "plugin:window|is_fullscreen", "plugin:window|is_maximizable",
    "plugin:window|is_maximized", "plugin:window|is_minimizable", "plugin:window|is_minimized",
    "plugin:window|is_resizable", "plugin:window|is_visible", "plugin:window|monitor_from_point",
    "plugin:window|outer_position", "plugin:window|outer_size", "plugin:window|primary_monitor",
    "plugin:window|scale_factor", "plugin:window|scene_identifier", "plugin:window|set_theme",
    "plugin:window|start_dragging", "plugin:window|theme", "plugin:window|title",
});
// Adding or removing a command must change this number too, so the list cannot grow or shrink
// unnoticed. It counts entries and does not see one name exchanged for another.
static_assert(kMain.size() == 145);

// The small pages (the meeting prompt, the dictation indicator) send and hear events; the
// indicator also moves its own window, which is its drag handle.
constexpr auto kEventCommands = std::to_array<std::string_view>({
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
});
// Repeats the event commands instead of sharing them: a change to kEventCommands does not reach
// the indicator unless it is made here as well.
constexpr auto kIndicatorCommands = std::to_array<std::string_view>({
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:window|start_dragging",
});

// The app's own commands the meeting-prompt page calls; the indicator page calls none.
constexpr auto kMeetingPromptAppCommands = std::to_array<std::string_view>({"meeting_prompt_current"});

// Exact, case-sensitive comparison with no wildcards.
bool holds(std::span<const std::string_view> list, std::string_view command) {
  return std::ranges::find(list, command) != list.end();
}

// The file-system scope, with $HOME for the owner's home folder: the configuration folder,
// the user interface's own files with their temporary siblings (a file the pages cannot
// parse is renamed to "<name>.unreadable-<stamp>" rather than written over) and folders.
const std::vector<std::string>& fs_allow() {
  // Built once, on the first call; the language makes that initialization sound across threads.
  // $HOME stays in the text, so the list does not depend on whose home is being checked.
  static const std::vector<std::string> patterns = [] {
    const std::string config = "$HOME/.config/korvelith";
    std::vector<std::string> out{config};
    for (auto file : access::kUiFiles) {
      std::string path = config + "/" + std::string(file);
      // For a file x.json the three patterns admit x.json, x.json.7.tmp and x.json.unreadable-7. A
      // single star does not cross "/", so they reach nothing in a subfolder.
      out.push_back(path);
      out.push_back(path + ".*.tmp");
      out.push_back(path + ".unreadable-*");
    }
    for (auto folder : access::kUiFolders) {
      out.push_back(config + "/" + std::string(folder));
      out.push_back(config + "/" + std::string(folder) + "/**");
    }
    return out;
  }();
  return patterns;
}
// The mail and calendar mirrors are the core's to write: the page reads them, and what it
// removes goes through the core's commands, which admit only an account's own folder.
constexpr auto kFsReadOnly = std::to_array<std::string_view>(
    {"$HOME/.config/korvelith/integrations", "$HOME/.config/korvelith/integrations/**"});
// Takes the bare command name, without the "plugin:fs|" that kMain carries. A name not listed here
// does not get the read-only folders.
bool is_read_command(std::string_view command) {
  return command == "read_text_file" || command == "read_dir" || command == "exists" || command == "watch" ||
         command == "unwatch";
}
constexpr auto kFsDeny = std::to_array<std::string_view>({"$HOME/.korvelith-native", "$HOME/.korvelith-native/**"});
// Added for write_text_file, remove and rename only: the folders themselves.
constexpr auto kFsFolders = std::to_array<std::string_view>({"$HOME", "$HOME/.config", "$HOME/.config/korvelith"});

// The commands for which check_fs_path() also tries kFsFolders. Those patterns have no star, so
// they admit the folders and not their contents.
bool has_folder_scope(std::string_view command) {
  return command == "write_text_file" || command == "remove" || command == "rename";
}

// Whether the canonical path `canonical` matches `pattern` ($HOME already replaced by the
// canonical home). The literal folder a pattern starts with is made canonical, never its
// last component: a link named like an allowed file must not pull its target into scope.
bool matches(std::string_view pattern, const fs::path& canonical) {
  const std::string text = canonical.string();
  // The first star divides the pattern: the folder before it can be resolved on disk, the rest can
  // only be compared as text.
  auto star = pattern.find('*');
  std::string_view literal = pattern.substr(0, star);
  if (star == std::string_view::npos) {
    fs::path p{std::string(pattern)};
    // Only the parent is resolved and the last name is put back as written. If x.json is a link to
    // /other/y, the canonical path is /other/y, which differs from <parent>/x.json, so this test
    // fails.
    if (auto parent = fsguard::resolve(p.parent_path()); parent && (*parent / p.filename()) == canonical) return true;
    // A folder of the scope that is itself a link stays reachable as its target.
    if (auto whole = fsguard::resolve(p); whole && *whole == canonical) {
      std::error_code ec;
      // The target of a linked name counts only if it is a folder, which keeps a linked file such
      // as the x.json above out of scope.
      return fs::is_directory(canonical, ec);
    }
    return false;
  }
  auto slash = literal.rfind('/');
  if (slash == std::string_view::npos) return false;
  // When the only slash is the leading one, it is kept, since cutting before it would leave an
  // empty path instead of the root.
  auto base = fsguard::resolve(fs::path(std::string(literal.substr(0, slash == 0 ? 1 : slash))));
  if (!base) return false;
  std::string resolved = base->string();
  // The root already ends in "/"; adding another would give "//", which no canonical path matches.
  if (resolved != "/") resolved += '/';
  resolved += pattern.substr(slash + 1);
  return glob_match(resolved, text);
}

// Replaces the five characters of a leading $HOME and nothing elsewhere. The caller passes the
// canonical home, because the result is compared with canonical paths.
std::string expand(std::string_view pattern, const std::string& home) {
  std::string out(pattern);
  if (out.starts_with("$HOME")) out.replace(0, 5, home);
  return out;
}

// Reads exactly four decimal parts of one to three characters, or gives nothing. The last part
// takes all that remains, so in "1.2.3.4.5" it is "4.5", which fails because the number ends at
// the dot.
std::optional<std::array<int, 4>> ipv4(std::string_view host) {
  std::array<int, 4> out{};
  for (int i = 0; i < 4; ++i) {
    auto dot = host.find('.');
    std::string_view part = i < 3 ? host.substr(0, dot) : host;
    if (i < 3 && dot == std::string_view::npos) return std::nullopt;
    if (part.empty() || part.size() > 3) return std::nullopt;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out[i]);
    // from_chars stops at the first character that is no digit and still reports success, so "1a"
    // is caught by comparing the end. A part above 255, such as 256, is refused too.
    if (ec != std::errc() || end != part.data() + part.size() || out[i] > 255) return std::nullopt;
    if (i < 3) host.remove_prefix(dot + 1);
  }
  return out;
}

// The hosts that may be reached without encryption: this machine, private address ranges, names
// without a dot such as "nas", and names under .local.
bool plain_http_host_allowed(std::string_view host) {
  if (host == "localhost" || host == "127.0.0.1" || host == "0.0.0.0") return true;
  if (auto ip = ipv4(host)) {
    auto [a, b, c, d] = *ip;
    (void)c;
    (void)d;
    // For an IPv4 address this answer is final, and the name rules below are not tried. The 172
    // range runs from 172.16 to 172.31, so 172.32 is refused; for 10 and 100 the first part alone
    // decides.
    return a == 10 || (a == 192 && b == 168) || (a == 172 && b >= 16 && b <= 31) || a == 100;
  }
  // A single-label name (no dot; an IPv6 literal holds ':').
  if (!host.empty() && host.find_first_of(".:") == std::string_view::npos) return true;
  // ".local" is six characters long, so the length test demands a name before it: "a.local" passes
  // and ".local" does not.
  return host.size() > 6 && host.ends_with(".local");
}

}  // namespace

// The spans point into constants that live as long as the program, so a caller may keep them.
std::span<const std::string_view> main_capability() { return kMain; }
std::span<const std::string_view> meeting_prompt_capability() { return kEventCommands; }

// Each window has its own list, and what one window may call says nothing about another. A window
// with no list gets nothing.
bool plugin_granted(std::string_view window, std::string_view command) {
  if (window == manifest::kMainWindow) return holds(kMain, command);
  if (window == manifest::kMeetingPromptWindow) return holds(kEventCommands, command);
  if (window == manifest::kIndicatorWindow) return holds(kIndicatorCommands, command);
  return false;
}

// The app's own commands, as opposed to the plugin commands above. The main window may call all of
// them, so a new one is open to it without a change here.
bool app_command_allowed(std::string_view window, std::string_view command) {
  if (window == manifest::kMainWindow) return true;
  if (window == manifest::kMeetingPromptWindow) return holds(kMeetingPromptAppCommands, command);
  // The indicator ends here together with unknown windows.
  return false;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  // Tested before the single star, which would otherwise take the first of the two and stop at a
  // slash.
  if (pattern.starts_with("**")) {
    // Runs up to and including text.size(), so the rest of the pattern is also tried against an
    // empty remainder; "a**" needs that to match "a".
    for (std::size_t k = 0; k <= text.size(); ++k)
      if (glob_match(pattern.substr(2), text.substr(k))) return true;
    return false;
  }
  if (pattern.front() == '*') {
    for (std::size_t k = 0; k <= text.size(); ++k) {
      if (glob_match(pattern.substr(1), text.substr(k))) return true;
      if (k < text.size() && text[k] == '/') break;
    }
    return false;
  }
  return !text.empty() && text.front() == pattern.front() && glob_match(pattern.substr(1), text.substr(1));
}

// Judges one path for one file command, given without its plugin prefix, and returns the canonical
// path that was judged; using the original text instead could lead elsewhere through a link.
std::expected<fs::path, std::string> check_fs_path(std::string_view command, std::string_view path,
                                                   const fs::path& home) {
  auto refuse = [&] { return std::unexpected(forbidden_path_text(path)); };
  // A NUL would end the path early for the system while the text checked here goes on, so the two
  // could name different files. A relative path is refused because it would depend on the current
  // folder.
  if (path.empty() || path.find('\0') != std::string_view::npos || !fs::path(std::string(path)).is_absolute())
    return refuse();
  auto canonical = fsguard::resolve(fs::path(std::string(path)));
  if (!canonical) return refuse();
  // The home is made canonical as well, or a home reached through a link would never match the
  // resolved path.
  auto canonical_home = fsguard::resolve(home);
  if (!canonical_home) return refuse();
  const std::string h = canonical_home->string();

  // Denials come first because the loops below return at the first pattern that matches.
  for (auto deny : kFsDeny)
    if (matches(expand(deny, h), *canonical)) return refuse();
  // The private folder of this process too, wherever HOME pointed when it was found.
  if (access::is_private(*canonical)) return refuse();

  for (const auto& allow : fs_allow())
    if (matches(expand(allow, h), *canonical)) return *canonical;
  // For reading commands the mirrors are open as well. read_text_file on a file below integrations
  // passes here; write_text_file on the same file goes on to the refusal.
  if (is_read_command(command))
    for (auto allow : kFsReadOnly)
      if (matches(expand(allow, h), *canonical)) return *canonical;
  if (has_folder_scope(command))
    for (auto allow : kFsFolders)
      if (matches(expand(allow, h), *canonical)) return *canonical;
  return refuse();
}

// The same check with this process's own home folder. When there is none, the page gets the usual
// refusal text and not the reason.
std::expected<fs::path, std::string> check_fs_path(std::string_view command, std::string_view path) {
  auto home = fsguard::home_dir();
  if (!home) return std::unexpected(forbidden_path_text(path));
  return check_fs_path(command, path, *home);
}

// Which URLs the page may fetch. A host is required whatever the scheme; https may then go to any
// host, http only to those plain_http_host_allowed() accepts, and other schemes nowhere.
bool url_allowed(std::string_view text) {
  auto url = korvelith_core::url::parse(text);
  if (!url || !url->host || url->host->empty()) return false;
  if (url->scheme == "https") return true;
  if (url->scheme != "http") return false;
  return plain_http_host_allowed(*url->host);
}

// Which URLs may be handed to the system to open. Unlike url_allowed(), http may name any host
// here, and mailto and tel need none.
std::optional<std::string> opener_target(std::string_view text) {
  auto url = korvelith_core::url::parse(text);
  if (!url) return std::nullopt;
  bool ok = url->scheme == "mailto" || url->scheme == "tel" ||
            ((url->scheme == "http" || url->scheme == "https") && url->host && !url->host->empty());
  if (!ok) return std::nullopt;
  // Returns the parsed URL written out again, not the page's text, so what is opened is what was
  // judged.
  return url->href();
}

bool opener_allowed(std::string_view text) { return opener_target(text).has_value(); }

}  // namespace korvelith_lib::capabilities
