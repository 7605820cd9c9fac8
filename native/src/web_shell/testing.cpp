// What tests drive the shell with: running the loop until a condition holds, page
// scripts, snapshots and synthetic key presses.

#include "web_shell/shell.hpp"

#include <thread>

namespace korvelith_native::gtk {

// Runs the default main context on the calling thread, so work queued by post() and the
// completions of evaluate() and snapshot_png() run inside this call. The condition is tested
// before the deadline: if it already holds, the result is true even with a zero timeout.
bool GtkWebShell::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The iteration does not block, since waiting for an event that never comes would overrun the
    // deadline. The 5 ms sleep happens only when nothing was dispatched, so a backlog drains
    // without pauses.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// `body` is the body of an async function: it needs a `return` to yield a value, and a returned
// promise is awaited. An unknown label calls `done` before this returns; otherwise `done` runs
// later from the main loop.
void GtkWebShell::evaluate(std::string_view label, std::string body,
              std::function<void(std::expected<std::string, std::string>)> done) {
  Window* w = find(label);
  if (!w) {
    done(std::unexpected("no window " + std::string(label)));
    return;
  }
  // The C callback carries one pointer, so the function moves to the heap; the completion's
  // unique_ptr frees it on either return path.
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
        // Undefined has no JSON form and is reported as null. `return 2 + 3` gives 5, while a
        // returned string keeps its JSON quotes.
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

void GtkWebShell::snapshot_png(std::string_view label, std::string path,
                  std::function<void(std::expected<void, std::string>)> done) {
  Window* w = find(label);
  if (!w) {
    done(std::unexpected("no window " + std::string(label)));
    return;
  }
  struct Pending {
    std::string path;
    std::function<void(std::expected<void, std::string>)> done;
  };
  // Owns the path and callback until the asynchronous snapshot completes, where a unique_ptr takes
  // over.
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
        // The status is a plain enum, so the surface can go before the check and both outcomes
        // release it.
        cairo_surface_destroy(surface);
        if (status != CAIRO_STATUS_SUCCESS) {
          p->done(std::unexpected(std::string("writing PNG: ") + cairo_status_to_string(status)));
          return;
        }
        p->done({});
      },
      pending);
}

// True means both key events were dispatched, not that anything reacted to them.
bool GtkWebShell::press_key(std::string_view label, std::string_view accelerator) {
  Window* w = find(label);
  auto toolkit = toolkit_accelerator(accelerator);
  if (!w || !toolkit) return false;
  guint keyval = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(toolkit->c_str(), &keyval, &mods);
  GdkWindow* gdk = gtk_widget_get_window(w->window);
  // An unrealized widget has no GdkWindow, and a failed parse leaves keyval at 0.
  if (!gdk || keyval == 0) return false;
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  GdkDisplay* display = gtk_widget_get_display(w->window);
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n);
  guint16 keycode = n > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
  g_free(keys);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    // gdk_event_free drops a window reference, so each event takes its own.
    event->key.window = GDK_WINDOW(g_object_ref(gdk));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.state = mods;
    event->key.keyval = keyval;
    event->key.hardware_keycode = keycode;
    if (seat) gdk_event_set_device(event, gdk_seat_get_keyboard(seat));
    // Dispatch is synchronous: GTK's handlers have run before the event is freed.
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  return true;
}

}  // namespace korvelith_native::gtk

namespace korvelith_native {

// Only the GTK shell exists; a test holding a WebShell holds one of these.
WebShellTesting& testing(WebShell& shell) { return dynamic_cast<gtk::GtkWebShell&>(shell); }

}  // namespace korvelith_native
