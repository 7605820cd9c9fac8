// GTK 3 + WebKitGTK 4.1 implementation of the desktop shell.

#include "korvelith_native/web_shell.hpp"

#include "korvelith_core/json.hpp"
#include "korvelith_core/log.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace korvelith_native {

// Runs the desktop shell on one GtkApplication: run starts the main loop, the first activation
// calls the ready handler, and from there windows, menus and dialogs are made. Pages load through
// the app's own URI scheme, answered by the serve handler, and talk to the core through script
// messages that get one reply each. Events go the other way, as calls into the page. The windows
// live in a map by label, and their signals carry raw pointers to its records, so a record must
// outlast its widget. Work from other threads reaches GTK through invoke_on_main.
std::string app_url(std::string_view route) {
  std::string url(kAppOrigin);
  url += '/';
  url += route;
  return url;
}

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
  // Reached only by a value outside the enum; the menu entry would then have an empty text.
  return "";
}

// Turns "CmdOrCtrl+Shift+Z" into "<Primary><Shift>z", the form GTK parses. Modifiers may come in
// any order but the key must be last, and there must be exactly one. Nothing comes back for an
// empty text, an unknown key name, or modifiers alone such as "Ctrl+".
std::optional<std::string> toolkit_accelerator(std::string_view accelerator) {
  std::string out;
  std::string_view rest = accelerator;
  std::optional<std::string> key;
  while (!rest.empty()) {
    // "+" alone is a key, so split at a "+" that has something before it.
    std::size_t plus = rest.find('+', 1);
    // "Ctrl++" splits at index 4 into "Ctrl" and "+". The search in the remaining "+" starts at
    // index 1 and finds nothing, so the whole rest becomes the key and the result is
    // "<Control>plus".
    std::string_view part = rest.substr(0, plus);
    rest = plus == std::string_view::npos ? std::string_view{} : rest.substr(plus + 1);
    if (key) return std::nullopt;  // a modifier after the key
    std::string lower;
    // Only ASCII letters are lowered, by hand, so the result does not depend on the locale.
    for (char c : part) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "commandorcontrol" || lower == "cmdorctrl" || lower == "command" || lower == "cmd") out += "<Primary>";
    else if (lower == "control" || lower == "ctrl") out += "<Control>";
    else if (lower == "alt" || lower == "option") out += "<Alt>";
    else if (lower == "shift") out += "<Shift>";
    else if (lower == "super" || lower == "meta") out += "<Super>";
    else {
      guint keyval = 0;
      if (part.size() == 1) {
        // The lowered letter is used, so "Z" and "z" give the same key; a capital needs Shift to
        // be named as a modifier.
        keyval = gdk_unicode_to_keyval(static_cast<guint32>(static_cast<unsigned char>(lower[0])));
      } else {
        // Key names in GDK are case-sensitive. The common ones are mapped whatever their case;
        // others, such as "F11", must already be spelled as GDK has them.
        std::string name(part);
        if (lower == "space") name = "space";
        else if (lower == "enter" || lower == "return") name = "Return";
        else if (lower == "esc" || lower == "escape") name = "Escape";
        else if (lower == "plus") name = "plus";
        keyval = gdk_keyval_from_name(name.c_str());
      }
      if (keyval == 0 || keyval == GDK_KEY_VoidSymbol) return std::nullopt;
      // Going back from the value to its name gives GTK's own spelling, for example "plus" for the
      // character "+".
      const char* name = gdk_keyval_name(keyval);
      if (!name) return std::nullopt;
      key = name;
    }
  }
  if (!key) return std::nullopt;
  return out + *key;
}

namespace {

constexpr const char* kHandlerName = "korvelith";

// Runs `fn` on the default main context: at once when called on its owner, else queued.
void invoke_on_main(std::function<void()> fn, bool always_queue = false) {
  // The callable moves to the heap because it may run after this call has returned. The destroy
  // notification frees it once it has run, or when its source is removed without running.
  auto* heap = new std::function<void()>(std::move(fn));
  auto run = [](gpointer data) -> gboolean {
    (*static_cast<std::function<void()>*>(data))();
    // Ends the source after one run; any other answer would call the function again.
    return G_SOURCE_REMOVE;
  };
  auto destroy = [](gpointer data) { delete static_cast<std::function<void()>*>(data); };
  if (always_queue) {
    // Queues even on the main thread, so the function runs after the caller has returned to the
    // loop and never inside the caller.
    g_idle_add_full(G_PRIORITY_DEFAULT, run, heap, destroy);
  } else {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run, heap, destroy);
  }
}

bool is_own_page(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  // The slash must follow at once: a longer host that merely begins with the origin is refused,
  // and so is the bare origin without a slash.
  return u.starts_with(kAppOrigin) && u.size() > kAppOrigin.size() && u[kAppOrigin.size()] == '/';
}

class GtkWebShell;
GtkWebShell* g_shell = nullptr;  // the scheme handler's target; one shell per process

