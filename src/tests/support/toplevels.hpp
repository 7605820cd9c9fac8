#pragma once

// Finding the app's GTK windows by label, for GUI tests that look past the shell's own API.

#include <gtk/gtk.h>

#include <string_view>

namespace korvelith_lib::toplevels {

// The toplevel whose widget name is `name` (the shell names each window by its label).
inline GtkWidget* named(std::string_view name) {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it; it = it->next) {
    if (name == gtk_widget_get_name(GTK_WIDGET(it->data))) found = GTK_WIDGET(it->data);
  }
  g_list_free(all);
  return found;
}

}  // namespace korvelith_lib::toplevels
