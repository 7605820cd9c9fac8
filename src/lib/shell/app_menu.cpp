/*
 * Builds the menu bar in two passes, standard entries first and then the app's own, and hands it
 * to the shell with a click handler. A click comes back as the item's id: two ids become events
 * for the core's subscribers, and the about id opens a native panel directly. Icons are added
 * afterwards by editing the installed bar, and are placed by position, so they depend on the order
 * the second pass leaves behind.
 */
#include "korvelith_lib/shell/app_menu.hpp"

#include "korvelith_lib/core/event_names.hpp"
#include "korvelith_lib/shell/manifest.hpp"
#include "korvelith_native/tray.hpp"

namespace korvelith_lib::app_menu {

using korvelith_native::MenuBar;
using korvelith_native::MenuItem;
using korvelith_native::StandardItem;

MenuBar standard_menu_bar() {
  using S = StandardItem;
  return {
      {std::string(manifest::kProductName),
       {MenuItem::of(S::About), MenuItem::separator(), MenuItem::of(S::Quit)}},
      {"File", {MenuItem::of(S::CloseWindow)}},
      {"Edit",
       {MenuItem::of(S::Undo), MenuItem::of(S::Redo), MenuItem::separator(), MenuItem::of(S::Cut),
        MenuItem::of(S::Copy), MenuItem::of(S::Paste), MenuItem::of(S::SelectAll)}},
      {"View", {MenuItem::of(S::Fullscreen)}},
      {"Window",
       {MenuItem::of(S::Minimize), MenuItem::of(S::Maximize), MenuItem::separator(), MenuItem::of(S::CloseWindow)}},
      {"Help", {}},
  };
}

// Works on positions in the bar from standard_menu_bar: menu 0 is the app's, menu 1 is File. The
// app menu goes from About, separator, Quit to about, separator, settings, separator, Quit.
void add_own_items(MenuBar& bar) {
  if (bar.empty()) return;
  auto& app_items = bar[0].items;
  // The standard About goes out because the custom one carries an id, which handle_menu_event
  // needs to open the panel.
  if (!app_items.empty()) app_items.erase(app_items.begin());
  app_items.insert(app_items.begin(), MenuItem::custom("about", "About " + std::string(manifest::kProductName)));
  // Clamps the position to the end, so a shorter menu gets the item appended instead of an
  // iterator past its end.
  auto at = [&](std::size_t i) { return app_items.begin() + static_cast<std::ptrdiff_t>(std::min(i, app_items.size())); };
  app_items.insert(at(2), MenuItem::custom("settings", "Settings…", "CmdOrCtrl+,"));
  app_items.insert(at(3), MenuItem::separator());
  if (bar.size() < 2) return;
  auto& file = bar[1].items;
  file.insert(file.begin(), MenuItem::custom("new_session", "New Session", "CmdOrCtrl+N"));
  file.insert(file.begin() + 1, MenuItem::separator());
}

// The ids must match those given in add_own_items; an id not listed here does nothing.
void handle_menu_event(std::string_view id, Events& events, korvelith_native::WebShell& shell) {
  if (id == "settings") events.emit(event_names::kMenuSettings);
  else if (id == "new_session") events.emit(event_names::kMenuNewSession);
  else if (id == "about") show_about_panel(shell, manifest::kVersion);
}

std::expected<void, std::string> install(korvelith_native::WebShell& shell, Events& events) {
  auto bar = standard_menu_bar();
  add_own_items(bar);
  // The handler keeps references, so events and shell must both outlive the installed menu.
  return shell.set_menu_bar(bar, [&events, &shell](std::string id) { handle_menu_event(id, events, shell); });
}

}  // namespace korvelith_lib::app_menu

namespace korvelith_lib {

void show_about_panel(korvelith_native::WebShell& shell, std::string_view version) {
  korvelith_native::AboutInfo info;
  info.name = std::string(manifest::kProductName);
  info.version_text = "Version " + std::string(version);
  info.copyright = std::string(kCopyright);
  info.comments = std::string(manifest::kDescription);
  info.icon_png = korvelith_native::glyph_png(256);
  shell.show_about(info);
}

void apply_menu_symbols(korvelith_native::MenuBar& bar) {
  if (bar.empty()) return;
  auto& items = bar[0].items;
  auto give = [&](std::size_t at, const char* icon) {
    // A missing position or a separator is skipped, so a bar with fewer items is left without that
    // icon.
    if (at < items.size() && items[at].kind != korvelith_native::MenuItem::Kind::Separator) items[at].icon = icon;
  };
  give(0, "help-about");
  // Index 2 is settings, after about and the separator; moving items in add_own_items means
  // changing this too.
  give(2, "preferences-system");
}

std::expected<void, std::string> apply_menu_symbols(korvelith_native::WebShell& shell) {
  return shell.edit_menu_bar([](korvelith_native::MenuBar& bar) { apply_menu_symbols(bar); });
}

}  // namespace korvelith_lib
