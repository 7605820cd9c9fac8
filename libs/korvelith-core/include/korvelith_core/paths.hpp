#pragma once

// Where downloaded models live, and the checks that keep every path built from a
// repository id or file name (from the UI, the daemon's API or the hub) inside that place.

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace korvelith_core::paths {

struct PathError {
  enum class Kind { NoHome, Message };
  Kind kind = Kind::Message;
  std::string text;  // for Message

  static PathError no_home() { return {Kind::NoHome, {}}; }
  static PathError message(std::string text) { return {Kind::Message, std::move(text)}; }
  // "no home dir", or the carried text.
  std::string display() const { return kind == Kind::NoHome ? "no home dir" : text; }
  bool operator==(const PathError&) const = default;
};

// The canonical configuration folder joined with "models"; not created.
std::expected<std::filesystem::path, PathError> models_root();

// True when `text` may be used as one path component: not empty, ".", or "..", and free
// of '/', '\', ':', NUL and control characters (C0, DEL and C1). Text that is not valid
// UTF-8 is refused as well.
bool safe_component(std::string_view text);

// "owner/name" split at its first '/', both halves safe components; the error carries
// the whole id.
std::expected<std::pair<std::string, std::string>, PathError> repo_parts(std::string_view repo_id);

// The canonical form of `path` when it lies inside `root` with no symbolic link, ".." or
// other detour below the root; the root's own last name must not be a link either.
std::expected<std::filesystem::path, PathError> confine(const std::filesystem::path& root,
                                                        const std::filesystem::path& path);

// `confine` under the models folder.
std::expected<std::filesystem::path, PathError> confine_model_path(const std::filesystem::path& path);

// (models folder)/owner/name/<file path>, canonical and confined.
std::expected<std::filesystem::path, PathError> dest_path(std::string_view repo_id, std::string_view file);
// The same under another models folder.
std::expected<std::filesystem::path, PathError> dest_path_in(const std::filesystem::path& root,
                                                             std::string_view repo_id, std::string_view file);

// The partial-download sibling: the path with ".part" appended.
std::filesystem::path part_path(const std::filesystem::path& dest);
// The entity-tag file kept beside a partial download: model.gguf.part -> model.gguf.part.etag.
std::filesystem::path etag_path(const std::filesystem::path& part);

// `base` with the owner, the name and `segments` appended as percent-encoded path
// segments (a trailing empty segment of the base removed first).
std::expected<std::string, PathError> repo_url(std::string_view base, std::string_view repo_id,
                                               std::span<const std::string> segments = {});

}  // namespace korvelith_core::paths
