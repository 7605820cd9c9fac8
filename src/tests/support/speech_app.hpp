/*
 * Builds a speech setup in a temporary folder and lets a test call its commands by name. The
 * environment is pointed at that folder before the app state is made, then the constructor
 * registers the managers and installs the commands on the dispatcher. Tests go in through call()
 * and see how the sidecars were started through args_lines(). The managers are shared with the app
 * state, so a test can also reach them directly.
 */
#pragma once

// An app state holding the speech managers on the stand-ins (whisper-server and
// mlx-audio-server), a home, a Trash and a file-keyed vault of the test's own, and the
// dispatcher with the speech commands installed: the commands and the front end run as
// in the app, against sidecars the test scripts.

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "korvelith_core/hf/download.hpp"
#include "korvelith_lib/access/access.hpp"
#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_lib/dictation/dictation.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"
#include "korvelith_lib/models/hf.hpp"
#include "korvelith_lib/stt/stt.hpp"
#include "korvelith_lib/audio_processing/whisper.hpp"
#include "korvelith_speech/granite.hpp"
#include "korvelith_speech/whisper.hpp"
#include "korvelith_testing/testing.hpp"

namespace speech_app {

inline korvelith_speech::SidecarResolver standins() {
  return [](std::string_view name) -> std::expected<std::filesystem::path, std::string> {
    // The name is appended as it is, with no check that the file exists: "whisper-server" gives
    // standins/whisper-server in the build folder.
    return korvelith_testing::binary_dir() / "standins" / std::string(name);
  };
}

inline constexpr const char* kGraniteFiles[] = {"config.json", "model.safetensors", "out_llm.safetensors",
                                                "tokenizer.json", "preprocessor_config.json"};

// Member order matters here. The folder comes first because the paths and variables below are made
// from it, and the variables come before the app so that it is built with them set. Destruction
// runs the other way, so the folder and the variables outlast the app and the dispatcher.
struct SpeechApp {
  korvelith_testing::TempDir tmp;
  korvelith_testing::ScopedEnv home{"HOME", tmp.path().string()};
  korvelith_testing::ScopedEnv data{"XDG_DATA_HOME", (tmp / "data").string()};
  korvelith_testing::ScopedEnv vault{"KORVELITH_VAULT_KEY_STORE", "file"};
  std::filesystem::path args = tmp / "args.txt";
  korvelith_testing::ScopedEnv args_env{"KORVELITH_STANDIN_ARGS_FILE", args.string()};
  std::filesystem::path models = tmp / ".config/korvelith/models";
  std::filesystem::path granite_dir = models / "stt/granite-speech-5.0-2b";
  // Follows XDG_DATA_HOME above, since a desktop Trash keeps its files in Trash/files under that
  // folder.
  std::filesystem::path trash = tmp / "data/Trash/files";

  korvelith_lib::AppState app;
  std::shared_ptr<korvelith_speech::whisper::WhisperServer> whisper =
      korvelith_speech::whisper::WhisperServer::create(standins());
  std::shared_ptr<korvelith_speech::granite::GraniteMlx> granite = korvelith_speech::granite::GraniteMlx::create(standins());
  std::shared_ptr<korvelith_lib::dictation::DictationState> dictation = korvelith_lib::dictation::new_state();
  korvelith_lib::ipc::Dispatcher dispatcher{app};

  SpeechApp() {
    app.manage(korvelith_lib::access::AccessState::new_state());
    korvelith_lib::hf::install_download_state(app);
    app.manage(whisper);
    app.manage(granite);
    app.manage(dictation);
    korvelith_lib::stt::install_stt_commands(dispatcher, app);
    korvelith_lib::whisper::install_whisper_commands(dispatcher, app);
    korvelith_lib::hf::install_download_commands(dispatcher, app);
  }
  // Both servers are shut down while the folder and the variables still exist, as members are
  // destroyed only after this body.
  ~SpeechApp() {
    whisper->shutdown();
    granite->shutdown();
  }

  void install_granite() {
    // Each file holds a single "x", enough for a check that the files are there but not for
    // loading a model.
    for (const char* f : kGraniteFiles) korvelith_testing::write_file(granite_dir / f, "x");
  }
  void set_flash_attn(bool on) {
    // The flag is shared state that commands may read from another thread, so it changes under the
    // state's own mutex.
    std::lock_guard lock(dictation->mutex);
    dictation->inner.flash_attn = on;
  }
  std::vector<std::string> args_lines() const {
    std::vector<std::string> out;
    // No file means no arguments have been recorded yet, which gives an empty list rather than a
    // read error.
    if (!std::filesystem::exists(args)) return out;
    std::istringstream in(korvelith_testing::read_file(args));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  korvelith_lib::ipc::Reply call(std::string_view command, korvelith_lib::ipc::Json args) {
    return dispatcher.call_blocking(command, std::move(args));
  }
};

}  // namespace speech_app
