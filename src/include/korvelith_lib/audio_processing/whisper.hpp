#pragma once

// The app's door to the shared whisper-server manager: the one manager of the process,
// registered at start-up and stopped at shut-down; transcription and warming with the
// dictation state's flash-attention setting; and the commands that list the whisper
// model files of a folder and delete a downloaded one.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvelith_core/runtime.hpp"
#include "korvelith_speech/transcript.hpp"
#include "korvelith_speech/whisper.hpp"

namespace korvelith_lib {
class AppState;
}
namespace korvelith_lib::ipc {
class Dispatcher;
}

namespace korvelith_lib::whisper {

// The hub repository where whisper.cpp's GGML model files are published; the web UI
// downloads whisper models from it, so a downloaded model sits at its destination there.
inline constexpr std::string_view kModelRepo = "ggerganov/whisper.cpp";

// The app's manager, on the app's sidecar resolver; starts nothing.
std::shared_ptr<korvelith_speech::whisper::WhisperServer> new_state();
// Registers it as shared state, with its stop at the speech-recognition step of shut-down.
void install_state(AppState& app);

// Transcribes with the shared server, started (or replaced) for `model_path` with the
// dictation state's flash-attention flag.
korvelith_core::rt::Task<std::expected<std::vector<korvelith_speech::transcript::TranscriptSegment>, std::string>>
transcribe_wav(AppState& app, std::string model_path, std::filesystem::path wav, std::optional<std::string> language);
// Starts the shared server for `model_path` ahead of the first transcription.
korvelith_core::rt::Task<std::expected<void, std::string>> warm_model(AppState& app, std::string model_path);

// `whisper_list_models` and `whisper_delete_model`.
void install_whisper_commands(ipc::Dispatcher& dispatcher, AppState& app);

}  // namespace korvelith_lib::whisper
