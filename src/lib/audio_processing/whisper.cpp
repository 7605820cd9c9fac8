/*
 * Connects the speech server to the app. install_state creates the one WhisperServer, hands it to
 * AppState and registers its shutdown; it has to run before transcribe_wav or warm_model, which
 * look the server up there. The IPC commands list the models in a folder and move a model file to
 * the Trash, doing their file work off the runtime, and delete_model stops the same shared server
 * if it holds the file. Failures travel as strings in std::expected up to the caller.
 */
#include "korvelith_lib/audio_processing/whisper.hpp"

#include <functional>
#include <system_error>

#include "korvelith_core/hf.hpp"
#include "korvelith_core/json.hpp"
#include "korvelith_core/paths.hpp"
#include "korvelith_lib/access/access.hpp"
#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_lib/dictation/dictation.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"
#include "korvelith_lib/models/sidecar.hpp"
#include "korvelith_native/trash.hpp"

namespace korvelith_lib::whisper {

namespace fs = std::filesystem;
namespace rt = korvelith_core::rt;
namespace speech = korvelith_speech::whisper;
using korvelith_core::json::OrderedJson;
using korvelith_speech::transcript::TranscriptSegment;
using speech::WhisperServer;

namespace {

// Throws when install_state has not run: a wrong start-up order is not reported through the
// std::expected its callers return.
std::shared_ptr<WhisperServer> server_of(AppState& app) {
  auto server = app.state<WhisperServer>();
  if (!server) throw std::logic_error("state() called before manage() for korvelith_speech::whisper::WhisperServer");
  return server;
}

// Confining the folder resolves links and the walk reads folders: both on the blocking pool.
rt::Task<std::expected<OrderedJson, std::string>> list_models(ipc::Call&, std::shared_ptr<access::AccessState> access,
                                                              std::string model_path) {
  // std::function needs a callable that can be copied, which the captured shared pointer and
  // string both allow.
  std::function<std::expected<OrderedJson, std::string>()> job =
      [access, model_path = std::move(model_path)]() -> std::expected<OrderedJson, std::string> {
    auto folder = access->confine_model(model_path);
    if (!folder) return std::unexpected(std::move(folder.error()));
    OrderedJson rows = OrderedJson::array();
    // The walk starts from the confined folder, not from the path as the page sent it.
    for (const auto& model : speech::list_models(*folder)) rows.push_back(model.to_json());
    return rows;
  };
  auto listing = rt::off_runtime_expected(std::move(job));
  co_return co_await std::move(listing);
}

// The checks come first and change nothing; only then is the server stopped (when it has
// this model loaded) and the file moved to the Trash.
std::expected<void, std::string> delete_model_blocking(WhisperServer& server, const std::string& file) {
  auto dest = korvelith_core::paths::dest_path(kModelRepo, file);
  if (!dest) return std::unexpected(korvelith_core::hf::HfError::from(dest.error()).message());
  if (!speech::is_whisper_model(*dest)) return std::unexpected("not a whisper model: " + file);
  std::error_code ec;
  (void)fs::status(korvelith_core::paths::part_path(*dest), ec);
  // A clear ec means status() found the part file. Any error, a missing file among them, counts as
  // no download in progress.
  if (!ec) return std::unexpected(std::string("this model is still downloading"));
  // Path equality compares text, so the loaded model matches only when its path is written in this
  // resolved form. If canonical() fails there is nothing to compare and the server keeps running.
  const fs::path canonical = fs::canonical(*dest, ec);
  if (!ec) {
    if (auto loaded = server.loaded_model(); loaded && fs::path(*loaded) == canonical) server.shutdown();
  }
  (void)fs::status(*dest, ec);
  // status() sets ec afresh, so an error left by canonical() does not decide this. A file that is
  // already gone counts as deleted, and the Trash is not called.
  if (ec) return {};
  if (auto moved = korvelith_native::trash::move_to_trash(*dest); !moved)
    return std::unexpected("move to Trash: " + moved.error());
  return {};
}

rt::Task<std::expected<void, std::string>> delete_model(ipc::Call&, std::shared_ptr<WhisperServer> server,
                                                        std::string file) {
  // The job holds its own shared pointer, so the reference given to delete_model_blocking stays
  // valid while it runs on the pool.
  std::function<std::expected<void, std::string>()> job = [server, file = std::move(file)] {
    return delete_model_blocking(*server, file);
  };
  auto deleting = rt::off_runtime_expected(std::move(job));
  co_return co_await std::move(deleting);
}

}  // namespace

std::shared_ptr<WhisperServer> new_state() { return WhisperServer::create(sidecar::resolver()); }

void install_state(AppState& app) {
  auto server = new_state();
  app.manage(server);
  // The handler shares ownership, so the server still exists when this step runs.
  app.on_shutdown(ShutdownStep::SpeechRecognition, [server] { server->shutdown(); });
}

// The flash attention setting is read anew on each call. Nothing after the co_await touches app,
// and the local shared pointer keeps the server alive across it.
rt::Task<std::expected<std::vector<TranscriptSegment>, std::string>> transcribe_wav(
    AppState& app, std::string model_path, fs::path wav, std::optional<std::string> language) {
  const bool flash_attn = dictation::active_flash_attn(app);
  auto server = server_of(app);
  auto job = server->transcribe_wav(std::move(model_path), std::move(wav), std::move(language), flash_attn);
  co_return co_await std::move(job);
}

rt::Task<std::expected<void, std::string>> warm_model(AppState& app, std::string model_path) {
  const bool flash_attn = dictation::active_flash_attn(app);
  auto server = server_of(app);
  auto starting = server->ensure_running(std::move(model_path), flash_attn);
  auto port = co_await std::move(starting);
  // The port itself is dropped: the caller learns only whether the server is up with this model.
  if (!port) co_return std::unexpected(std::move(port.error()));
  co_return std::expected<void, std::string>{};
}

// The bindings after each handler follow its parameters after ipc::Call&, in the same order.
void install_whisper_commands(ipc::Dispatcher& dispatcher, AppState&) {
  dispatcher.handle("whisper_list_models", list_models, ipc::state<access::AccessState>("access"),
                    ipc::arg<std::string>("modelPath"));
  dispatcher.handle("whisper_delete_model", delete_model, ipc::state<WhisperServer>("server"),
                    ipc::arg<std::string>("file"));
}

}  // namespace korvelith_lib::whisper
