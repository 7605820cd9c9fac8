/*
 * Answers the pages' commands about local models: list them, read their metadata, delete, load and
 * unload them, and tell what the server runs. Listing, metadata and loading pass the page's path
 * through confine_model, while deletion checks it against the canonical models folder itself. Disk
 * work is packed into a job for the blocking pool, so its result can fail in two ways: the job
 * broke, or it ran and refused. Loading, unloading and deletion act on the LlamaServer that the
 * dispatcher hands them, and deletion stops it and cancels downloads before a file moves.
 */
#include "korvelith_lib/models/llama_server.hpp"

#include <exception>
#include <mutex>
#include <system_error>
#include <variant>

#include "korvelith_core/catalog.hpp"
#include "korvelith_core/gguf.hpp"
#include "korvelith_core/hf/download.hpp"
#include "korvelith_core/log.hpp"
#include "korvelith_core/paths.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_lib/access/access.hpp"
#include "korvelith_lib/core/event_bridge.hpp"
#include "korvelith_lib/core/event_names.hpp"
#include "korvelith_lib/models/sidecar.hpp"
#include "korvelith_native/trash.hpp"

namespace korvelith_lib::llama_server {

namespace catalog = korvelith_core::catalog;
namespace llama = korvelith_core::llama;
namespace rt = korvelith_core::rt;
namespace fs = std::filesystem;
using korvelith_core::llama::LlamaServer;

namespace {

// Listing and header reads touch the disk: they run on the blocking pool. A job that
// fails there is reported as the join failure it is to the page.
using rt::off_runtime;

// The path is confined before the job is built, and the job sees only the confined form. It owns
// that path, so nothing it reads depends on this coroutine's locals.
rt::Task<std::expected<std::vector<catalog::ModelInfo>, std::string>> list_models(
    ipc::Call&, std::shared_ptr<access::AccessState> access, std::string model_path) {
  auto folder = access->confine_model(model_path);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  std::function<std::vector<catalog::ModelInfo>()> job = [path = std::move(*folder)] {
    return catalog::list_models(path);
  };
  auto rows = off_runtime(std::move(job));
  co_return co_await std::move(rows);
}

rt::Task<std::expected<catalog::ModelMeta, std::string>> chat_template(ipc::Call&,
                                                                       std::shared_ptr<access::AccessState> access,
                                                                       std::string path) {
  auto model = access->confine_model(path);
  if (!model) co_return std::unexpected(std::move(model.error()));
  std::function<std::expected<catalog::ModelMeta, std::string>()> job = [path = std::move(*model)] {
    return catalog::read_model_meta(path);
  };
  auto meta = off_runtime(std::move(job));
  // Two layers come back: the outer error means the job itself failed, the inner one is the answer
  // of read_model_meta. The last line passes the inner result on, error or not.
  auto result = co_await std::move(meta);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return std::move(*result);
}

// Everything the deletion does to the disk, after the server and the downloads have let go
// of the model. Only ever inside the canonical models folder.
std::expected<void, std::string> delete_model_files(const fs::path& model, const fs::path& models,
                                                    const std::optional<std::string>& root) {
  // The folder at which the removal of empty directories stops. It is the models folder unless the
  // page names a root inside it: with models /m and root /m/team, an emptied /m/team/x goes but
  // /m/team stays. A root that cannot be resolved or lies elsewhere is ignored without an error.
  fs::path cleanup = models;
  if (root) {
    std::error_code ec;
    auto given = fs::canonical(fs::path(*root), ec);
    if (!ec && catalog::path_within(given, models)) cleanup = given;
  }
  auto plan = catalog::deletion_plan(model, cleanup);
  // The plan is either one folder that moves to the trash as a whole, or a list of single files.
  if (auto* folder = std::get_if<catalog::FolderPlan>(&plan)) {
    auto moved = korvelith_native::trash::move_to_trash(folder->folder);
    if (!moved) return std::unexpected("trash: " + moved.error());
    trash_empty_dirs_up_to(folder->folder.parent_path(), cleanup);
    return {};
  }
  const auto& files = std::get<catalog::FilesPlan>(plan).files;
  // The model itself goes first. If that fails, its other files are left untouched and nothing has
  // changed on disk.
  auto first = korvelith_native::trash::move_to_trash(model);
  if (!first) return std::unexpected("trash: " + first.error());
  // A shard or partial file left behind is still on disk: the owner hears of it, though
  // the rest is moved regardless.
  std::optional<std::string> failed;
  for (const auto& file : files) {
    // The plan's list may name the model too, which has already been moved above.
    if (catalog::same_path(file, model)) continue;
    auto moved = korvelith_native::trash::move_to_trash(file);
    if (!moved) {
      korvelith_core::log::info("src/llama_server:210", "trash model file: {}", moved.error());
      // Only the first failure reaches the page, later ones are in the log alone.
      if (!failed) failed = "trash: " + file.string() + ": " + moved.error();
    }
  }
  // Returns before the empty directories are looked at, since the file left behind still needs its
  // folder.
  if (failed) return std::unexpected(*failed);
  trash_empty_dirs_up_to(model.parent_path(), cleanup);
  return {};
}

// All of the work is one job on the blocking pool: it resolves paths, may stop the server, waits
// for downloads and moves files.
rt::Task<std::expected<void, std::string>> delete_model(ipc::Call& call, std::shared_ptr<LlamaServer> server,
                                                        std::string path, std::optional<std::string> root) {
  AppState& app = call.app;
  std::function<std::expected<void, std::string>()> job = [&app, server, path = std::move(path),
                                                           root = std::move(root)]()
      -> std::expected<void, std::string> {
    std::error_code ec;
    // Resolves links and fails for a missing file. The extension and the folder are then checked
    // on the real target, so a link inside the models folder that points out of it is refused.
    const fs::path model = fs::canonical(fs::path(path), ec);
    if (ec) return std::unexpected("canonicalize " + path + ": " + ec.message());
    if (model.extension() != ".gguf") return std::unexpected("not a gguf file: " + model.string());
    auto models_root = korvelith_core::paths::models_root();
    if (!models_root) return std::unexpected("models root: " + models_root.error().display());
    // Both sides must be canonical, or a models folder reached through a link would not match the
    // resolved model path.
    const fs::path models = fs::canonical(*models_root, ec);
    if (ec) return std::unexpected("models root: " + ec.message());
    if (!catalog::path_within(model, models)) {
      return std::unexpected("refusing to delete a model outside the models directory: " + model.string());
    }
    // Server and downloads have to let go before the files move: the server may have the model
    // open, and a running download could write into the folder again.
    if (server->is_using(model.string())) server->shutdown();
    if (model.has_parent_path()) cancel_downloads_under(app, model.parent_path());
    return delete_model_files(model, models, root);
  };
  auto done = off_runtime(std::move(job));
  auto result = co_await std::move(done);
  // The outer error is a job that failed, the inner one a refusal or a failed move. The page sees
  // both with the same prefix.
  if (!result) co_return std::unexpected("io: " + result.error());
  if (!*result) co_return std::unexpected("io: " + result->error());
  co_return std::expected<void, std::string>{};
}

rt::Task<std::expected<llama::LoadResult, std::string>> load(ipc::Call&,
                                                             std::shared_ptr<access::AccessState> access,
                                                             std::shared_ptr<llama::LlamaServer> server,
                                                             std::string path, std::optional<std::uint32_t> n_ctx,
                                                             std::optional<bool> flash_attn) {
  // Both checks come before the manager is touched: a refused or unfinished model never
  // stops the server that runs. They resolve paths and list folders, so they run on the
  // blocking pool.
  std::function<std::expected<std::string, std::string>()> check = [access, path]()
      -> std::expected<std::string, std::string> {
    auto confined = access->confine_model(path);
    if (!confined) return confined;
    // A model whose files are not all there is turned away here, with a text the page can show as
    // it is.
    if (!catalog::model_ready(*confined))
      return std::unexpected(
          std::string("This model is still downloading — wait for the download to finish before loading it."));
    // Said in a line of its own: the log of a server that failed on it holds the owner's paths.
    if (!korvelith_core::gguf::read_meta(*confined))
      if (auto why = korvelith_core::gguf::header_problem(*confined))
        return std::unexpected("This model cannot be opened: " + *why + ".");
    // Reached also when the metadata cannot be read but header_problem has no reason to name. The
    // server then has the last word.
    return confined;
  };
  auto checking = off_runtime(std::move(check));
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto model = std::move(*checked);
  if (!model) co_return std::unexpected(std::move(model.error()));
  llama::LaunchParams params;
  // Both options stay empty when the page left them out, so the choice is made by the server's
  // load and not here.
  params.n_ctx = n_ctx;
  params.flash_attn = flash_attn;
  auto loading = server->load(std::move(*model), std::move(params));
  co_return co_await std::move(loading);
}

rt::Task<std::expected<void, std::string>> unload(ipc::Call&, std::shared_ptr<llama::LlamaServer> server) {
  // An answer the server gives another caller (a phone through the daemon) is not cut off.
  if (auto running = server->loaded_model(); running && server->answers() > 0)
    co_return std::unexpected(llama::LlamaServer::answering_text(*running));
  // Also reached when no model is loaded, as the check above only stops an unload while answers
  // are being given.
  server->shutdown();
  co_return std::expected<void, std::string>{};
}

// Gives no value when no model is loaded, which is an ordinary answer and not an error.
std::optional<std::string> loaded_model(ipc::Call&, std::shared_ptr<llama::LlamaServer> server) {
  return server->loaded_model();
}

// The root address (no "/v1") of the running server, only while it runs `path`.
std::optional<std::string> server_url(ipc::Call&, std::shared_ptr<llama::LlamaServer> server, std::string path) {
  auto port = server->running_port_for(path);
  if (!port) return std::nullopt;
  return "http://127.0.0.1:" + std::to_string(*port);
}

}  // namespace

// Climbs from folder towards root and trashes each directory that is empty. With root /m and
// folder /m/a/b, an empty b goes, then a if b was all it held, and the climb ends at /m, which is
// kept. A folder outside root is left alone from the start.
void trash_empty_dirs_up_to(const fs::path& folder, const fs::path& root) {
  fs::path current = folder;
  while (!catalog::same_path(current, root) && catalog::path_within(current, root)) {
    std::error_code ec;
    fs::directory_iterator it(current, ec);
    // Stops at the first directory that holds something or cannot be read. Its parents are not
    // empty either, as they contain it.
    if (ec || it != fs::directory_iterator()) return;
    if (!korvelith_native::trash::move_to_trash(current)) return;
    // The parent of a filesystem root is the root itself, so without this check the climb could
    // stay in place.
    if (!current.has_parent_path() || current.parent_path() == current) return;
    current = current.parent_path();
  }
}

// Returns only when the cancelling is done, so the caller may move the files right after. It
// blocks its thread meanwhile and therefore belongs on the blocking pool, where delete_model calls
// it.
void cancel_downloads_under(AppState& app, const fs::path& folder) {
  auto downloads = app.state<korvelith_core::hf::HfState>();
  if (!downloads) return;
  rt::block_on(korvelith_core::hf::cancel_downloads_under(std::move(downloads), folder));
}

// Without the llama-server executable no server object is made, and the caller gets the reason.
std::expected<std::shared_ptr<korvelith_core::llama::LlamaServer>, std::string> new_state() {
  auto executable = sidecar::resolve("llama-server");
  if (!executable) return std::unexpected("llama-server sidecar: " + executable.error());
  korvelith_core::llama::ServerConfig config;
  config.executable = std::move(*executable);
  config.n_gpu_layers = 999;
  return korvelith_core::llama::LlamaServer::create(std::move(config));
}

// The entries after each handler fill its parameters in order, following the call itself. Those
// given as opt may be missing from the page's arguments and arrive as empty optionals.
void install_model_commands(ipc::Dispatcher& dispatcher, AppState&) {
  dispatcher.handle("llama_list_models", list_models, ipc::state<access::AccessState>("access"),
                    ipc::arg<std::string>("modelPath"));
  dispatcher.handle("llama_chat_template", chat_template, ipc::state<access::AccessState>("access"),
                    ipc::arg<std::string>("path"));
  dispatcher.handle("llama_delete_model", delete_model, ipc::state<LlamaServer>("llama"),
                    ipc::arg<std::string>("path"), ipc::opt<std::string>("root"));
  dispatcher.handle("llama_load", load, ipc::state<access::AccessState>("access"),
                    ipc::state<llama::LlamaServer>("llama"), ipc::arg<std::string>("path"),
                    ipc::opt<std::uint32_t>("nCtx"), ipc::opt<bool>("flashAttn"));
  dispatcher.handle("llama_unload", unload, ipc::state<llama::LlamaServer>("llama"));
  dispatcher.handle("llama_loaded_model", loaded_model, ipc::state<llama::LlamaServer>("llama"));
  dispatcher.handle("llama_server_url", server_url, ipc::state<llama::LlamaServer>("llama"),
                    ipc::arg<std::string>("path"));
}

void spawn_load_progress_bridge(korvelith_core::Subscriber<llama::LoadProgress> progress, AppState& app) {
  spawn_event_bridge(app, std::move(progress), BridgeSpec{std::string(event_names::kLlamaLoadProgress), "llama-server"});
}

}  // namespace korvelith_lib::llama_server
