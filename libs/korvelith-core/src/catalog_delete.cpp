/*
 * Works out what deleting a model should remove, either a list of files or a whole folder, and
 * leaves the removal to the caller. The plan starts from the model, its sibling shards and its
 * partial downloads, then checks what else shares the folder. A whole folder is chosen only
 * strictly below the given root. Two recursive scans back that choice: one looks for other models,
 * the other for anything not known to belong to this one.
 */
#include <algorithm>
#include <system_error>

#include "korvelith_core/catalog.hpp"
#include "path_parts.hpp"

namespace korvelith_core::catalog {

namespace fs = std::filesystem;

namespace {

// Folders at depths 0 to 6 are listed; at 7 both scans answer "yes" without looking, which keeps
// the folder from being removed whole.
constexpr int kMaxDepth = 7;

bool is_projector_file(const fs::path& p) {
  return p.extension() == ".gguf" && is_mmproj_path(p);
}

bool listed_in(const fs::path& p, const std::vector<fs::path>& set) {
  return std::any_of(set.begin(), set.end(), [&](const fs::path& q) { return detail::same_path(p, q); });
}

// Whether `folder` holds anything that is neither in `own` nor a projector, looking into
// sub-folders other than `excluded`. Errs towards "yes": what cannot be listed is foreign,
// so a folder is only ever removed whole when everything in it is known to go.
bool holds_foreign(const fs::path& folder, const std::optional<fs::path>& excluded,
                   const std::vector<fs::path>& own, int depth) {
  if (depth >= kMaxDepth) return true;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return true;
  for (; it != end; it.increment(ec)) {
    if (ec) return true;
    const fs::path& entry = it->path();
    // An excluded sub-folder is passed over with everything in it.
    if (excluded && detail::same_path(entry, *excluded)) continue;
    std::error_code dir_ec;
    if (it->is_directory(dir_ec)) {
      if (holds_foreign(entry, excluded, own, depth + 1)) return true;
      continue;
    }
    if (listed_in(entry, own) || is_projector_file(entry)) continue;
    return true;
  }
  return false;
}

}  // namespace

bool path_within(const fs::path& path, const fs::path& base) { return detail::starts_with(path, base); }

bool same_path(const fs::path& a, const fs::path& b) { return detail::same_path(a, b); }

// Narrower than holds_foreign: a text file does not count here, but a model or any ".part" file
// does, as that may be another download under way.
bool tree_holds_other_models(const fs::path& folder, const fs::path& excluded, int depth) {
  if (depth >= kMaxDepth) return true;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return true;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& entry = it->path();
    if (detail::same_path(entry, excluded)) continue;
    std::error_code dir_ec;
    if (it->is_directory(dir_ec)) {
      if (tree_holds_other_models(entry, excluded, depth + 1)) return true;
      continue;
    }
    if (is_model_file(entry)) return true;
    if (entry.extension() == ".part") return true;
  }
  return false;
}

DeletionPlan deletion_plan(const fs::path& model, const std::optional<fs::path>& root) {
  const fs::path folder = model.parent_path();
  const bool has_folder = !folder.empty();
  const auto siblings = find_sibling_shards(model);

  // The model is listed first, whether or not it exists on disk.
  std::vector<fs::path> files{model};
  files.insert(files.end(), siblings.begin(), siblings.end());
  const auto parts = find_pending_parts(model);
  files.insert(files.end(), parts.begin(), parts.end());

  bool other_models = false;
  bool foreign = false;
  if (has_folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const fs::path& entry = it->path();
      // Siblings are skipped since they go with the model. A later shard of another set is not a
      // model file, but it still counts as foreign below.
      if (detail::same_path(entry, model) || listed_in(entry, siblings)) continue;
      if (is_model_file(entry)) other_models = true;
    }
    foreign = holds_foreign(folder, std::nullopt, files, 0);
  }

  // Another model, or anything that is not this model's own (a speech model, a sub-folder
  // of other content): only the model's own files go, and any projector stays.
  if (other_models || (foreign && root && has_folder && !detail::same_path(folder, *root) &&
                       detail::starts_with(folder, *root))) {
    // The projector is left out because another model in the folder may use it.
    return FilesPlan{std::move(files)};
  }

  // The root itself and folders outside it are never removed whole; those cases fall through to
  // the file list at the end.
  if (root && has_folder && !detail::same_path(folder, *root) && detail::starts_with(folder, *root)) {
    const auto projectors = find_mmprojs(model, root);
    if (projectors.empty() || projectors.front().parent_path().empty()) return FolderPlan{folder};
    const fs::path projector_folder = projectors.front().parent_path();
    // Widens the plan to the projector's folder when that lies above the model's. With the model
    // in "root/a/b/q4" and the projector in "root/a/b", a second model in "root/a/b/q8" keeps the
    // plan at "q4". The own list is empty because the model's folder is excluded, so only
    // projectors may remain beside it.
    if (!detail::same_path(projector_folder, folder) && detail::starts_with(folder, projector_folder) &&
        !detail::same_path(projector_folder, *root) && !tree_holds_other_models(projector_folder, folder, 0) &&
        !holds_foreign(projector_folder, folder, {}, 0)) {
      return FolderPlan{projector_folder};
    }
    return FolderPlan{folder};
  }

  // No folder is removed on this path, so the projectors must be named one by one.
  for (auto& p : find_mmprojs(model, root)) files.push_back(std::move(p));
  return FilesPlan{std::move(files)};
}

}  // namespace korvelith_core::catalog
