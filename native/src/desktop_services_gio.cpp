#include "korvelith_native/desktop_services.hpp"

#include <gio/gio.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "korvelith_core/log.hpp"

namespace korvelith_native {

namespace {

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

std::string take_message(GError* error, std::string_view fallback) {
  ErrorPtr held(error);
  return held && held->message ? std::string(held->message) : std::string(fallback);
}

// The session bus, or the reason there is none. A fresh reference per call keeps the
// shared connection alive while in use.
std::expected<GDBusConnection*, std::string> session_bus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return std::unexpected(take_message(error, "no session bus"));
  return bus;
}

constexpr int kCallTimeoutMs = 5000;

// The ids of the notifications this process showed: the service reports actions on every
// application's notifications to every listener.
std::mutex& shown_mutex = *new std::mutex;
std::set<guint32>& shown_ids = *new std::set<guint32>;
std::function<void(const std::string&)>& action_handler = *new std::function<void(const std::string&)>;

// Whether the notification service reads bodies as markup, once it has said so. Bodies
// carry outside text (a server's error page in a failed run, a mail's subject), which such
// a service would otherwise parse.
std::mutex& markup_mutex = *new std::mutex;
std::optional<bool>& body_markup = *new std::optional<bool>;

// Asked of the service once; a service that does not answer is sent plain text this time
// and asked again the next.
bool service_reads_markup(GDBusConnection* bus) {
  {
    std::lock_guard lock(markup_mutex);
    if (body_markup) return *body_markup;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
  if (!reply) return false;
  bool markup = false;
  GVariantIter* caps = nullptr;
  const gchar* cap = nullptr;
  g_variant_get(reply, "(as)", &caps);
  while (g_variant_iter_next(caps, "&s", &cap))
    if (std::string_view(cap) == "body-markup") markup = true;
  g_variant_iter_free(caps);
  g_variant_unref(reply);
  std::lock_guard lock(markup_mutex);
  body_markup = markup;
  return markup;
}

std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

}  // namespace

std::expected<void, std::string> show_notification(const std::string& app_name, const std::string& title,
                                                   const std::string& body) {
  auto bus = session_bus();
  if (!bus) return std::unexpected("notifications unavailable: " + bus.error());
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // The default action is a click on the notification itself.
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", "Open");
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  const std::string text = service_reads_markup(*bus) ? escape_markup(body) : body;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      *bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "Notify",
      g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, "", title.c_str(), text.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  g_object_unref(*bus);
  if (!reply) return std::unexpected("notifications unavailable: " + take_message(error, "no answer"));
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  std::lock_guard lock(shown_mutex);
  shown_ids.insert(id);
  return {};
}

void on_notification_action(std::function<void(const std::string& action)> action) {
  {
    std::lock_guard lock(shown_mutex);
    if (action_handler) return;
    action_handler = std::move(action);
  }
  auto bus = session_bus();
  if (!bus) return;
  g_dbus_connection_signal_subscribe(
      *bus, "org.freedesktop.Notifications", "org.freedesktop.Notifications", "ActionInvoked",
      "/org/freedesktop/Notifications", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters, gpointer) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
        guint32 id = 0;
        const gchar* key = nullptr;
        g_variant_get(parameters, "(u&s)", &id, &key);
        std::function<void(const std::string&)> handler;
        {
          std::lock_guard lock(shown_mutex);
          if (!shown_ids.contains(id)) return;
          handler = action_handler;
        }
        std::string name = key ? key : "";
        if (handler) handler(name == "default" ? std::string("tap") : name);
      },
      nullptr, nullptr);
  // The subscription lasts for the process: the bus reference stays with it.
}

std::string file_uri(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  g_object_unref(file);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

std::expected<void, std::string> open_uri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
    return std::unexpected(take_message(error, "no handler for this address"));
  return {};
}

namespace {

// Reveals run on one thread of their own, with its own main context: the file manager's
// D-Bus call is asynchronous there, so neither the GTK main thread nor a caller without a
// main loop ever waits for it.
GMainContext* reveal_context() {
  static GMainContext* context = [] {
    GMainContext* made = g_main_context_new();
    std::thread([made] {
      g_main_context_push_thread_default(made);
      GMainLoop* loop = g_main_loop_new(made, FALSE);
      g_main_loop_run(loop);
    }).detach();
    return made;
  }();
  return context;
}

// A page asking again and again waits for nobody, but gets no more calls in flight.
constexpr int kMaxRevealsInFlight = 8;
std::atomic<int> reveals_in_flight{0};


struct Reveal {
  std::string path;
  ~Reveal() { reveals_in_flight.fetch_sub(1); }
};

// The fall-back: the item's folder in the default handler for folders.
void open_folder(Reveal* reveal) {
  std::unique_ptr<Reveal> owned(reveal);
  auto opened = open_uri(file_uri(std::filesystem::path(owned->path).parent_path().string()));
  if (!opened) korvelith_core::log::line("desktop", "could not show " + owned->path + ": " + opened.error());
}

void on_shown(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!reply) {
    take_message(error, "");
    open_folder(static_cast<Reveal*>(data));
    return;
  }
  g_variant_unref(reply);
  delete static_cast<Reveal*>(data);
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  auto* reveal = static_cast<Reveal*>(data);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (!bus) {
    take_message(error, "");
    open_folder(reveal);
    return;
  }
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", file_uri(reveal->path).c_str());
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, on_shown, reveal);
  g_object_unref(bus);  // the call holds its own reference
}

}  // namespace

std::expected<void, std::string> reveal_in_file_manager(const std::string& path) {
  if (reveals_in_flight.fetch_add(1) >= kMaxRevealsInFlight) {
    reveals_in_flight.fetch_sub(1);
    return std::unexpected(std::string("the file manager has not answered the last requests yet"));
  }
  auto* reveal = new Reveal{path};
  g_main_context_invoke(
      reveal_context(),
      +[](gpointer data) -> gboolean {
        g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, data);
        return G_SOURCE_REMOVE;
      },
      reveal);
  return {};
}

}  // namespace korvelith_native
