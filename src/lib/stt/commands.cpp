// The Granite model's download, status and deletion. Whisper models have commands of their
// own (whisper_list_models, whisper_delete_model); the web UI downloads them from the hub.

#include <functional>
#include <system_error>

#include "korvelith_core/hf/download.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"
#include "korvelith_lib/stt/stt.hpp"
#include "korvelith_native/trash.hpp"
#include "korvelith_speech/engines.hpp"
#include "korvelith_speech/paths.hpp"

namespace korvelith_lib::stt {

namespace fs = std::filesystem;
namespace rt = korvelith_core::rt;
namespace granite = korvelith_speech::granite;
using korvelith_speech::engines::SttEngine;
using granite::GraniteMlx;

namespace {

// Success means that the request was accepted, not that the model is on disk. The reply does not
// wait for the transfer.
rt::Task<std::expected<void, std::string>> download_model(ipc::Call&, std::shared_ptr<GraniteMlx> manager,
                                                          std::shared_ptr<korvelith_core::hf::ProgressSender> sender,
                                                          SttEngine engine) {
  if (engine == SttEngine::Whisper)
    co_return std::unexpected(std::string("only granite is downloaded through stt_download_model"));
  // Taken, ignored while a download runs, or finished at once for a model already there:
  // the progress events tell the page which.
  auto started = manager->start_download(*sender);
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return std::expected<void, std::string>{};
}

// Looks up the model folder and its status in a job off the runtime, since file system calls can
// block. A folder that cannot be determined comes back as an error, not as a status.
rt::Task<std::expected<ipc::Json, std::string>> model_status(ipc::Call&, SttEngine engine) {
  if (engine == SttEngine::Whisper)
    co_return std::unexpected(std::string("whisper models are listed by whisper_list_models"));
  std::function<std::expected<ipc::Json, std::string>()> job = []() -> std::expected<ipc::Json, std::string> {
    auto dir = granite::granite_dir();
    if (!dir) return std::unexpected(std::move(dir.error()));
    return granite::granite_status(*dir).to_json();
  };
  auto looking = rt::off_runtime_expected(std::move(job));
  co_return co_await std::move(looking);
}

// Refuses during a download, stops the manager, then moves the whole model folder to the Trash.
// The order matters: stopping first keeps a running engine from working out of a folder that is
// being moved away.
rt::Task<std::expected<void, std::string>> delete_model(ipc::Call&, std::shared_ptr<GraniteMlx> manager,
                                                        SttEngine engine) {
  if (engine == SttEngine::Whisper)
    co_return std::unexpected(std::string("whisper models are deleted with whisper_delete_model"));
  // Checked before stop(), so a refused deletion leaves the manager as it was.
  if (manager->is_downloading()) co_return std::unexpected(std::string("this model is still downloading"));
  manager->stop();
  std::function<std::expected<void, std::string>()> job = []() -> std::expected<void, std::string> {
    auto dir = granite::granite_dir();
    if (!dir) return std::unexpected(std::move(dir.error()));
    // Nothing there (or nothing readable): nothing to delete.
    std::error_code ec;
    (void)fs::status(*dir, ec);
    // Deleting a model that is already gone counts as success, so repeating the command does no
    // harm.
    if (ec) return {};
    if (auto moved = korvelith_native::trash::move_to_trash(*dir); !moved)
      return std::unexpected("move to Trash: " + moved.error());
    return {};
  };
  // The job captures nothing and finds the folder itself; both the lookup and the move happen away
  // from the runtime's threads.
  auto deleting = rt::off_runtime_expected(std::move(job));
  co_return co_await std::move(deleting);
}

}  // namespace

// The extractors after each handler must follow the order of its parameters behind ipc::Call&. For
// stt_download_model that is the manager, the progress sender and then the engine; the strings
// name the values in the call.
void install_stt_commands(ipc::Dispatcher& dispatcher, AppState&) {
  dispatcher.handle("stt_download_model", download_model, ipc::state<GraniteMlx>("granite"),
                    ipc::state<korvelith_core::hf::ProgressSender>("progress"), ipc::arg<SttEngine>("engine"));
  dispatcher.handle("stt_model_status", model_status, ipc::arg<SttEngine>("engine"));
  dispatcher.handle("stt_delete_model", delete_model, ipc::state<GraniteMlx>("granite"), ipc::arg<SttEngine>("engine"));
}

}  // namespace korvelith_lib::stt
