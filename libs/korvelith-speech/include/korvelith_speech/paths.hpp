#pragma once

// Where speech models and reference voices live under the models folder, and whether a
// text-to-speech model is completely downloaded.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "korvelith_core/json.hpp"
#include "korvelith_speech/engines.hpp"

namespace korvelith_speech::paths {

using engines::SttEngine;
using engines::TtsEngine;
using korvelith_core::json::OrderedJson;

struct TtsModelStatus {
  TtsEngine engine;
  bool downloaded = false;    // every required entry exists
  std::string dir;            // the model folder (invalid UTF-8 replaced)
  std::uint64_t size_bytes = 0;  // of the sized files that exist
  std::uint64_t voice_count = 0;  // the engine's count when downloaded, else 0
  std::string name;           // the engine's folder name
  bool system_voices = false;  // spoken with voices installed with the system: nothing to download
  bool operator==(const TtsModelStatus&) const = default;
  OrderedJson to_json() const;
};

struct SttModelStatus {
  SttEngine engine;
  bool downloaded = false;
  std::string dir;
  std::uint64_t size_bytes = 0;
  bool operator==(const SttModelStatus&) const = default;
  OrderedJson to_json() const;
};

// What makes one engine's model folder complete.
struct EngineFiles {
  std::string_view folder;
  std::span<const std::string_view> required;  // files or folders, checked in order
  std::span<const std::string_view> sized;     // paths inside the folder
  std::uint64_t voices = 0;
};
const EngineFiles& engine_files(TtsEngine engine);

// The model store's models folder; its error's display text.
std::expected<std::filesystem::path, std::string> models_root();
// models root / "tts" / the engine's folder.
std::expected<std::filesystem::path, std::string> model_dir(TtsEngine engine);
// models root / "tts" / "chatterbox-voices"; not created.
std::expected<std::filesystem::path, std::string> chatterbox_voices_dir();

// Never fails: a missing folder is a model not downloaded, of size 0.
TtsModelStatus status_for(const std::filesystem::path& dir, TtsEngine engine);
// Whether the engine speaks here without its model: Kokoro's speech server speaks with the
// system's espeak-ng voices (a package of this build), so its archive is never needed.
bool speaks_without_model(TtsEngine engine);
// status_for on model_dir, ready (`downloaded`, `system_voices`) for an engine that speaks
// without its model; only a failing models root is an error.
std::expected<TtsModelStatus, std::string> tts_status(TtsEngine engine);

}  // namespace korvelith_speech::paths
