/*
 * Puts the model list, model metadata and the llama server behind commands for the pages, and
 * passes load progress back to them as events. Each path a page sends goes through confine_model
 * first, and the path that comes back is the one used from there on. Disk reads run on the
 * blocking pool through off_runtime, while loading and unloading go to the one shared server. The
 * progress bridge runs beside the commands as its own task and shares a locked sink with the
 * shut-down hook.
 */
#include "korvelith_lib/llama_server.hpp"

#include <exception>
#include <mutex>

#include "korvelith_core/catalog.hpp"
#include "korvelith_core/log.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_lib/access.hpp"
#include "korvelith_lib/sidecar.hpp"

namespace korvelith_lib::llama_server {

namespace catalog = korvelith_core::catalog;
namespace llama = korvelith_core::llama;
namespace rt = korvelith_core::rt;

namespace {

// Listing and header reads touch the disk: they run on the blocking pool. A job that
// fails there is reported as the join failure it is to the page.
template <typename T>
rt::Task<std::expected<T, std::string>> off_runtime(std::function<T()> job) {
  // The try spans both the hand-over and the await, so an exception from either one becomes an
  // error value and does not leave the coroutine.
  try {
    auto work = rt::blocking(std::move(job));
    co_return co_await std::move(work);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string("join: ") + e.what());
  } catch (...) {
    co_return std::unexpected(std::string("join: task failed"));
  }
}

rt::Task<std::expected<std::vector<catalog::ModelInfo>, std::string>> list_models(
    ipc::Call&, std::shared_ptr<access::AccessState> access, std::string model_path) {
  auto folder = access->confine_model(model_path);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  // The job owns its copy of the path, since it runs on another thread and must not lean on this
  // coroutine's locals.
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
  // The job's own result is an expected too, so off_runtime yields one expected inside another:
  // the outer error is a job that threw, the inner one a file that could not be read.
  std::function<std::expected<catalog::ModelMeta, std::string>()> job = [path = std::move(*model)] {
    return catalog::read_model_meta(path);
  };
  auto meta = off_runtime(std::move(job));
  auto result = co_await std::move(meta);
  // Only the outer layer is opened here; the co_return below hands on the inner one, be it
  // metadata or a read error.
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return std::move(*result);
}

rt::Task<std::expected<llama::LoadResult, std::string>> load(ipc::Call&,
                                                             std::shared_ptr<access::AccessState> access,
                                                             std::shared_ptr<llama::LlamaServer> server,
                                                             std::string path, std::optional<std::uint32_t> n_ctx,
                                                             std::optional<bool> flash_attn) {
  // Both checks come before the manager is touched: a refused or unfinished model never
  // stops the server that runs.
  auto model = access->confine_model(path);
  if (!model) co_return std::unexpected(std::move(model.error()));
  if (!catalog::model_ready(*model))
    co_return std::unexpected(
        std::string("This model is still downloading — wait for the download to finish before loading it."));
  // Both options stay optional on their way to the server, so a value the page left out remains
  // distinct from a false or a zero.
  llama::LaunchParams params;
  params.n_ctx = n_ctx;
  params.flash_attn = flash_attn;
  auto loading = server->load(std::move(*model), std::move(params));
  co_return co_await std::move(loading);
}

rt::Task<void> unload(ipc::Call&, std::shared_ptr<llama::LlamaServer> server) {
  server->shutdown();
  co_return;
}

// Forwards the load progress of the shared manager to the pages until the app shuts
// down. The sink is cleared at shut-down, so the task never reaches a gone app.
struct ProgressSink {
  std::mutex mutex;
  Events* events = nullptr;
};

rt::Task<void> forward_progress(korvelith_core::Subscriber<llama::LoadProgress> progress,
                                std::shared_ptr<ProgressSink> sink) {
  for (;;) {
    auto next = progress.recv();
    auto item = co_await std::move(next);
    // A lagged subscriber has lost events but is still subscribed, so the loop logs the count and
    // goes on. Any other error ends the task.
    if (!item && item.error().kind == korvelith_core::BroadcastError::Kind::Lagged) {
      korvelith_core::log::info("llama", "load-progress bridge skipped {} events", item.error().missed);
      continue;
    }
    if (!item) co_return;
    // Held through the emit: the shut-down hook takes the same mutex, so it waits for an emit in
    // progress, and none can start once it has cleared the pointer. Nothing is awaited under this
    // lock, as a std::mutex must be released by the thread that took it.
    std::lock_guard lock(sink->mutex);
    if (!sink->events) co_return;
    korvelith_core::json::OrderedJson payload = *item;
    sink->events->emit("llama:load-progress", std::move(payload));
  }
}

}  // namespace

// Fails when the sidecar cannot be found, with its name put before the reason; otherwise the
// result of create is passed on as it is.
std::expected<std::shared_ptr<korvelith_core::llama::LlamaServer>, std::string> new_state() {
  auto executable = sidecar::resolve("llama-server");
  if (!executable) return std::unexpected("llama-server sidecar: " + executable.error());
  korvelith_core::llama::ServerConfig config;
  config.executable = std::move(*executable);
  config.n_gpu_layers = 999;
  return korvelith_core::llama::LlamaServer::create(std::move(config));
}

// The entries after each handler stand in the order of its parameters after Call&. A new parameter
// needs its entry at the same place.
void install_model_commands(ipc::Dispatcher& dispatcher, AppState&) {
  dispatcher.handle("llama_list_models", list_models, ipc::state<access::AccessState>("access"),
                    ipc::arg<std::string>("modelPath"));
  dispatcher.handle("llama_chat_template", chat_template, ipc::state<access::AccessState>("access"),
                    ipc::arg<std::string>("path"));
  dispatcher.handle("llama_load", load, ipc::state<access::AccessState>("access"),
                    ipc::state<llama::LlamaServer>("llama"), ipc::arg<std::string>("path"),
                    ipc::opt<std::uint32_t>("nCtx"), ipc::opt<bool>("flashAttn"));
  dispatcher.handle("llama_unload", unload, ipc::state<llama::LlamaServer>("llama"));
}

void start_progress_bridge(AppState& app) {
  auto server = app.state<llama::LlamaServer>();
  // Without a managed server there is nothing to forward, so the server state has to be in the app
  // before this call.
  if (!server) return;
  auto sink = std::make_shared<ProgressSink>();
  sink->events = &app.events();
  // The hook shares ownership of the sink, so it can clear the pointer even if the task has
  // already ended.
  app.on_shutdown([sink] {
    std::lock_guard lock(sink->mutex);
    sink->events = nullptr;
  });
  // Subscribed here, not in the task, so no event sent after start-up is missed.
  auto task = forward_progress(server->subscribe_load_progress(), sink);
  rt::spawn("llama:load-progress bridge", std::move(task));
}

}  // namespace korvelith_lib::llama_server
