// The menu bar (custom and standard items with their accelerators) and the About window.

#include "web_shell/shell.hpp"

#include <cstdlib>
#include <thread>

namespace korvelith_native {

std::string_view standard_item_text(StandardItem item) {
  switch (item) {
    case StandardItem::About: return "About";
    case StandardItem::Quit: return "Quit";
    case StandardItem::CloseWindow: return "Close Window";
    case StandardItem::Undo: return "Undo";
    case StandardItem::Redo: return "Redo";
    case StandardItem::Cut: return "Cut";
    case StandardItem::Copy: return "Copy";
    case StandardItem::Paste: return "Paste";
    case StandardItem::SelectAll: return "Select All";
    case StandardItem::Fullscreen: return "Full Screen";
    case StandardItem::Minimize: return "Minimize";
    case StandardItem::Maximize: return "Maximize";
  }
  return "";
}

std::optional<std::string> toolkit_accelerator(std::string_view accelerator) {
  std::string out;
  std::string_view rest = accelerator;
  std::optional<std::string> key;
  while (!rest.empty()) {
    // "+" alone is a key, so split at a "+" that has something before it.
    std::size_t plus = rest.find('+', 1);
    std::string_view part = rest.substr(0, plus);
    rest = plus == std::string_view::npos ? std::string_view{} : rest.substr(plus + 1);
    if (key) return std::nullopt;  // a modifier after the key
    std::string lower;
    for (char c : part) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "commandorcontrol" || lower == "cmdorctrl" || lower == "command" || lower == "cmd") out += "<Primary>";
    else if (lower == "control" || lower == "ctrl") out += "<Control>";
    else if (lower == "alt" || lower == "option") out += "<Alt>";
    else if (lower == "shift") out += "<Shift>";
    else if (lower == "super" || lower == "meta") out += "<Super>";
    else {
      guint keyval = 0;
      if (part.size() == 1) {
        keyval = gdk_unicode_to_keyval(static_cast<guint32>(static_cast<unsigned char>(lower[0])));
      } else {
        std::string name(part);
        if (lower == "space") name = "space";
        else if (lower == "enter" || lower == "return") name = "Return";
        else if (lower == "esc" || lower == "escape") name = "Escape";
        else if (lower == "plus") name = "plus";
        keyval = gdk_keyval_from_name(name.c_str());
      }
      if (keyval == 0 || keyval == GDK_KEY_VoidSymbol) return std::nullopt;
      const char* name = gdk_keyval_name(keyval);
      if (!name) return std::nullopt;
      key = name;
    }
  }
  if (!key) return std::nullopt;
  return out + *key;
}

}  // namespace korvelith_native