// One open window. The toolkit owns window and view, which are borrowed here, while content is a
// reference this side has to release. Signal handlers keep raw pointers to the record, so it must
// stay at one address for as long as the widget can emit.
struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  GtkWebShell* shell = nullptr;
  // Kept here because the toolkit loses the input shape when the window is unrealized;
  // apply_input_shape reads it again on each map.
  bool ignore_mouse = false;
  // The size hints, not GTK's own setting, make a window fixed, so this is the one place that
  // knows.
  bool resizable = true;
};

// Methods that touch GTK directly belong on the main thread. post, send_event and quit hand their
// work to the main context and can be called from elsewhere; their functions capture the shell, so
// it must still exist when they run.
class GtkWebShell final : public WebShell {
 public:
  explicit GtkWebShell(Options options) : options_(std::move(options)) {
    // With the default flags a second launch under the same app id activates the first process
    // instead, which reaches on_activate there. The non-unique flag gives each launch its own
    // life.
    GApplicationFlags flags = options_.unique ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE;
    app_ = gtk_application_new(options_.app_id.c_str(), flags);
    g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                       static_cast<GtkWebShell*>(self)->on_activate();
                     }),
                     this);
    g_signal_connect(app_, "shutdown", G_CALLBACK(+[](GApplication*, gpointer self) {
                       auto* s = static_cast<GtkWebShell*>(self);
                       if (s->options_.handlers.exiting) s->options_.handlers.exiting();
                     }),
                     this);

    WebKitWebContext* context = webkit_web_context_get_default();
    static bool scheme_registered = false;
    // The default web context serves the whole process, so the scheme is registered once even if
    // another shell is built later. That is also why the callback gets no shell as its data and
    // looks at g_shell instead.
    if (!scheme_registered) {
      scheme_registered = true;
      std::string scheme(kAppScheme);
      webkit_web_context_register_uri_scheme(context, scheme.c_str(), &GtkWebShell::on_scheme_request, nullptr,
                                             nullptr);
      WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
      // Marked as secure, the app's pages count as a secure context for the web features that
      // demand one.
      webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    }
    g_shell = this;
  }

  ~GtkWebShell() override {
    // The signal callbacks hold a pointer to this shell, so they go first.
    for (guint id : signal_sources_) g_source_remove(id);
    // With the map emptied beforehand, on_destroy finds no entry and returns early. It neither
    // frees a record this loop is using nor calls closed, and the content reference is released
    // here instead.
    auto windows = std::move(windows_);
    windows_.clear();
    for (auto& [label, w] : windows) {
      if (w->window) gtk_widget_destroy(w->window);
      g_object_unref(w->content);
    }
    if (about_) gtk_widget_destroy(about_);
    if (g_shell == this) g_shell = nullptr;
    g_object_unref(app_);
  }

  int run() override {
    // show_about compares its caller's thread with this one, so it does nothing until run has been
    // entered.
    main_thread_ = std::this_thread::get_id();
    // An interrupt or a termination request ends the loop the orderly way.
    for (int signal : {SIGINT, SIGTERM}) {
      // GLib calls this from the main loop and not from within the signal itself, so it may use
      // GTK and allocate. Continuing keeps the source alive, and its id valid for the removal in
      // the destructor.
      signal_sources_.push_back(g_unix_signal_add(signal, +[](gpointer self) -> gboolean {
        static_cast<GtkWebShell*>(self)->quit();
        return G_SOURCE_CONTINUE;
      }, this));
    }
    // The app parses its own command line; GApplication sees none.
    return g_application_run(G_APPLICATION(app_), 0, nullptr);
  }

  // Hiding raises no delete-event, so close_requested is not asked and cannot stop a quit. The
  // shutdown signal then calls the exiting handler.
  void quit() override {
    invoke_on_main([this] {
      // Closing the windows first lets each page go before the loop stops.
      for (auto& [label, w] : windows_) {
        if (w->window) gtk_widget_hide(w->window);
      }
      g_application_quit(G_APPLICATION(app_));
    });
  }

  void post(std::function<void()> fn) override { invoke_on_main(std::move(fn), true); }

  // Runs the main loop by hand until the condition holds. The condition is tested before the
  // clock, so a timeout of zero still succeeds if it is already true. Callbacks run inside this
  // call and may open or close windows.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) override {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      // The iteration does not block, or a quiet loop could sleep past the deadline. With nothing
      // to dispatch, a pause of 5 ms keeps the wait from using a whole core.
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // The label must be new, otherwise nothing is made and the answer is false. The order matters:
  // visual and hints come before the first show, script and message handler before the load, and
  // the record enters windows_ last.
  bool open_window(const WindowSpec& spec) override {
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
    // Remembered because GTK goes on reporting a window pinned by hints as resizable.
    w->resizable = spec.resizable;
    gtk_window_set_decorated(win, spec.decorated);
    gtk_window_set_keep_above(win, spec.always_on_top);
    gtk_window_set_skip_taskbar_hint(win, spec.skip_taskbar);
    gtk_window_set_skip_pager_hint(win, spec.skip_taskbar);
    gtk_window_set_focus_on_map(win, spec.focus_on_show);
    // Passed on in logical pixels, as GTK expects them.
    if (spec.position) gtk_window_move(win, spec.position->first, spec.position->second);
    if (spec.transparent) {
      GdkScreen* screen = gtk_widget_get_screen(w->window);
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(w->window, visual);
      // Stops GTK from painting the theme's background behind the view, which is given a fully
      // clear background of its own below.
      gtk_widget_set_app_paintable(w->window, TRUE);
    }

    w->content = webkit_user_content_manager_new();
    // Each window has its own content manager, since the script written into it names this window
    // alone.
    install_page_script(w->content, spec.label);
    webkit_user_content_manager_register_script_message_handler_with_reply(w->content, kHandlerName, nullptr);
    // The signal's detail is the handler name, so only messages posted to that handler arrive
    // here.
    g_signal_connect(w->content, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                     G_CALLBACK(&GtkWebShell::on_message), w.get());

    w->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(w->content));
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_developer_extras(settings, std::getenv("KORVELITH_DEVTOOLS") != nullptr);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings,
                                                                std::getenv("KORVELITH_WEB_CONSOLE") != nullptr);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (!spec.background_throttling) set_feature(settings, "HiddenPageDOMTimerThrottling", false);
    if (spec.transparent) {
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(w->view, &clear);
    }
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(&GtkWebShell::on_decide_policy), w.get());
    g_signal_connect(w->window, "delete-event", G_CALLBACK(&GtkWebShell::on_delete), w.get());
    g_signal_connect(w->window, "destroy", G_CALLBACK(&GtkWebShell::on_destroy), w.get());
    g_signal_connect(w->view, "load-changed", G_CALLBACK(&GtkWebShell::on_load_changed), w.get());
    // Unmapped windows may have lost their input shape, so each map applies it anew from the
    // record.
    g_signal_connect(w->window, "map", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       apply_input_shape(static_cast<Window*>(data));
                     }),
                     w.get());

    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    gtk_widget_show(GTK_WIDGET(w->view));
    webkit_web_view_load_uri(w->view, app_url(spec.route).c_str());
    if (spec.visible) gtk_widget_show(w->window);
    // The record keeps its address when its owner moves into the map, so the pointers connected
    // above stay good.
    windows_.emplace(spec.label, std::move(w));
    return true;
  }

  bool has_window(std::string_view label) const override { return find(label) != nullptr; }

  bool show(std::string_view label) override {
    Window* w = find(label);
    if (!w) return false;
    gtk_widget_show(w->window);
    gtk_window_deiconify(GTK_WINDOW(w->window));
    // Presenting hands over the keyboard focus, which a window that takes none must not get.
    if (gtk_window_get_accept_focus(GTK_WINDOW(w->window))) gtk_window_present(GTK_WINDOW(w->window));
    return true;
  }

  bool hide(std::string_view label) override {
    Window* w = find(label);
    if (!w) return false;
    gtk_widget_hide(w->window);
    return true;
  }

  // Takes the same path as the user's close button, so the close_requested handler can keep the
  // window open. The result tells only whether the label was known.
  bool request_close(std::string_view label) override {
    Window* w = find(label);
    if (!w) return false;
    gtk_window_close(GTK_WINDOW(w->window));
    return true;
  }

  bool is_visible(std::string_view label) const override {
    Window* w = find(label);
    return w && gtk_widget_get_visible(w->window);
  }

  bool any_visible() const override {
    for (auto& [label, w] : windows_) {
      if (gtk_widget_get_visible(w->window)) return true;
    }
    return false;
  }

  std::optional<std::pair<int, int>> size(std::string_view label) const override {
    Window* w = find(label);
    if (!w) return std::nullopt;
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
    return std::pair{width, height};
  }

  std::vector<std::string> labels() const override {
    std::vector<std::string> out;
    for (auto& [label, w] : windows_) out.push_back(label);
    return out;
  }

  // Sends an event to one window, or to all of them when the window name is empty. The strings are
  // moved into the queued function, as the caller may be on another thread and gone by then.
  // Windows are looked up when it runs, so one closed in the meantime is skipped.
  void send_event(std::string window, std::string name, std::string payload_json) override {
    invoke_on_main([this, window = std::move(window), name = std::move(name),
                    payload = std::move(payload_json)] {
      for (auto& [label, w] : windows_) {
        if (!window.empty() && label != window) continue;
        call_page_deliver(w.get(), name, payload);
      }
    });
  }

  // Runs the text as the body of an async function, so it has to use return to give a value:
  // "return 1 + 1" yields "2". A promise is awaited first. done gets the result as JSON or an
  // error text, and it is called before this method returns if the label is unknown.
  void evaluate(std::string_view label, std::string body,
                std::function<void(std::expected<std::string, std::string>)> done) override {
    Window* w = find(label);
    if (!w) {
      done(std::unexpected("no window " + std::string(label)));
      return;
    }
    // The C callback can carry just one pointer, so the handler waits on the heap; the callback
    // takes it into a unique_ptr and frees it on every path.
    auto* cb = new std::function<void(std::expected<std::string, std::string>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        w->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(std::expected<std::string, std::string>)>> done(
              static_cast<std::function<void(std::expected<std::string, std::string>)>*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!value) {
            std::string message = error ? error->message : "script failed";
            if (error) g_error_free(error);
            (*done)(std::unexpected(message));
            return;
          }
          // JSON has no undefined, so a body that returns nothing answers "null", as does a value
          // that cannot be written as JSON.
          std::string json = "null";
          if (!jsc_value_is_undefined(value)) {
            if (char* text = jsc_value_to_json(value, 0)) {
              json = text;
              g_free(text);
            }
          }
          g_object_unref(value);
          (*done)(json);
        },
        cb);
  }

  // Saves the part of the page that is in view, not its full length. The picture arrives later, so
  // path and handler wait together in Pending. done is called once: on an unknown label, a failed
  // snapshot, a failed write, or success.
  void snapshot_png(std::string_view label, std::string path,
                    std::function<void(std::expected<void, std::string>)> done) override {
    Window* w = find(label);
    if (!w) {
      done(std::unexpected("no window " + std::string(label)));
      return;
    }
    struct Pending {
      std::string path;
      std::function<void(std::expected<void, std::string>)> done;
    };
    auto* pending = new Pending{std::move(path), std::move(done)};
    webkit_web_view_get_snapshot(
        w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> p(static_cast<Pending*>(data));
          GError* error = nullptr;
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!surface) {
            std::string message = error ? error->message : "snapshot failed";
            if (error) g_error_free(error);
            p->done(std::unexpected(message));
            return;
          }
          cairo_status_t status = cairo_surface_write_to_png(surface, p->path.c_str());
          cairo_surface_destroy(surface);
          if (status != CAIRO_STATUS_SUCCESS) {
            p->done(std::unexpected(std::string("writing PNG: ") + cairo_status_to_string(status)));
            return;
          }
          p->done({});
        },
        pending);
  }

  std::optional<WindowState> window_state(std::string_view label) const override {
    Window* w = find(label);
    if (!w) return std::nullopt;
    GtkWindow* win = GTK_WINDOW(w->window);
    WindowState st;
    st.title = gtk_window_get_title(win) ? gtk_window_get_title(win) : "";
    st.visible = gtk_widget_get_visible(w->window);
    st.focused = gtk_window_is_active(win);
    st.maximized = gtk_window_is_maximized(win);
    st.decorated = gtk_window_get_decorated(win);
    // The record decides for pinned windows, as GTK alone would say that they can be resized.
    st.resizable = w->resizable && gtk_window_get_resizable(win);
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
    // Nothing was measured for a window without a GdkWindow, so the inner size is reported for the
    // outer one.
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

  bool set_theme(std::string_view label, std::optional<std::string> theme) override {
    if (!find(label)) return false;
    // GTK 3 keeps one preference for the whole app; the pages set the same theme.
    GtkSettings* settings = gtk_settings_get_default();
    // Saved before the first change, since afterwards the desktop's own choice could no longer be
    // read from this property.
    if (!default_dark_) {
      gboolean dark = FALSE;
      g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
      default_dark_ = dark;
    }
    // No theme means back to the saved preference. A text other than "dark" selects the light
    // look.
    bool dark = theme ? *theme == "dark" : *default_dark_;
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    return true;
  }

  bool start_dragging(std::string_view label) override {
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

  bool toggle_maximize(std::string_view label) override {
    Window* w = find(label);
    if (!w) return false;
    GtkWindow* win = GTK_WINDOW(w->window);
    if (gtk_window_is_maximized(win)) gtk_window_unmaximize(win);
    else gtk_window_maximize(win);
    return true;
  }


  // Builds the whole menu model anew and hands it to the application, which must already be
  // registered, as it is once the ready handler runs. The entries name actions by text: custom
  // ones are made here, standard ones by install_standard_actions. An item without an id or with
  // an unreadable accelerator stops the build, and the former bar stays on screen.
  std::expected<void, std::string> set_menu_bar(const MenuBar& bar,
                                                std::function<void(std::string id)> chosen) override {
    menu_chosen_ = std::move(chosen);
    GMenu* menubar = g_menu_new();
    GActionMap* actions = G_ACTION_MAP(app_);
    for (const auto& sub : bar) {
      GMenu* submenu = g_menu_new();
      GMenu* section = g_menu_new();
      // Adds the current section to the submenu and drops our reference, as the submenu holds its
      // own. An empty section is left out, so a separator at either end, or two in a row, draws no
      // stray line.
      auto close_section = [&] {
        if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0)
          g_menu_append_section(submenu, nullptr, G_MENU_MODEL(section));
        g_object_unref(section);
      };
      for (const auto& item : sub.items) {
        if (item.kind == MenuItem::Kind::Separator) {
          // GTK draws a separator between sections.
          close_section();
          // close_section captured the variable by reference, so it works on this new section from
          // now on.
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
          // The number in the name is the id's index in menu_ids_. The list grows across calls, so
          // after a bar with three custom items the next one starts at "menu-item-3" and no name
          // is used twice.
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
          // An accelerator given with the item wins over the standard one.
          if (accel.empty()) accel = standard_accelerator(item.standard);
        }
        // Actions added to the application are reached through the "app" prefix, in menus as in
        // accelerators.
        std::string detailed = "app." + name;
        g_menu_append(section, text.c_str(), detailed.c_str());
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
    // The application holds the menu now, so our creation reference can go.
    g_object_unref(menubar);
    return {};
  }

  // Feeds a key press and its release straight into GTK, past the display server. The window must
  // be realized. True means that both events were delivered, not that something reacted to them.
  bool press_key(std::string_view label, std::string_view accelerator) override {
    Window* w = find(label);
    auto toolkit = toolkit_accelerator(accelerator);
    if (!w || !toolkit) return false;
    guint keyval = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(toolkit->c_str(), &keyval, &mods);
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    if (!gdk || keyval == 0) return false;
    GdkKeymapKey* keys = nullptr;
    gint n = 0;
    GdkDisplay* display = gtk_widget_get_display(w->window);
    gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n);
    // The first key that produces the symbol in the current layout is taken, or 0 if the layout
    // has none.
    guint16 keycode = n > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
    g_free(keys);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
      GdkEvent* event = gdk_event_new(type);
      // Freeing the event also drops a reference on its window, so one is added here to keep the
      // count even.
      event->key.window = GDK_WINDOW(g_object_ref(gdk));
      event->key.send_event = TRUE;
      event->key.time = GDK_CURRENT_TIME;
      event->key.state = mods;
      event->key.keyval = keyval;
      event->key.hardware_keycode = keycode;
      // GDK expects a key event to name its device; without a seat it is left unset.
      if (seat) gdk_event_set_device(event, gdk_seat_get_keyboard(seat));
      gtk_main_do_event(event);
      gdk_event_free(event);
    }
    return true;
  }

  void show_about(const AboutInfo& info) override {
    if (std::this_thread::get_id() != main_thread_) return;  // the toolkit is not ours to touch here
    // The dialog is built once and reused. Both its buttons and its close box hide it, so about_
    // stays valid until the destructor destroys it.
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
    // Null leaves the comments line out, where an empty text would still be set.
    gtk_about_dialog_set_comments(about, info.comments.empty() ? nullptr : info.comments.c_str());
    GdkPixbuf* logo = nullptr;
    if (!info.icon_png.empty()) {
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
      // The picture is complete only after the close, which flushes the decoder, so the pixbuf is
      // fetched after both calls have succeeded.
      if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(info.icon_png.data()), info.icon_png.size(),
                                  nullptr) &&
          gdk_pixbuf_loader_close(loader, nullptr)) {
        // The full-size picture belongs to the loader, while the scaled one is ours and is
        // released once the dialog has it. The result is 128 by 128 whatever the shape of the
        // source.
        if (GdkPixbuf* full = gdk_pixbuf_loader_get_pixbuf(loader))
          logo = gdk_pixbuf_scale_simple(full, 128, 128, GDK_INTERP_BILINEAR);
      } else {
        // A loader has to be closed before its last reference goes, even when the data could not
        // be decoded.
        gdk_pixbuf_loader_close(loader, nullptr);
      }
      g_object_unref(loader);
    }
    if (logo) {
      gtk_about_dialog_set_logo(about, logo);
      g_object_unref(logo);
    } else {
      // Also reached when the given icon cannot be decoded; the themed icon named after the app id
      // is shown instead.
      gtk_about_dialog_set_logo_icon_name(about, options_.app_id.c_str());
    }
    gtk_window_present(GTK_WINDOW(about_));
  }

  bool set_ignore_mouse(std::string_view label, bool ignore) override {
    Window* w = find(label);
    if (!w) return false;
    w->ignore_mouse = ignore;
    // Applied at once for a realized window; otherwise the flag waits for the next map.
    apply_input_shape(w);
    return true;
  }

  std::optional<int> primary_monitor_width() const override {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    // Without a desktop to name one, X servers still have a first monitor.
    if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    GdkRectangle geometry{};
    gdk_monitor_get_geometry(monitor, &geometry);
    // In logical pixels, not multiplied by the monitor's scale.
    return geometry.width;
  }

  // Shows the native chooser and waits for the answer. The main loop runs meanwhile, so the parent
  // window may be destroyed before this returns, and its record is not used after the dialog has
  // run. An unknown label gives a dialog without a parent, and a cancel gives an empty list.
  std::vector<std::string> choose_files(std::string_view label, const FileChooser& chooser) override {
    Window* w = find(label);
    // save takes precedence over directory when both are set.
    GtkFileChooserAction action = chooser.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : chooser.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                      : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        chooser.title.empty() ? nullptr : chooser.title.c_str(), w ? GTK_WINDOW(w->window) : nullptr, action,
        chooser.save ? "_Save" : "_Open", "_Cancel");
    GtkFileChooser* fc = GTK_FILE_CHOOSER(native);
    // GTK does not allow several files in save mode, so the wish is dropped there.
    gtk_file_chooser_set_select_multiple(fc, chooser.multiple && !chooser.save);
    if (chooser.save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (chooser.folder_or_file) {
      std::filesystem::path where(*chooser.folder_or_file);
      std::error_code ec;
      // The error code form does not throw: a path that is missing or cannot be read counts as a
      // file name.
      if (std::filesystem::is_directory(where, ec)) {
        gtk_file_chooser_set_current_folder(fc, where.c_str());
      } else {
        // For "/tmp/out/report.pdf" the chooser opens in "/tmp/out", and when saving it also
        // proposes "report.pdf". A bare file name leaves the folder to GTK.
        if (where.has_parent_path()) gtk_file_chooser_set_current_folder(fc, where.parent_path().c_str());
        if (chooser.save) gtk_file_chooser_set_current_name(fc, where.filename().c_str());
      }
    }
    for (const auto& [name, extensions] : chooser.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, name.c_str());
      // Extensions come without a dot: "png" becomes the pattern "*.png".
      for (const auto& ext : extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(fc, filter);
    }
    std::vector<std::string> out;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(native)) == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_filenames(fc);
      for (GSList* it = files; it; it = it->next) {
        // The list and each name in it belong to the caller, so every name is copied and then
        // freed.
        out.emplace_back(static_cast<char*>(it->data));
        g_free(it->data);
      }
      g_slist_free(files);
    }
    g_object_unref(native);
    return out;
  }

  // Asks a question and returns the text of the chosen button. The call runs the main loop until
  // there is an answer, so other callbacks may run in between. A kind other than "error" or
  // "warning" shows as information.
  std::optional<std::string> message_box(std::string_view label, const std::string& title, const std::string& message,
                                         const std::string& kind, const std::vector<std::string>& buttons) override {
    Window* w = find(label);
    GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
    GtkWidget* dialog = gtk_message_dialog_new(w ? GTK_WINDOW(w->window) : nullptr, GTK_DIALOG_MODAL, type,
                                               GTK_BUTTONS_NONE, "%s", title.c_str());
    // The text goes in through "%s", so a percent sign in it is shown and not read as a format.
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
    for (std::size_t i = 0; i < buttons.size(); ++i)
      gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), static_cast<int>(i));
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    // A button answers with its index, so with "Yes" and "No" the response 1 means "No". GTK's own
    // responses, such as the one for a dialog closed without a choice, are negative and give no
    // text.
    if (response < 0 || static_cast<std::size_t>(response) >= buttons.size()) return std::nullopt;
    return buttons[static_cast<std::size_t>(response)];
  }

 private:
  std::optional<bool> default_dark_;  // the desktop's own preference, before a page set one

  // The pointer is borrowed and good until the window is destroyed, so do not keep it across
  // anything that runs the main loop.
  Window* find(std::string_view label) const {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second.get();
  }

  // The first activation is the start of the app; later ones come from a further launch or an
  // outside request and reach activated_again.
  void on_activate() {
    if (!activated_) {
      // Set before ready is called, as that handler may run the loop and let another activation
      // in.
      activated_ = true;
      // Hidden windows keep the application alive; the hold covers the moment before the
      // first window exists.
      g_application_hold(G_APPLICATION(app_));
      if (options_.handlers.ready) options_.handlers.ready();
      g_application_release(G_APPLICATION(app_));
      return;
    }
    if (options_.handlers.activated_again) options_.handlers.activated_again();
  }

  static void set_feature(WebKitSettings* settings, std::string_view identifier, bool enabled) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
      WebKitFeature* feature = webkit_feature_list_get(features, i);
      // Comparing through string_view compares the characters, not the two pointers. An identifier
      // the engine does not know changes nothing.
      if (identifier == webkit_feature_get_identifier(feature)) {
        webkit_settings_set_feature_enabled(settings, feature, enabled);
        break;
      }
    }
    webkit_feature_list_unref(features);
  }

  // Runs before any page script: names the window and queues events that arrive before
  // the page's IPC module has taken over delivery.
  static void install_page_script(WebKitUserContentManager* content, const std::string& label) {
    // Dumped as JSON, the label becomes a quoted and escaped literal, so a quote or backslash in
    // it cannot break the script.
    std::string source =
        "(() => {\n"
        "  const queue = [];\n"
        "  window.__korvelithWindow = " + korvelith_core::json::dump(korvelith_core::json::Json(label)) + ";\n"
        "  window.__korvelithQueue = queue;\n"
        "  window.__korvelithDeliver = (name, payload) => { queue.push([name, payload]); };\n"
        "})();\n";
    // Injected at the start of each document, so every load begins with an empty queue; events
    // still queued in the former page are gone. Only the top frame gets the script.
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  static void call_page_deliver(Window* w, const std::string& name, const std::string& payload) {
    // A page from elsewhere gets no events, nor does a view that has no address yet: for both, the
    // event is dropped and not kept for later.
    if (!is_own_page(webkit_web_view_get_uri(w->view))) return;
    static const char* body =
        "if (typeof window.__korvelithDeliver === 'function') window.__korvelithDeliver(name, payload);";
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    // The entries become the variables name and payload inside the function body. Passed as
    // values, they need no escaping, and payload reaches the page as JSON text that is still to be
    // parsed.
    g_variant_dict_insert(&dict, "name", "s", name.c_str());
    g_variant_dict_insert(&dict, "payload", "s", payload.c_str());
    GVariant* args = g_variant_dict_end(&dict);
    webkit_web_view_call_async_javascript_function(
        w->view, body, -1, args, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer) {
          GError* error = nullptr;
          // The result has no use here, but the call must be finished to release the value or the
          // error, for instance when the page went away meanwhile.
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value) g_object_unref(value);
          if (error) g_error_free(error);
        },
        nullptr);
  }

  // Passes a page's text to the message handler and lets it answer later. TRUE says that the reply
  // is taken care of, at once for a refusal or afterwards through the callback. A message that is
  // not a string is refused.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* w = static_cast<Window*>(data);
    GtkWebShell* shell = w->shell;
    // The handler exists in every frame of the view; only the main frame of our own
    // origin may speak to the core. Frames cannot load at all under the pages' policy
    // (frame-src 'none'), so a page of our origin in the view's main frame is the sender.
    if (!is_own_page(webkit_web_view_get_uri(w->view)) || !jsc_value_is_string(value)) {
      webkit_script_message_reply_return_error_message(reply, "message refused");
      return TRUE;
    }
    char* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    if (!shell->options_.handlers.message) {
      webkit_script_message_reply_return_error_message(reply, "no message handler");
      return TRUE;
    }
    // Reply and context must outlive this call, as the answer may come long after it. The
    // references are given back in the function that sends the answer.
    webkit_script_message_reply_ref(reply);
    JSCContext* context = jsc_value_get_context(value);
    g_object_ref(context);
    // Shared by all copies of the callback: the first answer wins and later ones are ignored. A
    // second reply would use references that are already released.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    shell->options_.handlers.message(
        w->label, std::move(message), [reply, context, answered](std::string answer) {
          if (answered->exchange(true)) return;
          // The handler may answer from another thread, but the JavaScript value has to be made on
          // the main one.
          invoke_on_main([reply, context, answer = std::move(answer)] {
            JSCValue* result = jsc_value_new_string(context, answer.c_str());
            webkit_script_message_reply_return_value(reply, result);
            g_object_unref(result);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
          });
        });
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    // Decisions about responses are left to WebKit's default.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* w = static_cast<Window*>(data);
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    auto& guard = w->shell->options_.handlers.navigation;
    // The handler's word is final when there is one, also for the app's own pages; the origin test
    // stands in only without it.
    bool allowed = guard ? guard(w->label, uri ? uri : "") : is_own_page(uri);
    // A new window never opens: the guard has had its say on the address (a web link
    // goes to the browser).
    if (!allowed || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    auto& handler = w->shell->options_.handlers.close_requested;
    // TRUE stops the close. Without a handler the window is destroyed.
    return handler && handler(w->label) ? TRUE : FALSE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // One load passes through several stages; page_loading is told just once, when the old page is
    // about to be replaced.
    if (event != WEBKIT_LOAD_STARTED) return;
    auto* w = static_cast<Window*>(data);
    if (w->shell->options_.handlers.page_loading) w->shell->options_.handlers.page_loading(w->label);
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    GtkWebShell* shell = w->shell;
    auto it = shell->windows_.find(w->label);
    // Nothing is found when the shell's destructor has already taken the records; that code then
    // releases them itself.
    if (it == shell->windows_.end()) return;
    // Holds the record until the end, as the label is still used below. The entry is gone before
    // closed is called, so the handler sees the window as closed and may reuse its label.
    std::unique_ptr<Window> owned = std::move(it->second);
    shell->windows_.erase(it);
    owned->window = nullptr;
    g_object_unref(owned->content);
    if (shell->options_.handlers.closed) shell->options_.handlers.closed(owned->label);
  }

  // Answers a request for the app's scheme. The checks run in order: 503 without a shell or serve
  // handler, 405 for methods other than GET and HEAD, 403 for a view that is not in windows_. What
  // remains is served by path, with "/" when there is none.
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    GtkWebShell* shell = g_shell;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    SchemeResponse res;
    if (!shell || !shell->options_.handlers.serve) {
      res = {503, "text/plain", "no page server", {}};
    } else if (method && std::string_view(method) != "GET" && std::string_view(method) != "HEAD") {
      // The view test applies only if the request names a view; one without it goes on to the
      // serve handler.
      res = {405, "text/plain", "method not allowed", {}};
    } else if (view && shell->view_label(view).empty()) {
      res = {403, "text/plain", "not one of the app's windows", {}};
    } else {
      const char* path = webkit_uri_scheme_request_get_path(request);
      res = shell->options_.handlers.serve(path ? path : "/");
    }
    // Copies the body, because WebKit reads the stream after this function has returned and res is
    // gone.
    GBytes* bytes = g_bytes_new(res.body.data(), res.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(res.body.size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(res.status), nullptr);
    if (!res.content_type.empty()) webkit_uri_scheme_response_set_content_type(response, res.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The header set replaces the response's own, Content-Type included.
    if (!res.content_type.empty()) soup_message_headers_append(headers, "Content-Type", res.content_type.c_str());
    for (auto& [name, value] : res.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }


  // An empty input region lets every click through; the shape is lost when the window is
  // unrealized, so it is set again whenever the window is mapped.
  static void apply_input_shape(Window* w) {
    // Null before the window is realized; the map handler calls again once there is a surface to
    // shape.
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    if (!gdk) return;
    if (w->ignore_mouse) {
      cairo_region_t* none = cairo_region_create();
      gdk_window_input_shape_combine_region(gdk, none, 0, 0);
      cairo_region_destroy(none);
    } else {
      // Null takes the restriction away, which is not the same as the empty region above.
      gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
    }
  }

  // Finds the id behind an action name: "menu-item-2" gives index 2 and so menu_ids_[2]. The index
  // is checked against the list, as the number is read back from text.
  void on_custom_item(const char* action) {
    std::string_view name(action ? action : "");
    constexpr std::string_view prefix = "menu-item-";
    if (!name.starts_with(prefix)) return;
    std::size_t index = std::strtoul(std::string(name.substr(prefix.size())).c_str(), nullptr, 10);
    if (index < menu_ids_.size() && menu_chosen_) menu_chosen_(menu_ids_[index]);
  }

  // set_menu_bar puts these names into the entries and install_standard_actions registers actions
  // under them; an entry whose name has no action stays disabled.
  static const char* standard_action(StandardItem item) {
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

  // Written in the app's own notation, so the result still passes through toolkit_accelerator:
  // "CmdOrCtrl+Q" becomes "<Primary>q".
  static std::string standard_accelerator(StandardItem item) {
    switch (item) {
      case StandardItem::Quit: return "CmdOrCtrl+Q";
      case StandardItem::CloseWindow: return "CmdOrCtrl+W";
      case StandardItem::Fullscreen: return "F11";
      default: return {};  // editing keys are the web view's own
    }
  }

  // Null when the application has no active window or when that window is not in windows_, so the
  // callers must test for it.
  Window* active_window() const {
    GtkWindow* active = gtk_application_get_active_window(app_);
    for (auto& [label, w] : windows_)
      if (GTK_WINDOW(w->window) == active) return w.get();
    return nullptr;
  }

  // Runs once, as the actions belong to the application and serve every later menu bar. Each acts
  // on the window that is active when it is chosen, not on a fixed one.
  void install_standard_actions() {
    if (standard_installed_) return;
    standard_installed_ = true;
    struct Entry {
      StandardItem item;
      void (*run)(GtkWebShell*, Window*);
    };
    // Static, because the address of each entry is given to its signal and is used long after this
    // function has returned.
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
           // The state is read from the GdkWindow, so the entry toggles correctly even if the
           // window manager changed it. The Maximize entry further down does not toggle.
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
                         // The signal's single data pointer is taken by the entry, so the shell
                         // comes from the global, which is null once the shell is gone.
                         if (!g_shell) return;
                         en->run(g_shell, g_shell->active_window());
                       }),
                       const_cast<Entry*>(&e));
      g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(a));
      g_object_unref(a);
    }
  }

  // The standard About entry asks the app as a custom one would.
  void on_custom_item_id(const std::string& id) {
    if (menu_chosen_) menu_chosen_(id);
  }

  // Empty for a view that belongs to no open window; on_scheme_request refuses such a request.
  std::string view_label(WebKitWebView* view) const {
    for (auto& [label, w] : windows_) {
      if (w->view == view) return label;
    }
    return {};
  }

  Options options_;
  GtkApplication* app_ = nullptr;
  // Owns the records. Each sits behind its own pointer, so adding or removing other windows does
  // not move it.
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  bool activated_ = false;
  std::thread::id main_thread_;
  // Kept so that the destructor can remove the callbacks that point to this shell.
  std::vector<guint> signal_sources_;
  std::vector<std::string> menu_ids_;  // custom item ids by action number
  std::function<void(std::string)> menu_chosen_;
  bool standard_installed_ = false;
  GtkWidget* about_ = nullptr;
};

}  // namespace

// GTK must be initialised before the constructor makes its first objects. Without a usable display
// this returns null, which the caller has to test.
std::unique_ptr<WebShell> make_web_shell(WebShell::Options options) {
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return std::make_unique<GtkWebShell>(std::move(options));
}

}  // namespace korvelith_native
