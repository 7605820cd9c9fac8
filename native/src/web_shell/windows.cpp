// The windows and their web views: how a window spec becomes a toolkit window, what a
// page may ask of its window, and the window's own signals.

#include "web_shell/shell.hpp"

#include <algorithm>
#include <cstdlib>

namespace korvelith_native::gtk {

// Builds GTK windows that each hold one WebKit view, and lets callers address them by label.
// open_window fills a Window record, connects the signals with that record as their data, starts
// the page and puts the record into windows_. The other methods look the label up there and report
// an unknown one as false or an empty optional. The static handlers come back the other way: they
// go from the record to its shell and ask the handlers in options_. A destroyed window leaves
// windows_ through on_destroy, before the closed handler hears of it.
bool GtkWebShell::open_window(const WindowSpec& spec) {
  if (windows_.contains(spec.label)) return false;
  auto w = std::make_unique<Window>();
  w->label = spec.label;
  w->shell = this;

  w->window = gtk_application_window_new(app_);
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(w->window), spec.menu_bar);
  gtk_widget_set_name(w->window, spec.label.c_str());  // the label names the window for the toolkit too
  if (!spec.focusable) gtk_window_set_accept_focus(win, FALSE);
  if (spec.all_workspaces) gtk_window_stick(win);
  gtk_window_set_title(win, spec.title.c_str());
  gtk_window_set_default_size(win, spec.width, spec.height);
  if (spec.min_width > 0 || spec.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = spec.min_width;
    geometry.min_height = spec.min_height;
    gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (spec.resizable) {
    gtk_window_set_resizable(win, TRUE);
  } else {
    // A fixed size through the size hints (minimum = maximum): a window GTK itself calls
    // unresizable takes its content's natural size instead of the one asked for.
    GdkGeometry fixed{};
    fixed.min_width = fixed.max_width = spec.width;
    fixed.min_height = fixed.max_height = spec.height;
    gtk_window_set_geometry_hints(win, nullptr, &fixed, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }
  // GTK was never told that a pinned window is unresizable and still reports it as resizable. This
  // flag holds the real answer, and both window_state and set_size depend on it.
  w->resizable = spec.resizable;
  gtk_window_set_decorated(win, spec.decorated);
  gtk_window_set_keep_above(win, spec.always_on_top);
  gtk_window_set_skip_taskbar_hint(win, spec.skip_taskbar);
  gtk_window_set_skip_pager_hint(win, spec.skip_taskbar);
  gtk_window_set_focus_on_map(win, spec.focus_on_show);
  // The position goes to GTK unscaled, in logical pixels, whereas move_to takes physical ones and
  // divides by the scale.
  if (spec.position) gtk_window_move(win, spec.position->first, spec.position->second);
  if (spec.transparent) {
    // The visual has to be chosen before the window is realized, so this comes ahead of any show.
    // Without an RGBA visual the window keeps its default one, and app-paintable still stops GTK
    // from drawing the theme's background.
    GdkScreen* screen = gtk_widget_get_screen(w->window);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(w->window, visual);
    gtk_widget_set_app_paintable(w->window, TRUE);
  }

  // The record keeps this creation reference until on_destroy gives it back.
  w->content = webkit_user_content_manager_new();
  install_page_script(w->content, spec.label, options_.test_hooks);
  // Script and handler are in place before the page starts to load, so its first scripts can
  // already post messages.
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content, kHandlerName, nullptr);
  g_signal_connect(w->content, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                   G_CALLBACK(&GtkWebShell::on_message), w.get());

  // A window's page runs in the web process of the windows already open (a related
  // view): one process for the app's pages instead of one each.
  WebKitWebView* related = nullptr;
  // The loop does not stop at the first match: with several windows open, the last one in map
  // order becomes the related view.
  for (auto& [label, other] : windows_)
    if (other->view) related = other->view;
  // A related view takes its web context from the other view, so the context is named only for the
  // first window. The content manager is passed in both cases, because its page script was given
  // this window's own label.
  w->view = related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                   "user-content-manager", w->content, nullptr))
                    : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(),
                                                   "user-content-manager", w->content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(settings, std::getenv("KORVELITH_DEVTOOLS") != nullptr);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings,
                                                              std::getenv("KORVELITH_WEB_CONSOLE") != nullptr);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Timers in a hidden page are slowed by the engine; a window that must keep working while hidden
  // asks for that to be off.
  if (!spec.background_throttling) set_feature(settings, "HiddenPageDOMTimerThrottling", false);
  if (spec.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  }
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(&GtkWebShell::on_decide_policy), w.get());
  g_signal_connect(w->view, "context-menu", G_CALLBACK(&GtkWebShell::on_context_menu), nullptr);
  // The pages draw their own tooltips, inside the window: the engine's, a window the
  // toolkit places, ran past the screen's edge and stayed up once the pointer had left.
  g_signal_connect(w->view, "query-tooltip",
                   G_CALLBACK(+[](GtkWidget* view, gint, gint, gboolean, GtkTooltip*, gpointer) -> gboolean {
                     // Returning FALSE alone would let the emission run on to the web view's own
                     // handler, which could still show a tooltip. Stopping the emission keeps that
                     // handler from running.
                     g_signal_stop_emission_by_name(view, "query-tooltip");
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(w->window, "delete-event", G_CALLBACK(&GtkWebShell::on_delete), w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(&GtkWebShell::on_destroy), w.get());
  g_signal_connect(w->view, "load-changed", G_CALLBACK(&GtkWebShell::on_load_changed), w.get());
  g_signal_connect(w->window, "map", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     apply_input_shape(static_cast<Window*>(data));
                   }),
                   w.get());

  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));
  webkit_web_view_load_uri(w->view, app_url(spec.route).c_str());
  if (spec.visible) gtk_widget_show(w->window);
  // Moving the unique_ptr hands over ownership but leaves the Window at the same address, so the
  // raw pointers given to the signals above stay valid. Until this line find does not know the
  // label.
  windows_.emplace(spec.label, std::move(w));
  return true;
}

