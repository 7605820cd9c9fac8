#pragma once

// Speech against silence in mono 16 kHz audio, with the Silero voice-activity model
// (version 5) on ONNX Runtime. One session per process, built on first need and kept;
// a whole track becomes speech spans, a stream gets one probability per 512 samples.
//
// Lock: `VadState::session_lock` serialises every use of the one session. A whole-track
// pass holds it for the whole walk, so a streamed window pushed meanwhile waits.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvelith_core/json.hpp"
#include "korvelith_lib/audio_processing/onnx.hpp"

namespace korvelith_lib {
class AppState;
}
namespace korvelith_lib::ipc {
class Dispatcher;
}

namespace korvelith_lib::vad {

inline constexpr const char* kModelRepo = "deepghs/silero-vad-onnx";
inline constexpr const char* kModelFile = "silero_vad.onnx";
// The download's size, shown as its progress total.
inline constexpr std::uint64_t kModelSizeBytes = 2327524;
// A file longer than this is no Silero model: it counts as not downloaded and is never
// read.
inline constexpr std::uint64_t kModelMaxBytes = 4 * kModelSizeBytes;
inline constexpr std::size_t kWindow = 512;

struct VadState {
  std::mutex session_lock;
  // Set once, by the first successful `ensure_loaded`; never replaced or cleared.
  std::optional<onnx::Session> session;
};

// Milliseconds from the first sample of the buffer given to `detect_speech`.
struct SpeechSpan {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  bool operator==(const SpeechSpan&) const = default;
};

// The reply of `vad_status`.
struct VadModelStatus {
  std::string repo;
  std::string file;
  std::string path;  // invalid UTF-8 replaced
  std::uint64_t size_bytes = 0;
  bool downloaded = false;
};
korvelith_core::json::OrderedJson to_json(const VadModelStatus& status);

std::shared_ptr<VadState> new_state();
// Registers the process's one `VadState` (no session yet) as shared state.
void install_state(AppState& app);
// `vad_status`: where the model goes, its download size, and whether it is there; the
// web UI downloads it through the hub when it is not.
void install_vad_commands(ipc::Dispatcher& dispatcher, AppState& app);
std::expected<VadModelStatus, std::string> model_status();

// The model's place in the models folder, or the model store's download error text.
std::expected<std::filesystem::path, std::string> model_path();
// The file is there, at least 1,500,000 bytes and at most kModelMaxBytes (links
// followed); any error: false.
bool model_present();
// Builds the session once; "silero vad model not downloaded" when the path is not a
// regular file or is longer than kModelMaxBytes, or the session's build error (nothing
// stored, so the next call retries).
std::expected<void, std::string> ensure_loaded(VadState& state);
// Speech spans of a whole track: probabilities per 512-sample window under the lock,
// then `spans_from_probabilities` outside it.
std::expected<std::vector<SpeechSpan>, std::string> detect_speech(VadState& state, std::span<const float> samples);
// Spans from one probability per 32 ms window: speech from 0.6, silence below 0.45 held
// for 100 ms ends a span at the silence's start; spans under 250 ms dropped, the rest
// padded by 30 ms each side (start not below 0) and merged where they touch.
std::vector<SpeechSpan> spans_from_probabilities(std::span<const float> probabilities);
// Nothing for 256 (version 5), the re-download text for 128 (version 4), else a text.
std::expected<void, std::string> validate_state_len(std::size_t len);

// One stream of audio with its own recurrent state and context; used by one thread.
class VadStream {
 public:
  VadStream();
  // The speech probability of the first 512 of `samples` (fewer: the rest is zeros);
  // loads the model and takes the state's lock for the one window.
  std::expected<float, std::string> push(VadState& state, std::span<const float> samples);
  // As `push` on a session whose state lock the caller holds. A failure leaves the
  // stream as it was.
  std::expected<float, std::string> step(const onnx::Session& session, std::span<const float> samples);

 private:
  std::array<float, 256> recurrent_{};  // 2 x 1 x 128
  std::array<float, 576> input_row_{};  // 64 samples of context, then the window
  std::array<float, 64> context_{};
  std::int64_t sample_rate_ = 16000;  // the `sr` input's storage
  bool state_validated_ = false;
};

}  // namespace korvelith_lib::vad
