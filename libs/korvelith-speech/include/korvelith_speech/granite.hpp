#pragma once

// The Granite speech-to-text engine, served by the mlx-audio-server sidecar in its "stt"
// task on loopback: the model downloaded on request through the sidecar's prefetch, the
// sidecar started on first use and kept warm, 16-bit PCM transcribed as 30-second WAV
// chunks posted to /transcribe, and the sidecar stopped on request or at exit.
//
// One manager per process, shared by the app and the embedded daemon. It never restarts a
// dead sidecar itself: the next transcription does.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvelith_core/hf/download.hpp"
#include "korvelith_core/http_client.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_core/sidecar.hpp"
#include "korvelith_speech/command.hpp"
#include "korvelith_speech/paths.hpp"
#include "korvelith_speech/serving.hpp"
#include "korvelith_speech/transcript.hpp"

namespace korvelith_speech::granite {

using transcript::TranscriptSegment;

inline constexpr std::string_view kSidecarName = "mlx-audio-server";
inline constexpr std::string_view kSidecarLabel = "Transcription (granite)";
inline constexpr std::string_view kModelId = "ibm-granite/granite-speech-5.0-2b";
inline constexpr std::string_view kModelFolder = "granite-speech-5.0-2b";
inline constexpr std::string_view kJobId = "stt:granite";
inline constexpr std::string_view kPrompt = "transcribe the speech with proper punctuation and capitalization.";
inline constexpr std::string_view kNotDownloaded = "Granite Speech model is not downloaded";
inline constexpr std::string_view kCancelledByStop = "Granite load cancelled by a stop";
inline constexpr std::string_view kNotPublished = "Granite load cancelled or process exited before publication";
inline constexpr std::chrono::seconds kReadyLimit{240};
inline constexpr std::chrono::seconds kRequestLimit{600};
inline constexpr std::uint32_t kChunkSeconds = 30;

// ---- the sidecar's reply ----------------------------------------------------------

struct GraniteSegment {
  double start = 0, end = 0;  // seconds from the start of the posted chunk
  std::string text;
};

struct GraniteJson {
  std::string text;
  std::vector<GraniteSegment> segments;
  // Missing "text" or "segments" are empty; a segment without "start" or "end" fails.
  static std::expected<GraniteJson, std::string> parse(std::string_view body);
};

// ---- model folder -----------------------------------------------------------------

// models root / "stt/granite-speech-5.0-2b".
std::expected<std::filesystem::path, std::string> granite_dir();
// Downloaded when config.json, model.safetensors, out_llm.safetensors, tokenizer.json and
// preprocessor_config.json exist; sized by model.safetensors and out_llm.safetensors.
paths::SttModelStatus granite_status(const std::filesystem::path& dir);

// ---- helpers of the transcription -------------------------------------------------

// The transcription request's options: a whole-request limit of 600 s.
korvelith_core::http::Options http_client();
// The reply as GraniteJson. Errors "{name} {status}: {body}" outside 2xx, "parse {name}
// json: {reason}".
std::expected<GraniteJson, std::string> read_json(const korvelith_core::http::Response& response,
                                                  std::string_view name);
// The reply's non-blank segments shifted by the chunk's start; without segments, one
// segment over the whole chunk holding " " and the trimmed text (none when it is blank).
std::vector<TranscriptSegment> into_segments(GraniteJson reply, std::int64_t chunk_start_ms,
                                             std::int64_t chunk_end_ms);
void log_done(const std::vector<TranscriptSegment>& segments, std::chrono::steady_clock::time_point started);

// ---- the manager ------------------------------------------------------------------

struct State {
  std::optional<korvelith_core::sidecar::ChildHandle> ready;  // published
  std::optional<std::uint16_t> ready_port;                    // set and cleared with `ready`
  std::optional<korvelith_core::sidecar::ChildHandle> starting;
  std::uint64_t spawn_generation = 0;  // raised at every spawn and every halt
  std::uint64_t stop_generation = 0;   // raised at every halt
  std::optional<korvelith_core::sidecar::ChildHandle> prefetch;
  bool downloading = false;
};

class GraniteMlx;

// Ends the starting process of one start that ends unpublished (failed or abandoned),
// unless a newer start or a halt owns the state by then.
class StartupGuard {
 public:
  StartupGuard(std::shared_ptr<GraniteMlx> manager, std::uint64_t generation)
      : manager_(std::move(manager)), generation_(generation) {}
  StartupGuard(const StartupGuard&) = delete;
  StartupGuard& operator=(const StartupGuard&) = delete;
  ~StartupGuard();

