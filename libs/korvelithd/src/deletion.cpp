/*
 * Deletes one model on request: it finds the id in the catalog, confirms that the file lies inside
 * the models directory, stops what uses it, removes the files and then clears its stored settings.
 * delete_model drives these steps in that order and runs confine and execute through rt::blocking.
 * The canonical paths from confine are used from then on, both to find running servers and to
 * delete. A failure to remove the model ends the request with an error, while a failure to clear
 * its settings is only logged.
 */
#include "korvelithd/deletion.hpp"

#include <korvelith_core/fsguard.hpp>
#include <korvelith_core/hf/download.hpp>
#include <korvelith_core/json.hpp>
#include <korvelith_core/log.hpp>
#include <korvelith_core/utf8.hpp>

#include <fmt/format.h>

#include <system_error>

#include "korvelithd/resolve.hpp"
#include "korvelithd/routes.hpp"
#include "korvelithd/state.hpp"

namespace korvelithd::deletion {

namespace {

namespace fs = std::filesystem;
namespace rt = korvelith_core::rt;
namespace catalog = korvelith_core::catalog;
using korvelith_core::json::Json;
using korvelith_core::fsguard::io_text;
using Status = http::Status;

std::string text(const fs::path& p) { return korvelith_core::utf8::lossy(p.native()); }

}  // namespace

// Both paths must exist, or canonical fails. It resolves symbolic links and .. as well, so a link
// in /models that leads to /data/x.gguf is judged by its target and refused.
std::expected<std::pair<fs::path, fs::path>, std::string> confine(const fs::path& model, const fs::path& models_dir) {
  std::error_code ec;
  fs::path folder = fs::canonical(models_dir, ec);
  if (ec) return std::unexpected(fmt::format("models directory {}: {}", text(models_dir), io_text(ec)));
  fs::path file = fs::canonical(model, ec);
  if (ec) return std::unexpected(fmt::format("model {}: {}", text(model), io_text(ec)));
  if (catalog::same_path(file, folder) || !catalog::path_within(file, folder))
    return std::unexpected(fmt::format("refusing to delete {}: it resolves outside the models directory", text(model)));
  return std::pair{std::move(file), std::move(folder)};
}

// Expects the paths that confine returned and a plan made from them. The result names the folder
// alone for a FolderPlan, otherwise the single files.
std::expected<std::vector<fs::path>, std::string> execute(const catalog::DeletionPlan& plan, const fs::path& model,
                                                          const fs::path& models_dir) {
  std::error_code ec;
  if (const auto* whole = std::get_if<catalog::FolderPlan>(&plan)) {
    fs::remove_all(whole->folder, ec);
    if (ec) return std::unexpected(fmt::format("remove {}: {}", text(whole->folder), io_text(ec)));
    // Folders left empty above it go too, never the models folder itself.
    for (fs::path dir = whole->folder.parent_path();
         catalog::path_within(dir, models_dir) && !catalog::same_path(dir, models_dir); dir = dir.parent_path()) {
      // remove reports an error for a folder that still has entries, which ends the climb. After
      // /models/a/b is gone, an empty /models/a goes too.
      if (!fs::remove(dir, ec) || ec) break;
    }
    return std::vector<fs::path>{whole->folder};
  }
  const auto& files = std::get<catalog::FilesPlan>(plan).files;
  // The model goes first, and a failure here leaves the other files in place. Later failures are
  // logged and passed over, since the model is already gone.
  fs::remove(model, ec);
  if (ec) return std::unexpected(fmt::format("remove {}: {}", text(model), io_text(ec)));
  std::vector<fs::path> removed{model};
  for (const auto& file : files) {
    if (catalog::same_path(file, model)) continue;
    const bool gone = fs::remove(file, ec);
    if (ec) {
      korvelith_core::log::info("korvelithd", "remove {}: {}", text(file), io_text(ec));
      continue;
    }
    // remove gives false without an error for a file that was not there, so such a file is not
    // listed.
    if (gone) removed.push_back(file);
  }
  return removed;
}

rt::Task<http::Response> delete_model(http::Request& request) {
  auto body = request.json<DeleteRequest>();
  if (!body) co_return std::move(body.error());
  auto state = request.state;
  if (!state->cli.enable_pull)
    co_return routes::api_error(Status::forbidden, "model management is disabled; start the daemon with --enable-pull",
                                "delete_disabled");

  auto listing = state->catalog->list();
  auto models = co_await std::move(listing);
  // Points into models, which lives in the coroutine's frame and so outlasts the waits below.
  const catalog::ModelInfo* found = nullptr;
  for (const auto& m : models)
    if (resolve::model_id(m) == body->model) {
      found = &m;
      break;
    }
  if (!found)
    co_return routes::api_error(
        Status::not_found,
        fmt::format("no model with canonical id '{}' (delete takes the exact korvelith.canonical_id from /v1/models)",
                    body->model),
        "model_not_found");
  const std::string id = body->model;

  auto confining = rt::blocking([path = fs::path(found->path), dir = state->catalog->models_dir()] {
    return confine(path, dir);
  });
  auto confined = co_await std::move(confining);
  if (!confined) co_return routes::api_error(Status::forbidden, confined.error(), "path_not_allowed");
  const fs::path model = confined->first;
  const fs::path models_dir = confined->second;

  // Nothing may hold the file open while it goes, nor write into its folder.
  const bool unloaded = state->is_using(model.native());
  if (unloaded) {
    korvelith_core::log::info("korvelithd", "{} is in use; stopping its server before deleting it", id);
    state->shutdown_using(model.native());
  }
  // Covers the model's whole parent folder, because the plan may remove a folder and not just the
  // file.
  auto cancelling = korvelith_core::hf::cancel_downloads_under(state->hf, model.parent_path());
  co_await std::move(cancelling);

  // The plan is made only now, after servers and downloads were told to stop, so it reflects the
  // folder as it is at removal.
  auto removing = rt::blocking([model, models_dir] {
    return execute(catalog::deletion_plan(model, models_dir), model, models_dir);
  });
  std::expected<std::vector<fs::path>, std::string> removed;
  // execute returns its own failures; the catch gives a thrown exception the same form, so both
  // end as delete_failed.
  try {
    removed = co_await std::move(removing);
  } catch (const std::exception& e) {
    removed = std::unexpected(std::string("delete task failed: ") + e.what());
  }
  if (!removed) co_return routes::api_error(Status::internal_server_error, removed.error(), "delete_failed");

  // Settings left behind would apply to a later model with the same id. The files are already
  // gone, so a failure does not change the answer.
  auto clearing = rt::blocking([state, id] { return state->runtime.set(id, {}); });
  if (auto cleared = co_await std::move(clearing); !cleared)
    korvelith_core::log::info("korvelithd", "deleted {} but could not clear its stored settings: {}", id,
                              cleared.error());
  state->catalog->invalidate();
  korvelith_core::log::info("korvelithd", "deleted {}", id);

  Json paths = Json::array();
  for (const auto& p : *removed) paths.push_back(text(p));
  co_return http::json(Status::ok,
                       Json{{"model", id}, {"removed", std::move(paths)}, {"status", "deleted"}, {"unloaded", unloaded}});
}

}  // namespace korvelithd::deletion