bool GtkWebShell::has_window(std::string_view label) const { return find(label) != nullptr; }

bool GtkWebShell::show(std::string_view label) {
  Window* w = find(label);
  if (!w) return false;
  gtk_widget_show(w->window);
  gtk_window_deiconify(GTK_WINDOW(w->window));
  // Presenting hands over the keyboard focus, which a window that takes none must not get.
  if (gtk_window_get_accept_focus(GTK_WINDOW(w->window))) gtk_window_present(GTK_WINDOW(w->window));
  return true;
}

// The widget and its page stay alive, so a later show brings back the same page without a reload.
bool GtkWebShell::hide(std::string_view label) {
  Window* w = find(label);
  if (!w) return false;
  gtk_widget_hide(w->window);
  return true;
}

// Closing this way raises delete-event, so on_delete may still refuse. True means that the window
// was found, not that it is gone.
bool GtkWebShell::request_close(std::string_view label) {
  Window* w = find(label);
  if (!w) return false;
  gtk_window_close(GTK_WINDOW(w->window));
  return true;
}

bool GtkWebShell::is_visible(std::string_view label) const {
  Window* w = find(label);
  return w && gtk_widget_get_visible(w->window);
}

bool GtkWebShell::any_visible() const {
  for (auto& [label, w] : windows_) {
    if (gtk_widget_get_visible(w->window)) return true;
  }
  return false;
}

std::optional<std::pair<int, int>> GtkWebShell::size(std::string_view label) const {
  Window* w = find(label);
  if (!w) return std::nullopt;
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
  return std::pair{width, height};
}

// The labels are copies, so a caller can close windows while it walks the list.
std::vector<std::string> GtkWebShell::labels() const {
  std::vector<std::string> out;
  for (auto& [label, w] : windows_) out.push_back(label);
  return out;
}

// Sizes and position are in the toolkit's logical pixels; scale_factor is what a caller needs to
// turn them into physical ones.
std::optional<WebShell::WindowState> GtkWebShell::window_state(std::string_view label) const {
  Window* w = find(label);
  if (!w) return std::nullopt;
  GtkWindow* win = GTK_WINDOW(w->window);
  WindowState st;
  st.title = gtk_window_get_title(win) ? gtk_window_get_title(win) : "";
  st.visible = gtk_widget_get_visible(w->window);
  st.focused = gtk_window_is_active(win);
  st.maximized = gtk_window_is_maximized(win);
  st.decorated = gtk_window_get_decorated(win);
  // Both must agree: the flag covers windows pinned by size hints, which GTK itself still calls
  // resizable.
  st.resizable = w->resizable && gtk_window_get_resizable(win);
  // A window that has not been realized has no GdkWindow, so the values read in this block keep
  // the defaults of WindowState.
  if (GdkWindow* gdk = gtk_widget_get_window(w->window)) {
    GdkWindowState state = gdk_window_get_state(gdk);
    st.minimized = state & GDK_WINDOW_STATE_ICONIFIED;
    st.fullscreen = state & GDK_WINDOW_STATE_FULLSCREEN;
    st.always_on_top = state & GDK_WINDOW_STATE_ABOVE;
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    st.outer_width = frame.width;
    st.outer_height = frame.height;
  }
  gtk_window_get_position(win, &st.x, &st.y);
  gtk_window_get_size(win, &st.width, &st.height);
  // No frame was measured, so the inner size stands in: a window of 800 by 600 then reports 800 by
  // 600 as its outer size too.
  if (st.outer_width == 0) {
    st.outer_width = st.width;
    st.outer_height = st.height;
  }
  st.scale_factor = gtk_widget_get_scale_factor(w->window);
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  st.dark = dark;
  return st;
}

