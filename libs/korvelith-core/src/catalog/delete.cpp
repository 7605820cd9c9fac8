#include <algorithm>
#include <system_error>

#include "korvelith_core/catalog.hpp"
#include "korvelith_core/paths.hpp"
#include "korvelith_core/folder_walk.hpp"
#include "path_parts.hpp"

namespace korvelith_core::catalog {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPartSuffix = ".part";
constexpr std::string_view kTagSuffix = ".etag";

bool is_projector_file(const fs::path& p) {
  return p.extension() == ".gguf" && is_mmproj_path(p);
}

bool listed_in(const fs::path& p, const std::vector<fs::path>& set) {
  return std::any_of(set.begin(), set.end(), [&](const fs::path& q) { return detail::same_path(p, q); });
}

// The name without `suffix`, when it ends with it.
std::optional<fs::path> without(const fs::path& p, std::string_view suffix) {
  const std::string& text = p.native();
  if (text.size() <= suffix.size() || !std::string_view(text).ends_with(suffix)) return std::nullopt;
  return fs::path(text.substr(0, text.size() - suffix.size()));
}

// A projector still downloading ("mmproj-f16.gguf.part") or its entity tag: what a
// projector is to the plan.
bool is_projector_leftover(const fs::path& p) {
  auto part = without(p, kTagSuffix).value_or(p);
  auto file = without(part, kPartSuffix);
  return file && is_projector_file(*file);
}

// The entity tag of one of `own`'s files or of its partial download: left by a download
// that gave up, it belongs to the model as the partial file does.
bool is_own_tag(const fs::path& p, const std::vector<fs::path>& own) {
  auto tagged = without(p, kTagSuffix);
  if (!tagged) return false;
  if (listed_in(*tagged, own)) return true;
  auto file = without(*tagged, kPartSuffix);
  return file && listed_in(*file, own);
}

// Whether `folder` holds anything that is neither in `own` (nor its tags) nor a
// projector, looking into sub-folders other than `excluded`. Errs towards "yes": what
// cannot be seen is foreign, so a folder is only ever removed whole when everything in it
// is known to go.
bool holds_foreign(const fs::path& folder, const std::optional<fs::path>& excluded,
                   const std::vector<fs::path>& own) {
  const auto end = detail::walk_folder(folder, {.unreadable = detail::Unreadable::Stop},
                                       [&](const detail::WalkEntry& e) {
                                         if (excluded && detail::same_path(e.path, *excluded)) return detail::Visit::Pass;
                                         if (e.folder) return detail::Visit::Next;
                                         if (listed_in(e.path, own) || is_own_tag(e.path, own) ||
                                             is_projector_file(e.path) || is_projector_leftover(e.path))
                                           return detail::Visit::Next;
                                         return detail::Visit::Stop;
                                       });
  return end != detail::WalkEnd::Complete;
}

}  // namespace

bool path_within(const fs::path& path, const fs::path& base) { return detail::starts_with(path, base); }

bool same_path(const fs::path& a, const fs::path& b) { return detail::same_path(a, b); }

bool tree_holds_other_models(const fs::path& folder, const fs::path& excluded, int depth) {
  const auto end = detail::walk_folder(
      folder, {.unreadable = detail::Unreadable::Stop},
      [&](const detail::WalkEntry& e) {
        if (detail::same_path(e.path, excluded)) return detail::Visit::Pass;
        if (e.folder) return detail::Visit::Next;
        if (is_model_file(e.path) || e.path.extension() == kPartSuffix) return detail::Visit::Stop;
        return detail::Visit::Next;
      },
      depth);
  return end != detail::WalkEnd::Complete;
}

DeletionPlan deletion_plan(const fs::path& model, const std::optional<fs::path>& root) {
  const fs::path folder = model.parent_path();
  const bool has_folder = !folder.empty();
  const auto siblings = find_sibling_shards(model);

  std::vector<fs::path> files{model};
  files.insert(files.end(), siblings.begin(), siblings.end());
  const auto parts = find_pending_parts(model);
  files.insert(files.end(), parts.begin(), parts.end());
  // The entity tags of its partial downloads, also of one whose partial file is gone.
  std::vector<fs::path> tags;
  for (const auto& file : files) {
    for (const fs::path& tag : {paths::etag_path(file), paths::etag_path(paths::part_path(file))}) {
      std::error_code ec;
      if (fs::exists(fs::symlink_status(tag, ec)) && !listed_in(tag, tags)) tags.push_back(tag);
    }
  }
  files.insert(files.end(), tags.begin(), tags.end());

  bool other_models = false;
  bool foreign = false;
  if (has_folder) {
    for (const auto& entry : detail::folder_entries(folder).value_or(std::vector<fs::path>{})) {
      if (detail::same_path(entry, model) || listed_in(entry, siblings)) continue;
      if (is_model_file(entry)) other_models = true;
    }
    foreign = holds_foreign(folder, std::nullopt, files);
  }

  // Another model, or anything that is not this model's own (a speech model, a sub-folder
  // of other content): only the model's own files go, and any projector stays.
  if (other_models || (foreign && root && has_folder && !detail::same_path(folder, *root) &&
                       detail::starts_with(folder, *root))) {
    return FilesPlan{std::move(files)};
  }

  if (root && has_folder && !detail::same_path(folder, *root) && detail::starts_with(folder, *root)) {
    const auto projectors = find_mmprojs(model, root);
    if (projectors.empty() || projectors.front().parent_path().empty()) return FolderPlan{folder};
    const fs::path projector_folder = projectors.front().parent_path();
    if (!detail::same_path(projector_folder, folder) && detail::starts_with(folder, projector_folder) &&
        !detail::same_path(projector_folder, *root) && !tree_holds_other_models(projector_folder, folder, 0) &&
        !holds_foreign(projector_folder, folder, {})) {
      return FolderPlan{projector_folder};
    }
    return FolderPlan{folder};
  }

  for (auto& p : find_mmprojs(model, root)) files.push_back(std::move(p));
  return FilesPlan{std::move(files)};
}

}  // namespace korvelith_core::catalog