namespace korvelith_native::gtk {

std::expected<void, std::string> GtkWebShell::set_menu_bar(const MenuBar& bar,
                                              std::function<void(std::string id)> chosen) {
  menu_chosen_ = std::move(chosen);
  menu_bar_ = bar;
  GMenu* menubar = g_menu_new();
  GActionMap* actions = G_ACTION_MAP(app_);
  for (const auto& sub : bar) {
    GMenu* submenu = g_menu_new();
    GMenu* section = g_menu_new();
    auto close_section = [&] {
      if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0)
        g_menu_append_section(submenu, nullptr, G_MENU_MODEL(section));
      g_object_unref(section);
    };
    for (const auto& item : sub.items) {
      if (item.kind == MenuItem::Kind::Separator) {
        // GTK draws a separator between sections.
        close_section();
        section = g_menu_new();
        continue;
      }
      std::string name, text, accel = item.accelerator;
      if (item.kind == MenuItem::Kind::Custom) {
        if (item.id.empty()) {
          g_object_unref(section);
          g_object_unref(submenu);
          g_object_unref(menubar);
          return std::unexpected(std::string("a menu item needs an id"));
        }
        name = "menu-item-" + std::to_string(menu_ids_.size());
        menu_ids_.push_back(item.id);
        text = item.text;
        GSimpleAction* a = g_simple_action_new(name.c_str(), nullptr);
        g_signal_connect(a, "activate", G_CALLBACK(+[](GSimpleAction* action, GVariant*, gpointer self) {
                           auto* s = static_cast<GtkWebShell*>(self);
                           s->on_custom_item(g_action_get_name(G_ACTION(action)));
                         }),
                         this);
        g_action_map_add_action(actions, G_ACTION(a));
        g_object_unref(a);
      } else {
        name = standard_action(item.standard);
        text = std::string(standard_item_text(item.standard));
        if (accel.empty()) accel = standard_accelerator(item.standard);
      }
      std::string detailed = "app." + name;
      GMenuItem* entry = g_menu_item_new(text.c_str(), detailed.c_str());
      if (!item.icon.empty()) {
        GIcon* icon = g_themed_icon_new(item.icon.c_str());
        g_menu_item_set_icon(entry, icon);
        g_object_unref(icon);
      }
      g_menu_append_item(section, entry);
      g_object_unref(entry);
      if (!accel.empty()) {
        auto toolkit = toolkit_accelerator(accel);
        if (!toolkit) {
          g_object_unref(section);
          g_object_unref(submenu);
          g_object_unref(menubar);
          return std::unexpected("not an accelerator: " + accel);
        }
        const char* accels[] = {toolkit->c_str(), nullptr};
        gtk_application_set_accels_for_action(app_, detailed.c_str(), accels);
      }
    }
    close_section();
    g_menu_append_submenu(menubar, sub.text.c_str(), G_MENU_MODEL(submenu));
    g_object_unref(submenu);
  }
  install_standard_actions();
  gtk_application_set_menubar(app_, G_MENU_MODEL(menubar));
  g_object_unref(menubar);
  return {};
}

std::expected<void, std::string> GtkWebShell::edit_menu_bar(const std::function<void(MenuBar&)>& edit) {
  if (std::this_thread::get_id() != main_thread_ || !menu_bar_) return {};
  MenuBar bar = *menu_bar_;
  edit(bar);
  // The same handler again; the actions of the earlier bar stay registered, unused.
  auto chosen = menu_chosen_;
  return set_menu_bar(bar, std::move(chosen));
}

void GtkWebShell::show_about(const AboutInfo& info) {
  if (std::this_thread::get_id() != main_thread_) return;  // the toolkit is not ours to touch here
  if (!about_) {
    about_ = gtk_about_dialog_new();
    g_signal_connect(about_, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer) {
                       gtk_widget_hide(GTK_WIDGET(d));
                     }),
                     nullptr);
    g_signal_connect(about_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  }
  GtkAboutDialog* about = GTK_ABOUT_DIALOG(about_);
  gtk_about_dialog_set_program_name(about, info.name.c_str());
  gtk_about_dialog_set_version(about, info.version_text.c_str());
  gtk_about_dialog_set_copyright(about, info.copyright.c_str());
  gtk_about_dialog_set_comments(about, info.comments.empty() ? nullptr : info.comments.c_str());
  GdkPixbuf* logo = nullptr;
  if (!info.icon_png.empty()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(info.icon_png.data()), info.icon_png.size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* full = gdk_pixbuf_loader_get_pixbuf(loader))
        logo = gdk_pixbuf_scale_simple(full, 128, 128, GDK_INTERP_BILINEAR);
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }
  if (logo) {
    gtk_about_dialog_set_logo(about, logo);
    g_object_unref(logo);
  } else {
    gtk_about_dialog_set_logo_icon_name(about, options_.app_id.c_str());
  }
  gtk_window_present(GTK_WINDOW(about_));
}

void GtkWebShell::on_custom_item(const char* action) {
  std::string_view name(action ? action : "");
  constexpr std::string_view prefix = "menu-item-";
  if (!name.starts_with(prefix)) return;
  std::size_t index = std::strtoul(std::string(name.substr(prefix.size())).c_str(), nullptr, 10);
  if (index < menu_ids_.size() && menu_chosen_) menu_chosen_(menu_ids_[index]);
}