bool GtkWebShell::set_theme(std::string_view label, std::optional<std::string> theme) {
  if (!find(label)) return false;
  // GTK 3 keeps one preference for the whole app; the pages set the same theme.
  GtkSettings* settings = gtk_settings_get_default();
  // The desktop's preference is read once, before the first write below replaces it. Read later,
  // it would return what a page had set.
  if (!default_dark_) {
    gboolean dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    default_dark_ = dark;
  }
  // With a dark desktop, "light" gives false, and a later call without a theme gives true again
  // from the stored default. A name other than "dark" counts as light.
  bool dark = theme ? *theme == "dark" : *default_dark_;
  g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
  return true;
}

// The toolkit's move drag needs the pointer's position on the screen. The request comes without a
// mouse event, so the position is asked from the device, button 1 is assumed and the current time
// stands in for the event's.
bool GtkWebShell::start_dragging(std::string_view label) {
  Window* w = find(label);
  if (!w) return false;
  GdkDisplay* display = gtk_widget_get_display(w->window);
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return false;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(w->window), 1, x, y, GDK_CURRENT_TIME);
  return true;
}

bool GtkWebShell::toggle_maximize(std::string_view label) {
  Window* w = find(label);
  if (!w) return false;
  GtkWindow* win = GTK_WINDOW(w->window);
  if (gtk_window_is_maximized(win)) gtk_window_unmaximize(win);
  else gtk_window_maximize(win);
  return true;
}

bool GtkWebShell::set_ignore_mouse(std::string_view label, bool ignore) {
  Window* w = find(label);
  if (!w) return false;
  w->ignore_mouse = ignore;
  apply_input_shape(w);
  return true;
}

namespace {

GdkMonitor* primary_or_first(GdkDisplay* display) {
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  // Without a desktop to name one, X servers still have a first monitor.
  if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  return monitor;
}

// The toolkit gives the work area in logical pixels; the scale turns it into physical ones.
MonitorArea area_of(GdkMonitor* monitor) {
  GdkRectangle work{};
  gdk_monitor_get_workarea(monitor, &work);
  // At scale 2, a work area of 1920 by 1053 at (0, 27) becomes 3840 by 2106 at (0, 54). The lower
  // bound of 1 keeps a zero scale from wiping out the area.
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  return MonitorArea{work.x * scale, work.y * scale, work.width * scale, work.height * scale,
                     static_cast<double>(scale)};
}

}  // namespace

// This is the full width in logical pixels, panels included; primary_monitor gives the work area
// in physical pixels instead.
std::optional<int> GtkWebShell::primary_monitor_width() const {
  GdkMonitor* monitor = primary_or_first(gdk_display_get_default());
  if (!monitor) return std::nullopt;
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(monitor, &geometry);
  return geometry.width;
}

std::optional<MonitorArea> GtkWebShell::pointer_monitor() const {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::nullopt;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // The toolkit's lookup falls back to the nearest monitor; only the one holding the
  // pointer counts here.
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle geometry{};
    gdk_monitor_get_geometry(monitor, &geometry);
    // The right and bottom edges are excluded, so neighbours do not both claim a pointer. With two
    // monitors 1920 wide side by side, x = 1919 is on the first and x = 1920 on the second.
    if (x >= geometry.x && x < geometry.x + geometry.width && y >= geometry.y && y < geometry.y + geometry.height)
      return area_of(monitor);
  }
  return std::nullopt;
}

std::optional<MonitorArea> GtkWebShell::primary_monitor() const {
  GdkMonitor* monitor = primary_or_first(gdk_display_get_default());
  if (!monitor) return std::nullopt;
  return area_of(monitor);
}

