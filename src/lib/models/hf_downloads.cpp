// The download commands; their progress reaches the pages through the setup hook's bridge.

#include "korvelith_core/hf/download.hpp"
#include "korvelith_lib/models/hf.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"
#include "korvelith_speech/granite.hpp"
#include "korvelith_speech/tts.hpp"
#include "hf_json.hpp"

namespace korvelith_lib::hf {

namespace rt = korvelith_core::rt;
namespace core = korvelith_core::hf;
using ipc::Json;

namespace {

rt::Task<std::expected<std::string, std::string>> download_start(ipc::Call&, std::shared_ptr<core::HfState> state,
                                                                 std::shared_ptr<core::ProgressSender> sender,
                                                                 std::string repo, std::string file) {
  // The saved token has to be in place before the first request of the download goes out.
  auto loading = ensure_token_loaded();
  co_await std::move(loading);
  // The sender is passed by reference. The shared pointer in this coroutine's frame keeps it alive
  // until the start has been awaited.
  auto starting = core::start_download(std::move(state), *sender, std::move(repo), std::move(file));
  co_return co_await std::move(starting);
}

// Answers nothing, so the page does not learn from the reply whether the job id was known. The
// same holds for the cancel below.
rt::Task<void> download_pause(ipc::Call&, std::shared_ptr<core::HfState> state, std::string job_id) {
  core::pause(*state, job_id);
  co_return;
}

rt::Task<void> download_cancel(ipc::Call&, std::shared_ptr<core::HfState> state, std::string job_id) {
  core::cancel(*state, job_id);
  co_return;
}

// Names the download by repo and file instead of a job id, and unlike the two commands above it
// hands a failure back to the page.
rt::Task<std::expected<void, std::string>> download_cancel_path(ipc::Call&, std::shared_ptr<core::HfState> state,
                                                                std::string repo, std::string file) {
  co_return core::cancel_path(*state, repo, file);
}

// The hub's downloads, then the speech models': text to speech, then Granite.
rt::Task<Json> downloads_active(ipc::Call& call, std::shared_ptr<core::HfState> state,
                                std::shared_ptr<korvelith_speech::granite::GraniteMlx> granite) {
  auto rows = core::downloads_active(*state);
  // Looked up by hand rather than injected like the other states: when the app holds no
  // TtsServers, its rows are simply left out.
  if (auto tts = call.app.state<korvelith_speech::tts::TtsServers>())
    for (auto& running : tts->active_downloads()) rows.push_back(std::move(running));
  // Granite gives at most one row, the text to speech servers any number.
  if (auto running = granite->active_download()) rows.push_back(std::move(*running));
  co_return json_list(rows);
}

// The error is already the text for the page and is passed on unchanged. When nothing was
// interrupted, the page gets an empty array.
rt::Task<std::expected<Json, std::string>> downloads_interrupted(ipc::Call&, std::shared_ptr<core::HfState> state) {
  auto found = core::downloads_interrupted(*state);
  if (!found) co_return std::unexpected(std::move(found.error()));
  co_return json_list(*found);
}

}  // namespace

// Puts the two states in place that the download commands ask for by type, HfState and
// ProgressSender, so it has to run before a page can call them.
void install_download_state(AppState& app) {
  app.manage(core::new_state());
  // One sender serves every download. The app state and the shutdown step each hold a share, so it
  // still exists when the step closes it.
  auto sender = std::make_shared<core::ProgressSender>(core::new_progress_sink());
  app.manage(sender);
  // Ends the bridge once the records still kept have gone out.
  app.on_shutdown(ShutdownStep::DownloadProgress, [sender] { sender->close(); });
}

// The states and arguments are listed in the order of the handler's parameters after the call.
// Repo and file are both strings, so the compiler would not notice if they were swapped.
void install_download_commands(ipc::Dispatcher& d, AppState&) {
  d.handle("hf_download_start", download_start, ipc::state<core::HfState>("downloads"),
           ipc::state<core::ProgressSender>("progress"), ipc::arg<std::string>("repo"),
           ipc::arg<std::string>("file"));
  d.handle("hf_download_pause", download_pause, ipc::state<core::HfState>("downloads"),
           ipc::arg<std::string>("jobId"));
  d.handle("hf_download_cancel", download_cancel, ipc::state<core::HfState>("downloads"),
           ipc::arg<std::string>("jobId"));
  d.handle("hf_download_cancel_path", download_cancel_path, ipc::state<core::HfState>("downloads"),
           ipc::arg<std::string>("repo"), ipc::arg<std::string>("file"));
  d.handle("hf_downloads_active", downloads_active, ipc::state<core::HfState>("downloads"),
           ipc::state<korvelith_speech::granite::GraniteMlx>("granite"));
  d.handle("hf_downloads_interrupted", downloads_interrupted, ipc::state<core::HfState>("downloads"));
}

}  // namespace korvelith_lib::hf
