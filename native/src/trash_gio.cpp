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

}  // namespace korvelith_native::trash
