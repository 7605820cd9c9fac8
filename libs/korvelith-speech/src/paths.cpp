/*
 * Knows where each speech model lives under the models root and which files make it complete.
 * `kFiles` holds a row per text-to-speech engine, and `model_dir` and `status_for` both read it
 * through `engine_files`. `status_for` inspects a given directory, and `tts_status` finds that
 * directory and then adjusts the result for the engine that needs no model. The checks use error
 * codes, so a missing folder is an ordinary "not downloaded" answer.
 */
#include "korvelith_speech/paths.hpp"

#include <array>
#include <system_error>

#include "korvelith_core/paths.hpp"
#include "text.hpp"

namespace korvelith_speech::paths {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

namespace {

// Required entries may be files or directories, since only their existence is tested.
constexpr std::array kKokoroRequired{"model.onnx"sv, "voices.bin"sv, "tokens.txt"sv, "espeak-ng-data"sv};
constexpr std::array kKokoroSized{"model.onnx"sv, "voices.bin"sv};
constexpr std::array kChatterboxRequired{"model.safetensors"sv, "config.json"sv, "tokenizer.json"sv,
                                         "conds.safetensors"sv};
constexpr std::array kChatterboxSized{"model.safetensors"sv};
constexpr std::array kVoxtralRequired{"model-00001-of-00002.safetensors"sv, "model-00002-of-00002.safetensors"sv,
                                      "config.json"sv, "tekken.json"sv, "voice_embedding"sv};
constexpr std::array kVoxtralSized{"model-00001-of-00002.safetensors"sv, "model-00002-of-00002.safetensors"sv};
constexpr std::array kFishRequired{"model.safetensors"sv, "config.json"sv, "tokenizer.json"sv,
                                   "codec.safetensors"sv};
constexpr std::array kFishSized{"model.safetensors"sv, "codec.safetensors"sv};
constexpr std::array kBreezeRequired{"model.safetensors"sv, "config.json"sv, "tokenizer.json"sv,
                                     "tokenizer_config.json"sv, "audio_tokenizer"sv};
// Entries are paths relative to the model folder, so a file inside a subfolder can be counted too.
constexpr std::array kBreezeSized{"model.safetensors"sv, "audio_tokenizer/model.safetensors"sv};
constexpr std::array kStepRequired{"model.safetensors"sv,      "config.json"sv,       "tokenizer.json"sv,
                                   "vq02.safetensors"sv,       "vq06.safetensors"sv,  "flow-model.safetensors"sv,
                                   "hift.safetensors"sv,       "campplus.safetensors"sv};
constexpr std::array kStepSized{"model.safetensors"sv, "vq02.safetensors"sv, "vq06.safetensors"sv,
                                "flow-model.safetensors"sv};

// Rows are found by `engine.index()` and must keep that order. The last number is the voice count
// that is reported once the model is present.
const EngineFiles kFiles[] = {
    {"kokoro-multi-lang-v1_0", kKokoroRequired, kKokoroSized, 53},
    {"chatterbox-fp16", kChatterboxRequired, kChatterboxSized, 7},
    {"voxtral-4b-tts-bf16", kVoxtralRequired, kVoxtralSized, 5},
    {"fish-audio-s2-pro-8bit", kFishRequired, kFishSized, 16},
    {"breeze-tts-2-8bit", kBreezeRequired, kBreezeSized, 16},
    {"step-audio-editx-8bit", kStepRequired, kStepSized, 16},
};

using detail::path_text;

}  // namespace

const EngineFiles& engine_files(TtsEngine engine) { return kFiles[engine.index()]; }

OrderedJson TtsModelStatus::to_json() const {
  // Ordered JSON keeps insertion order, so the order of these assignments is the order of the
  // output. The engine is written as its id string.
  OrderedJson j = OrderedJson::object();
  j["engine"] = engine;
  j["downloaded"] = downloaded;
  j["dir"] = dir;
  j["size_bytes"] = size_bytes;
  j["voice_count"] = voice_count;
  j["name"] = name;
  j["system_voices"] = system_voices;
  return j;
}

OrderedJson SttModelStatus::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["engine"] = engine;
  j["downloaded"] = downloaded;
  j["dir"] = dir;
  j["size_bytes"] = size_bytes;
  return j;
}

std::expected<fs::path, std::string> models_root() {
  auto root = korvelith_core::paths::models_root();
  if (!root) return std::unexpected(root.error().display());
  return *root;
}

std::expected<fs::path, std::string> model_dir(TtsEngine engine) {
  auto root = models_root();
  if (!root) return root;
  return *root / "tts" / engine_files(engine).folder;
}

std::expected<fs::path, std::string> chatterbox_voices_dir() {
  auto root = models_root();
  if (!root) return root;
  // A sibling of the model folders, so removing or replacing the Chatterbox model folder leaves it
  // in place.
  return *root / "tts" / "chatterbox-voices";
}

TtsModelStatus status_for(const fs::path& dir, TtsEngine engine) {
  const EngineFiles& files = engine_files(engine);
  bool downloaded = true;
  for (auto entry : files.required) {
    std::error_code ec;
    // If `dir` does not exist the first entry already fails, and the result is not downloaded,
    // size 0 and no voices.
    if (!fs::exists(dir / entry, ec)) {
      downloaded = false;
      break;
    }
  }
  std::uint64_t size = 0;
  for (auto entry : files.sized) {
    std::error_code ec;
    const auto n = fs::file_size(dir / entry, ec);
    // A failed `file_size` returns a huge value, so it must not be added.
    if (!ec) size += n;
  }
  return TtsModelStatus{engine, downloaded, path_text(dir), size, downloaded ? files.voices : 0,
                        std::string(files.folder)};
}

bool speaks_without_model(TtsEngine engine) { return engine == TtsEngine::Kokoro; }

std::expected<TtsModelStatus, std::string> tts_status(TtsEngine engine) {
  auto dir = model_dir(engine);
  if (!dir) return std::unexpected(dir.error());
  TtsModelStatus status = status_for(*dir, engine);
  // Overrides what the disk check found: with an empty folder Kokoro still reports downloaded and
  // 53 voices. `size_bytes` is left as measured, so it shows 0 there.
  if (speaks_without_model(engine)) {
    status.downloaded = true;
    status.voice_count = engine_files(engine).voices;
    status.system_voices = true;
  }
  return status;
}

}  // namespace korvelith_speech::paths
