#include "korvelith_native/trash.hpp"

#include <gio/gio.h>

#include <memory>

namespace korvelith_native::trash {

namespace fs = std::filesystem;

namespace {

struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <typename T>
using Ref = std::unique_ptr<T, Unref>;

std::string take_message(GError* error, const char* fallback) {
  std::string out = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return out;
}

std::string file_uri(const fs::path& path) {
  Ref<GFile> file(g_file_new_for_path(path.c_str()));
  gchar* uri = g_file_get_uri(file.get());
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

// org.freedesktop.FileManager1.ShowItems, answered by the running file manager (or one
// the bus starts). False when none is there.
bool show_items(const fs::path& path) {
  GError* error = nullptr;
  Ref<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  const std::string uri = file_uri(path);
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri.c_str());
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) {
    if (error) g_error_free(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace

std::expected<void, std::string> move_to_trash(const fs::path& path) {
  Ref<GFile> file(g_file_new_for_path(path.c_str()));
  GError* error = nullptr;
  if (!g_file_trash(file.get(), nullptr, &error)) return std::unexpected(take_message(error, "cannot move to the Trash"));
  return {};
}

std::expected<void, std::string> move_all_to_trash(const std::vector<fs::path>& paths) {
  for (const auto& path : paths) {
    auto moved = move_to_trash(path);
    if (!moved) return std::unexpected(path.string() + ": " + moved.error());
  }
  return {};
}

std::expected<void, std::string> reveal(const fs::path& path) {
  if (show_items(path)) return {};
  const fs::path folder = path.has_parent_path() ? path.parent_path() : path;
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(file_uri(folder).c_str(), nullptr, &error)) {
    return std::unexpected(take_message(error, "cannot open the folder"));
  }
  return {};
}

}  // namespace korvelith_native::trash