bool GtkWebShell::set_size(std::string_view label, int width, int height) {
  Window* w = find(label);
  if (!w) return false;
  GtkWindow* win = GTK_WINDOW(w->window);
  if (!w->resizable) {
    // Its size hints pin an unresizable window to one size: they move with it.
    GdkGeometry fixed{};
    // The hints must change before the resize below, or the old minimum and maximum would hold the
    // window at its former size.
    fixed.min_width = fixed.max_width = width;
    fixed.min_height = fixed.max_height = height;
    gtk_window_set_geometry_hints(win, nullptr, &fixed,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }
  // The default size counts for a window not shown yet, the resize for one already on screen.
  gtk_window_set_default_size(win, width, height);
  gtk_window_resize(win, width, height);
  return true;
}

bool GtkWebShell::move_to(std::string_view label, int x, int y) {
  Window* w = find(label);
  if (!w) return false;
  // The caller gives physical pixels and GTK wants logical ones: at scale 2, x = 301 becomes 150,
  // as the division drops the remainder.
  const int scale = std::max(1, gtk_widget_get_scale_factor(w->window));
  gtk_window_move(GTK_WINDOW(w->window), x / scale, y / scale);
  return true;
}

// Finds an engine feature by its identifier. An engine that does not know the name leaves the
// settings as they are, without an error. The features belong to the list, so it is released only
// after the loop.
void GtkWebShell::set_feature(WebKitSettings* settings, std::string_view identifier, bool enabled) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (identifier == webkit_feature_get_identifier(feature)) {
      webkit_settings_set_feature_enabled(settings, feature, enabled);
      break;
    }
  }
  webkit_feature_list_unref(features);
}

// TRUE tells WebKit that the decision has been made here; FALSE leaves it to the default, which
// lets the navigation go on. Other decision types, such as those about a response, are passed on
// untouched.
gboolean GtkWebShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* w = static_cast<Window*>(data);
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  auto& guard = w->shell->options_.handlers.navigation;
  // A guard decides alone when there is one; the own-page test applies only without it. A missing
  // address reaches the guard as an empty string.
  bool allowed = guard ? guard(w->label, uri ? uri : "") : is_own_page(uri);
  // A new window never opens: the guard has had its say on the address (a web link
  // goes to the browser).
  if (!allowed || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

gboolean GtkWebShell::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                      gpointer) {
  // The engine's page menu (Back, Forward, Stop, Reload) would reload the whole UI and drop
  // what is on screen; a text field keeps its menu, for Cut, Copy and Paste, and text
  // selected elsewhere (an answer in the chat) keeps Copy.
  const bool editable = webkit_hit_test_result_context_is_editable(hit);
  if (!editable && !webkit_hit_test_result_context_is_selection(hit)) return TRUE;
  for (GList* item = webkit_context_menu_get_items(menu); item;) {
    // Removing an entry frees its list node, so the next one is fetched first.
    GList* next = item->next;
    auto* entry = WEBKIT_CONTEXT_MENU_ITEM(item->data);
    const WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(entry);
    // Outside a text field Copy is the one entry that stays; separators go as well. In a text
    // field the switch below drops the four navigation entries and keeps the rest.
    bool keep = action == WEBKIT_CONTEXT_MENU_ACTION_COPY;
    if (editable) {
      switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
        case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
        case WEBKIT_CONTEXT_MENU_ACTION_STOP:
        case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
          break;
        default:
          keep = true;
          break;
      }
    }
    if (!keep) webkit_context_menu_remove(menu, entry);
    item = next;
  }
  // TRUE suppresses the menu, so that nothing opens when no entry is left.
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

// TRUE keeps the window open. With no handler, or one that answers false, GTK goes on to destroy
// the window and on_destroy follows.
gboolean GtkWebShell::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  auto& handler = w->shell->options_.handlers.close_requested;
  return handler && handler(w->label) ? TRUE : FALSE;
}

void GtkWebShell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_STARTED) return;
  auto* w = static_cast<Window*>(data);
  if (w->shell->options_.handlers.page_loading) w->shell->options_.handlers.page_loading(w->label);
}

void GtkWebShell::on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  GtkWebShell* shell = w->shell;
  auto it = shell->windows_.find(w->label);
  if (it == shell->windows_.end()) return;
  // The record is taken out of the map but kept alive to the end of this function, since its label
  // is still needed. By the time closed runs, the label is free and the handler may open a new
  // window under it.
  std::unique_ptr<Window> owned = std::move(it->second);
  shell->windows_.erase(it);
  owned->window = nullptr;
  g_object_unref(owned->content);
  if (shell->options_.handlers.closed) shell->options_.handlers.closed(owned->label);
}

// An empty input region lets every click through; the shape is lost when the window is
// unrealized, so it is set again whenever the window is mapped.
void GtkWebShell::apply_input_shape(Window* w) {
  GdkWindow* gdk = gtk_widget_get_window(w->window);
  // Before the window is realized there is nothing to shape; ignore_mouse remembers the wish and
  // the map handler applies it later.
  if (!gdk) return;
  if (w->ignore_mouse) {
    cairo_region_t* none = cairo_region_create();
    gdk_window_input_shape_combine_region(gdk, none, 0, 0);
    cairo_region_destroy(none);
  } else {
    // A null region removes the shape, so the whole window takes the mouse again.
    gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
  }
}

}  // namespace korvelith_native::gtk