const char* GtkWebShell::standard_action(StandardItem item) {
  switch (item) {
    case StandardItem::About: return "std-about";
    case StandardItem::Quit: return "std-quit";
    case StandardItem::CloseWindow: return "std-close";
    case StandardItem::Undo: return "std-undo";
    case StandardItem::Redo: return "std-redo";
    case StandardItem::Cut: return "std-cut";
    case StandardItem::Copy: return "std-copy";
    case StandardItem::Paste: return "std-paste";
    case StandardItem::SelectAll: return "std-select-all";
    case StandardItem::Fullscreen: return "std-fullscreen";
    case StandardItem::Minimize: return "std-minimize";
    case StandardItem::Maximize: return "std-maximize";
  }
  return "std-none";
}

std::string GtkWebShell::standard_accelerator(StandardItem item) {
  switch (item) {
    case StandardItem::Quit: return "CmdOrCtrl+Q";
    case StandardItem::CloseWindow: return "CmdOrCtrl+W";
    case StandardItem::Fullscreen: return "F11";
    default: return {};  // editing keys are the web view's own
  }
}

Window* GtkWebShell::active_window() const {
  GtkWindow* active = gtk_application_get_active_window(app_);
  for (auto& [label, w] : windows_)
    if (GTK_WINDOW(w->window) == active) return w.get();
  return nullptr;
}

void GtkWebShell::install_standard_actions() {
  if (standard_installed_) return;
  standard_installed_ = true;
  struct Entry {
    StandardItem item;
    void (*run)(GtkWebShell*, Window*);
  };
  static const Entry entries[] = {
      {StandardItem::About, [](GtkWebShell* s, Window*) { s->on_custom_item_id("about"); }},
      {StandardItem::Quit, [](GtkWebShell* s, Window*) { s->quit(); }},
      {StandardItem::CloseWindow, [](GtkWebShell*, Window* w) { if (w) gtk_window_close(GTK_WINDOW(w->window)); }},
      {StandardItem::Undo, [](GtkWebShell*, Window* w) { if (w) webkit_web_view_execute_editing_command(w->view, WEBKIT_EDITING_COMMAND_UNDO); }},
      {StandardItem::Redo, [](GtkWebShell*, Window* w) { if (w) webkit_web_view_execute_editing_command(w->view, WEBKIT_EDITING_COMMAND_REDO); }},
      {StandardItem::Cut, [](GtkWebShell*, Window* w) { if (w) webkit_web_view_execute_editing_command(w->view, WEBKIT_EDITING_COMMAND_CUT); }},
      {StandardItem::Copy, [](GtkWebShell*, Window* w) { if (w) webkit_web_view_execute_editing_command(w->view, WEBKIT_EDITING_COMMAND_COPY); }},
      {StandardItem::Paste, [](GtkWebShell*, Window* w) { if (w) webkit_web_view_execute_editing_command(w->view, WEBKIT_EDITING_COMMAND_PASTE); }},
      {StandardItem::SelectAll, [](GtkWebShell*, Window* w) { if (w) webkit_web_view_execute_editing_command(w->view, WEBKIT_EDITING_COMMAND_SELECT_ALL); }},
      {StandardItem::Fullscreen, [](GtkWebShell*, Window* w) {
         if (!w) return;
         GdkWindow* gdk = gtk_widget_get_window(w->window);
         if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN)) gtk_window_unfullscreen(GTK_WINDOW(w->window));
         else gtk_window_fullscreen(GTK_WINDOW(w->window));
       }},
      {StandardItem::Minimize, [](GtkWebShell*, Window* w) { if (w) gtk_window_iconify(GTK_WINDOW(w->window)); }},
      {StandardItem::Maximize, [](GtkWebShell*, Window* w) { if (w) gtk_window_maximize(GTK_WINDOW(w->window)); }},
  };
  for (const Entry& e : entries) {
    GSimpleAction* a = g_simple_action_new(standard_action(e.item), nullptr);
    g_signal_connect(a, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer entry) {
                       auto* en = static_cast<const Entry*>(entry);
                       GtkWebShell* shell = GtkWebShell::current();
                       if (!shell) return;
                       en->run(shell, shell->active_window());
                     }),
                     const_cast<Entry*>(&e));
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(a));
    g_object_unref(a);
  }
}

// The standard About entry asks the app as a custom one would.
void GtkWebShell::on_custom_item_id(const std::string& id) {
  if (menu_chosen_) menu_chosen_(id);
}

}  // namespace korvelith_native::gtk
