#include "korvelith_lib/llama_server.hpp"

#include <exception>

#include "korvelith_core/catalog.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_lib/access.hpp"
#include "korvelith_lib/sidecar.hpp"

namespace korvelith_lib::llama_server {

namespace catalog = korvelith_core::catalog;
namespace rt = korvelith_core::rt;

namespace {

// Listing and header reads touch the disk: they run on the blocking pool. A job that
// fails there is reported as the join failure it is to the page.
template <typename T>
rt::Task<std::expected<T, std::string>> off_runtime(std::function<T()> job) {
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
  auto result = co_await std::move(meta);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return std::move(*result);
}

}  // namespace

std::expected<std::shared_ptr<korvelith_core::llama::LlamaServer>, std::string> new_state() {
  auto executable = sidecar::resolve("llama-server");
  if (!executable) return std::unexpected("llama-server sidecar: " + executable.error());
  korvelith_core::llama::ServerConfig config;
  config.executable = std::move(*executable);
  config.n_gpu_layers = 999;
  return korvelith_core::llama::LlamaServer::create(std::move(config));
}

void install_model_commands(ipc::Dispatcher& dispatcher, AppState&) {
  dispatcher.handle("llama_list_models", list_models, ipc::state<access::AccessState>("access"),
                    ipc::arg<std::string>("modelPath"));
  dispatcher.handle("llama_chat_template", chat_template, ipc::state<access::AccessState>("access"),
                    ipc::arg<std::string>("path"));
}

}  // namespace korvelith_lib::llama_server
