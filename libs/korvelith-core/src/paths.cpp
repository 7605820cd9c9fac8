/*
 * Turns a repository id and a file name into a path under the models folder, or into a URL, and
 * refuses names that could lead elsewhere. Text is checked first, one component at a time, by
 * safe_component. The joined path then goes to confine, which accepts it only if it resolves to
 * exactly the place the text named. dest_path and confine_model_path look up the models folder
 * themselves, while dest_path_in takes the root from its caller.
 */
#include "korvelith_core/paths.hpp"

#include "korvelith_core/fsguard.hpp"
#include "korvelith_core/url.hpp"
#include "korvelith_core/utf8.hpp"
#include "path_parts.hpp"

namespace korvelith_core::paths {

namespace fs = std::filesystem;

std::expected<fs::path, PathError> models_root() {
  auto home = fsguard::home_dir();
  if (!home) return std::unexpected(PathError::no_home());
  auto config = fsguard::resolve(*home / ".config" / "korvelith");
  if (!config) return std::unexpected(PathError::message(config.error().message()));
  return *config / "models";
}

// The text is checked byte by byte. UTF-8 validity comes first, so that a C2 byte in the loop can
// only be the start of a two-byte character. Only the exact names "." and ".." are refused, so
// ".config" passes.
bool safe_component(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  if (!utf8::valid(text)) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') return false;
    // C1 controls U+0080..U+009F are encoded C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      auto n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return false;
    }
  }
  return true;
}

// Splits at the first slash only; a second one ends up in the name and is refused there: "a/b/c"
// gives "a" and "b/c", which fails. "a/" fails because its name is empty.
std::expected<std::pair<std::string, std::string>, PathError> repo_parts(std::string_view repo_id) {
  auto fail = [&] { return std::unexpected(PathError::message(std::string(repo_id))); };
  size_t slash = repo_id.find('/');
  if (slash == std::string_view::npos) return fail();
  std::string_view owner = repo_id.substr(0, slash), name = repo_id.substr(slash + 1);
  if (!safe_component(owner) || !safe_component(name)) return fail();
  return std::pair{std::string(owner), std::string(name)};
}

std::expected<fs::path, PathError> confine(const fs::path& root, const fs::path& path) {
  auto fail = [&] { return std::unexpected(PathError::message("path escapes models storage: " + path.string())); };
  auto rel = detail::strip_prefix(path, root);
  if (!rel) return fail();
  auto root_parts = detail::components(root);
  if (root_parts.size() < 2) return fail();  // no parent folder or no last name
  fs::path parent;
  for (size_t i = 0; i + 1 < root_parts.size(); ++i) parent /= root_parts[i];
  const fs::path& root_name = root_parts.back();
  if (root_name == "..") return fail();
  // The root's own last name stays unresolved: a root that is a link does not count as
  // the place it points to.
  auto resolved_parent = fsguard::resolve(parent);
  if (!resolved_parent) return fail();
  fs::path resolved_root = *resolved_parent / root_name;
  auto canonical = fsguard::resolve(path);
  if (!canonical) return fail();
  fs::path expected = resolved_root;
  for (const auto& part : *rel) expected /= part;
  // The path must lie under the root and also equal the root plus the components as written. With
  // root /m and path /m/a/f, a resolved /m/b/f is refused although it is still inside the root.
  if (!detail::starts_with(*canonical, resolved_root) || !detail::same_path(*canonical, expected)) return fail();
  return *canonical;
}

std::expected<fs::path, PathError> confine_model_path(const fs::path& path) {
  auto root = models_root();
  if (!root) return std::unexpected(root.error());
  return confine(*root, path);
}

std::expected<fs::path, PathError> dest_path(std::string_view repo_id, std::string_view file) {
  auto root = models_root();
  if (!root) return std::unexpected(root.error());
  return dest_path_in(*root, repo_id, file);
}

std::expected<fs::path, PathError> dest_path_in(const fs::path& root, std::string_view repo_id,
                                                std::string_view file) {
  auto parts = repo_parts(repo_id);
  if (!parts) return std::unexpected(PathError::message(std::string(repo_id)));
  fs::path built = root / parts->first / parts->second;
  size_t start = 0;
  // Runs one step past the end so that the last segment is handled like the others: for "a/b.bin"
  // the cuts come at 1 and 7. An empty file name gives one empty segment, and "a//b" has one in
  // the middle; both are refused.
  for (size_t i = 0; i <= file.size(); ++i) {
    if (i < file.size() && file[i] != '/') continue;
    std::string_view segment = file.substr(start, i - start);
    if (!safe_component(segment)) return std::unexpected(PathError::message(std::string(file)));
    built /= std::string(segment);
    start = i + 1;
  }
  return confine(root, built);
}

// Appends to the whole name and keeps the extension: "m.bin" becomes "m.bin.part".
fs::path part_path(const fs::path& dest) { return fs::path(dest.string() + ".part"); }

fs::path etag_path(const fs::path& part) { return fs::path(part.native() + ".etag"); }

std::expected<std::string, PathError> repo_url(std::string_view base, std::string_view repo_id,
                                               std::span<const std::string> segments) {
  auto parts = repo_parts(repo_id);
  if (!parts) return std::unexpected(PathError::message(std::string(repo_id)));
  auto u = url::parse(base);
  if (!u) return std::unexpected(PathError::message(u.error()));
  if (!u->can_take_segments()) return std::unexpected(PathError::message(std::string(base)));
  u->pop_if_empty();
  u->push_segment(parts->first);
  u->push_segment(parts->second);
  // Each entry must be a single component, since one that contains a slash is refused here;
  // callers split nested file names beforehand.
  for (const auto& segment : segments) {
    if (!safe_component(segment)) return std::unexpected(PathError::message(segment));
    u->push_segment(segment);
  }
  return u->href();
}

}  // namespace korvelith_core::paths
