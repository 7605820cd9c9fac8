#pragma once

// The app's one door to speech recognition. Whatever wants words from a WAV file (a
// dictation or push-to-talk take, a voice-chat turn, a window of a meeting recording)
// passes the owner's model choice to `transcribe_wav`: a local whisper model, the Granite
// speech model, or another machine's daemon reached over HTTP. The module also warms the
// local engine of a choice, builds the process's Granite manager, and serves the Granite
// model's download, status and deletion commands.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "korvelith_core/decode.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_lib/ipc/args.hpp"
#include "korvelith_speech/engines.hpp"
#include "korvelith_speech/granite.hpp"
#include "korvelith_speech/transcript.hpp"

namespace korvelith_lib {
class AppState;
}
namespace korvelith_lib::ipc {
class Dispatcher;
}

namespace korvelith_lib::stt {

using korvelith_speech::transcript::TranscriptSegment;

// A transcription endpoint the owner chose: in practice another machine's daemon, whose
// replies carry the segment list under "korvelith".
struct RemoteStt {
  std::string provider_id;  // the connection's id, and its key's name in "provider-keys"
  std::string base_url;     // "/audio/transcriptions" is appended
  std::string model;        // sent with each upload
  bool requires_key = false;
  bool timestamps = false;  // the endpoint's segment times are real times (for recordings)
  bool operator==(const RemoteStt&) const = default;
};

// The owner's speech-to-text model choice.
struct SttModel {
  struct Whisper {
    std::string path;  // already confined by the command that made the choice
    bool operator==(const Whisper&) const = default;
  };
  struct Granite {
    bool operator==(const Granite&) const = default;
  };
  using Variant = std::variant<Whisper, Granite, RemoteStt>;
  Variant value;
  bool operator==(const SttModel&) const = default;

  // For log lines: the whisper model's file name (the whole path when it has none or it
  // is not UTF-8), "granite-speech-5.0-2b", or "{model} on {baseUrl}".
  std::string label() const;
};

// The app's Granite manager, on the app's sidecar resolver; starts nothing.
std::shared_ptr<korvelith_speech::granite::GraniteMlx> new_state();
// Registers it as shared state, with its shut-down at the speech-sidecar step.
void install_state(AppState& app);

// The segments of `wav` (never deleted here) from the chosen engine, unchanged. No
// language means automatic detection; Granite is never told one.
korvelith_core::rt::Task<std::expected<std::vector<TranscriptSegment>, std::string>> transcribe_wav(
    AppState& app, SttModel model, std::filesystem::path wav, std::optional<std::string> language);
// Starts the local engine of the choice ahead of its first transcription; a remote
// choice has nothing to start.
korvelith_core::rt::Task<std::expected<void, std::string>> warm(AppState& app, SttModel model);

// The whole file in one upload to `{baseUrl}/audio/transcriptions`, with the connection's
// key from the vault when the endpoint requires one.
korvelith_core::rt::Task<std::expected<std::vector<TranscriptSegment>, std::string>> transcribe_remote(
    AppState& app, RemoteStt remote, std::filesystem::path wav, std::optional<std::string> language);
// The daemon's reply: only `korvelith.segments` is read, strictly; any fault is
// "parse the daemon's transcription: {reader's message}".
std::expected<std::vector<TranscriptSegment>, std::string> parse_remote(std::string_view body);

// `stt_download_model`, `stt_model_status` and `stt_delete_model`.
void install_stt_commands(ipc::Dispatcher& dispatcher, AppState& app);

}  // namespace korvelith_lib::stt

// The page sends a remote choice as an object (unknown keys ignored, the two flags false
// when left out) or as an array of three to five elements in this order.
template <>
struct korvelith_core::decode::Record<korvelith_lib::stt::RemoteStt> {
  using R = korvelith_lib::stt::RemoteStt;
  static constexpr std::string_view expecting = "struct RemoteStt";
  static constexpr auto fields =
      std::tuple{required("providerId", &R::provider_id), required("baseUrl", &R::base_url),
                 required("model", &R::model), field("requiresKey", &R::requires_key),
                 field("timestamps", &R::timestamps)};
};

// An engine argument reads as its id ("whisper", "granite"); any other is refused.
template <>
struct korvelith_lib::ipc::Decode<korvelith_speech::engines::SttEngine> {
  static std::expected<korvelith_speech::engines::SttEngine, std::string> from(const Json& value) {
    return korvelith_speech::engines::SttEngine::from_json(korvelith_core::json::Json(value));
  }
};
