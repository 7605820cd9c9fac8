#pragma once

// The speech-recognition sidecar whisper-server: one GGML whisper model loaded at a time on
// loopback, started on first need and replaced when another model or flash-attention
// setting is asked for; WAV uploads to its /inference route and its verbose_json replies
// as transcript segments; and the whisper model files found in a folder.
//
// One manager per process, shared by the app and the embedded daemon. It never restarts
// a dead server itself: the next request does.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvelith_core/cancel.hpp"
#include "korvelith_core/json.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_core/sidecar.hpp"
#include "korvelith_speech/command.hpp"
#include "korvelith_speech/serving.hpp"
#include "korvelith_speech/transcript.hpp"

namespace korvelith_speech::whisper {

using korvelith_core::json::Json;
using korvelith_core::json::OrderedJson;
using transcript::TranscriptSegment;

inline constexpr std::string_view kSidecarName = "whisper-server";
inline constexpr std::string_view kSidecarLabel = "Transcription (whisper)";
inline constexpr std::string_view kCancelledByShutdown = "whisper-server load cancelled by shutdown";
inline constexpr std::string_view kNotPublished = "whisper-server load cancelled or process exited before publication";
inline constexpr std::chrono::seconds kReadyLimit{30};
inline constexpr std::chrono::seconds kRequestLimit{600};
// The longest reply taken from the server: word timings of hours of speech fit well.
inline constexpr std::size_t kMaxReplyBytes = 64u << 20;

// ---- the server's reply -----------------------------------------------------------

struct WhisperServerWord {
  std::string word;
  std::optional<double> start, end;  // seconds
  static std::expected<WhisperServerWord, std::string> from_json(const Json& value);
};

struct WhisperServerSegment {
  double start = 0, end = 0;  // seconds
  std::string text;
  std::vector<WhisperServerWord> words;
  double no_speech_prob = 0;
  double avg_logprob = 0;
  static std::expected<WhisperServerSegment, std::string> from_json(const Json& value);
};

struct WhisperServerJson {
  std::vector<WhisperServerSegment> segments;  // a reply without "segments" has none
  static std::expected<WhisperServerJson, std::string> from_json(const Json& value);
  // Strict: a key given twice fails.
  static std::expected<WhisperServerJson, std::string> parse(std::string_view body);
  // Drops the likely silent segments (no_speech_prob > 0.6 and avg_logprob < -1.0, logged);
  // times become whole milliseconds; words with both times become tokens.
  std::vector<TranscriptSegment> into_segments() &&;
};

// ---- model files ------------------------------------------------------------------

struct WhisperModelInfo {
  std::string path;  // as the walk found it
  std::string name;  // relative to the listed folder
  std::uint64_t size_bytes = 0;
  bool loaded = false;
  bool operator==(const WhisperModelInfo&) const = default;
  OrderedJson to_json() const;
};

// A file named ggml-*.bin or *whisper*.bin (case-sensitive).
bool is_whisper_model(const std::filesystem::path& path);
// The whisper models in `root` and six levels of folders below it, sorted by name in byte
// order; a link that leads out of `root` is none. Never fails: unreadable folders are
// logged and skipped. Blocking.
std::vector<WhisperModelInfo> list_models(const std::filesystem::path& root);

// ---- the manager ------------------------------------------------------------------

// The state of the server process. `model`, `port`, `child` and `flash_attn` are set
// together at publication; `model` and `port` go whenever `child` does.
struct Inner {
  std::optional<std::string> model;  // the published server's model key
  std::optional<korvelith_core::sidecar::ChildHandle> child;
  std::optional<korvelith_core::sidecar::ChildHandle> starting;  // waiting for readiness
  std::uint64_t generation = 0;      // raised before each spawn and by each shutdown
  std::uint64_t shutdown_epoch = 0;  // raised by shutdowns only
  std::optional<std::uint16_t> port;
  bool flash_attn = false;
};

class WhisperServer;

// Ends the starting process of one start when the start ends unpublished (failed or
// abandoned), unless a newer start or a shutdown owns the state by then.
class StartupGuard {
 public:
  StartupGuard(std::shared_ptr<WhisperServer> server, std::uint64_t generation)
      : server_(std::move(server)), generation_(generation) {}
  StartupGuard(const StartupGuard&) = delete;
  StartupGuard& operator=(const StartupGuard&) = delete;
  ~StartupGuard();

 private:
  std::shared_ptr<WhisperServer> server_;
  std::uint64_t generation_;
};

using SidecarRow = std::pair<std::uint32_t, std::string>;

class WhisperServer : public std::enable_shared_from_this<WhisperServer> {
  struct Private {};

 public:
  // Idle; starts nothing.
  static std::shared_ptr<WhisperServer> create(SidecarResolver resolver);
  WhisperServer(Private, SidecarResolver resolver);
  WhisperServer(const WhisperServer&) = delete;
  WhisperServer& operator=(const WhisperServer&) = delete;

  // The port of a server running this model (any path to the same file) with this flag,
  // starting or replacing the process when needed.
  korvelith_core::rt::Task<std::expected<std::uint16_t, std::string>> ensure_running(std::string model_path,
                                                                                    bool flash_attn);
  // ensure_running, then the bytes posted to /inference as `file_name`; language "auto"
  // when none is given. `cancel` gives up the wait for the reply.
  korvelith_core::rt::Task<std::expected<std::vector<TranscriptSegment>, std::string>> transcribe_wav_bytes(
      std::string model_path, std::string wav, std::string file_name, std::optional<std::string> language,
      bool flash_attn, korvelith_core::CancelToken cancel = {});
  // transcribe_wav_bytes of a file ("read {path} : {error}"), under its own name.
  korvelith_core::rt::Task<std::expected<std::vector<TranscriptSegment>, std::string>> transcribe_wav(
      std::string model_path, std::filesystem::path wav_path, std::optional<std::string> language, bool flash_attn);

  std::optional<std::uint16_t> warm_port(std::string_view model_key, bool flash_attn) const;
  // The published model; nothing while a start is in progress.
  std::optional<std::string> loaded_model() const;
  // The resolver finds a whisper-server executable.
  bool available() const;
  // The transcriptions waiting for the server's answer now.
  std::size_t serving() const { return serving_.count(); }
  // The running process, else the starting one, as "Transcription (whisper)".
  std::vector<SidecarRow> sidecar_rows() const;
  // Calls `visit` with the handle and row label of each process, under the state lock:
  // through a handle, a process reaped meanwhile is refused; its pid may name another one.
  void for_each_server_process(
      const std::function<void(const korvelith_core::sidecar::ChildHandle&, std::string_view)>& visit) const;
  // Ends both processes; a start in progress fails, a start waiting at the gate gives up.
  // The manager stays usable.
  void shutdown();

  // One start, under the gate: port, command line, supervised spawn, readiness and
  // publication. `epoch` is the shutdown epoch read before the gate.
  korvelith_core::rt::Task<std::expected<std::uint16_t, std::string>> spawn_server(std::string key, bool flash_attn,
                                                                                  std::uint64_t epoch);

  // The ten arguments of one start.
  static std::vector<std::string> arguments(std::string_view model_key, std::uint16_t port, bool flash_attn);

 private:
  friend class StartupGuard;
  // Run by the supervising task once the process of generation `generation` has ended.
  void on_exit(std::uint64_t generation);

  SidecarResolver resolver_;
  mutable std::mutex mutex_;  // short sections only: nothing waits while holding it
  Inner inner_;
  Serving serving_;
  korvelith_core::sidecar::SpawnGate gate_;
};

}  // namespace korvelith_speech::whisper