 private:
  std::shared_ptr<GraniteMlx> manager_;
  std::uint64_t generation_;
};

using SidecarRow = std::pair<std::uint32_t, std::string>;

class GraniteMlx : public std::enable_shared_from_this<GraniteMlx> {
  struct Private {};

 public:
  // Idle; starts nothing.
  static std::shared_ptr<GraniteMlx> create(SidecarResolver resolver);
  GraniteMlx(Private, SidecarResolver resolver);
  GraniteMlx(const GraniteMlx&) = delete;
  GraniteMlx& operator=(const GraniteMlx&) = delete;

  // The resolver finds mlx-audio-server.
  bool available() const;
  bool is_loaded() const;
  // The transcriptions waiting for the server's answer now.
  std::size_t serving() const { return serving_.count(); }
  std::optional<std::uint16_t> warm_port() const;
  // The ready process, else the starting one, as "Transcription (granite)".
  std::vector<SidecarRow> sidecar_rows() const;
  // Calls `visit` with the handle and row label of each process, under the state lock:
  // through a handle, a process reaped meanwhile is refused; its pid may name another one.
  void for_each_server_process(
      const std::function<void(const korvelith_core::sidecar::ChildHandle&, std::string_view)>& visit) const;
  bool is_downloading() const;
  // The running download's row: job "stt:granite", repo "stt", file "granite-speech-5.0-2b".
  std::optional<korvelith_core::hf::ActiveDownloadInfo> active_download() const;

  // The port of the warm sidecar, starting it when needed.
  korvelith_core::rt::Task<std::expected<std::uint16_t, std::string>> ensure_running();
  // A mono 16-bit WAV file, at its own sample rate.
  korvelith_core::rt::Task<std::expected<std::vector<TranscriptSegment>, std::string>> transcribe_wav(
      std::filesystem::path path);
  // 30-second chunks posted one after another; times in milliseconds from the start.
  korvelith_core::rt::Task<std::expected<std::vector<TranscriptSegment>, std::string>> transcribe_samples(
      std::vector<std::int16_t> samples, std::uint32_t sample_rate);

  // Accepted (true) unless a download already runs; a model already present sends its
  // terminal success at once. The download runs as its own task and ends with a terminal
  // event on `sender`.
  std::expected<bool, std::string> start_download(korvelith_core::hf::ProgressSender sender);

  // Ends both sidecar processes; a start in progress fails. A download goes on.
  void stop();
  // stop, and ends a running download's process too.
  void shutdown();

  // One start, under the gate: port, command line, supervised spawn, readiness and
  // publication. `stop_generation` is the one read before the gate.
  korvelith_core::rt::Task<std::expected<std::uint16_t, std::string>> spawn(std::filesystem::path model_dir,
                                                                           std::uint64_t stop_generation);
  static std::vector<std::string> arguments(const std::filesystem::path& model_dir, std::uint16_t port);

 private:
  friend class StartupGuard;
  void halt_locked();
  void on_exit(std::uint64_t generation);
  korvelith_core::rt::Task<void> download(std::filesystem::path model_dir, korvelith_core::hf::ProgressSender sender);

  SidecarResolver resolver_;
  mutable std::mutex mutex_;  // short sections only: nothing waits while holding it
  Serving serving_;
  State state_;
  korvelith_core::sidecar::SpawnGate gate_;
};

}  // namespace korvelith_speech::granite
