#include "korvelith_native/desktop_services.hpp"

#include <gio/gio.h>

#include <filesystem>
#include <memory>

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

}  // namespace

std::expected<void, std::string> show_notification(const std::string& app_name, const std::string& title,
                                                   const std::string& body) {
  auto bus = session_bus();
  if (!bus) return std::unexpected("notifications unavailable: " + bus.error());
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      *bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "Notify",
      g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, "", title.c_str(), body.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  g_object_unref(*bus);
  if (!reply) return std::unexpected("notifications unavailable: " + take_message(error, "no answer"));
  g_variant_unref(reply);
  return {};
}

std::expected<void, std::string> open_uri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
    return std::unexpected(take_message(error, "no handler for this address"));
  return {};
}

std::expected<void, std::string> reveal_in_file_manager(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  g_object_unref(file);
  std::string file_uri = uri ? uri : "";
  g_free(uri);
  if (auto bus = session_bus()) {
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", file_uri.c_str());
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        *bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
        &error);
    g_object_unref(*bus);
    if (reply) {
      g_variant_unref(reply);
      return {};
    }
    take_message(error, "");
  }
  GFile* parent = g_file_new_for_path(std::filesystem::path(path).parent_path().c_str());
  char* parent_uri = g_file_get_uri(parent);
  g_object_unref(parent);
  std::string folder = parent_uri ? parent_uri : "";
  g_free(parent_uri);
  return open_uri(folder);
}

}  // namespace korvelith_native
