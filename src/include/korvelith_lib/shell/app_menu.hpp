#pragma once

// The app's menu bar: the desktop's standard menus with the app's own three items
// (About Korvelith, Settings…, New Session), whose choices reach the main page as the
// events "menu://settings" and "menu://new-session"; and the About window.

#include "korvelith_lib/core/events.hpp"
#include "korvelith_native/web_shell.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace korvelith_lib::app_menu {

// The standard menu bar: the application menu (About, Quit), File (Close Window), Edit,
// View (Full Screen), Window (Minimize, Maximize, Close Window) and an empty Help.
korvelith_native::MenuBar standard_menu_bar();

// Puts the app's items into a standard bar: About Korvelith replaces the first entry of
// the application menu, then Settings… and a separator at positions 2 and 3; New Session
// and a separator open File. A bar without such menus gets only the edits that fit.
void add_own_items(korvelith_native::MenuBar& bar);

// A chosen item: the two page events, or the About window for "about"; others do nothing.
void handle_menu_event(std::string_view id, Events& events, korvelith_native::WebShell& shell);

// Builds the bar and sets it as the app's menu with the handler above.
std::expected<void, std::string> install(korvelith_native::WebShell& shell, Events& events);

}  // namespace korvelith_lib::app_menu

namespace korvelith_lib {

// The About window: the product name, "Version {version}", the copyright line and the glyph.
void show_about_panel(korvelith_native::WebShell& shell, std::string_view version);

// The application menu's About item (its first) and Settings item (its third) get the
// desktop's icons "help-about" and "preferences-system"; an item that is missing, or a
// separator in its place, is left alone.
void apply_menu_symbols(korvelith_native::MenuBar& bar);
// The same on the bar the shell shows; nothing off the main thread or before a bar is set.
std::expected<void, std::string> apply_menu_symbols(korvelith_native::WebShell& shell);

// The About window's copyright line.
inline constexpr std::string_view kCopyright = "Copyright © 2026 The Korvelith developers";

}  // namespace korvelith_lib
