#pragma once

// The text-to-speech sidecars: one loopback server per engine (tts-server for Kokoro,
// mlx-audio-server started with the engine's model id for the other five), started on
// first need under one gate for every cold start, reused while warm, replaced when its
// model folder changes, and reaped when another engine starts, so only one engine's
// models stay loaded. Plain speech (/speak), streamed speech (/speak_stream) and voice
// preparation (/prepare) go to the running sidecar without holding any lock.
//
// One manager per process, shared by the app's commands and the embedded daemon. A dead
// sidecar is never restarted by the manager itself: the next request starts it.
//
// The manager also fetches the engines' models, one download at a time per engine:
// Kokoro's as one published archive that it downloads (resuming a partial file) and
// unpacks itself, the others through the mlx-audio-server prefetch.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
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

#include "korvelith_core/hf/download.hpp"
#include "korvelith_core/http_client.hpp"
#include "korvelith_core/json.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_core/sidecar.hpp"
#include "korvelith_speech/serving.hpp"
#include "korvelith_speech/command.hpp"
#include "korvelith_speech/engines.hpp"
#include "korvelith_speech/progress.hpp"

namespace korvelith_speech::tts {

using engines::TtsEngine;
using korvelith_core::json::Json;

// What the manager knows of each engine's sidecar.
struct EngineSidecar {
  std::string_view executable;
  std::optional<std::string_view> model_id;  // passed with --model-id
  std::chrono::seconds ready_within;
  bool streams = false;
  std::string_view label;  // the sidecar row's label
};
const EngineSidecar& sidecar_of(TtsEngine engine);

// The refusal of an engine that cannot run here.
std::string unsupported(TtsEngine engine);

// "tts:" and the engine id: the job id of the engine's model download.
std::string job_id(TtsEngine engine);

// Where Kokoro's model archive is fetched from (without credentials): the setting's
// value, else the published release.
inline constexpr const char* kKokoroArchiveSetting = "KORVELITH_KOKORO_ARCHIVE_URL";
inline constexpr std::string_view kKokoroArchiveDefault =
    "https://github.com/k2-fsa/sherpa-onnx/releases/download/tts-models/kokoro-multi-lang-v1_0.tar.bz2";
std::string kokoro_archive_url();
// The most bytes the partial archive may grow to, over every resumed attempt together:
// 4 GiB, or the setting's value (a decimal count of bytes) when that is lower. A longer
// archive is discarded.
inline constexpr const char* kKokoroArchiveLimitSetting = "KORVELITH_KOKORO_ARCHIVE_MAX_BYTES";
// Progress of the archive download goes out at most once per this many bytes written.
inline constexpr std::uint64_t kArchiveProgressStep = 1'048'576;

inline constexpr std::size_t kMaxSpokenChars = 10'000;
inline constexpr std::chrono::seconds kRequestLimit{120};
// The longest frame a speech stream may carry: far above a sentence of audio, and a bound
// on what a broken length prefix can make the reader hold.
inline constexpr std::size_t kMaxStreamFrame = 64u << 20;
// The longest /speak reply: 10,000 characters read slowly at 48 kHz stay well inside it.
inline constexpr std::size_t kMaxSpeechBytes = 256u << 20;

struct SpeakRequest {
  std::string text;
  std::optional<std::string> ref_audio;  // Chatterbox only, already confined by the caller
  std::optional<std::string> edit;       // StepAudio only
  std::optional<float> exaggeration;     // Chatterbox only
  std::int32_t voice = 0;
  float speed = 1.0f;
  TtsEngine engine = TtsEngine::Kokoro;

  // The JSON the sidecar receives: the trimmed text (its first 10,000 characters), voice
  // and speed, plus only the engine's own extras. Error "nothing to speak".
  std::expected<Json, std::string> body() const;
};

struct SidecarSlot {
  std::optional<std::string> model_dir;  // of the published process
  std::optional<korvelith_core::sidecar::ChildHandle> running;
  std::optional<korvelith_core::sidecar::ChildHandle> starting;
  std::uint64_t generation = 0;  // raised at every halt
  std::uint64_t stop_epoch = 0;  // raised by the halts a stop asked for
  std::optional<std::uint16_t> port;

  // Kills both processes and clears the slot; true when either was there.
  bool halt(bool as_stop);
};

// One item of a speech stream: a frame's payload (one WAV piece) or a failure text.
using StreamItem = std::expected<std::string, std::string>;

// The frames of a /speak_stream reply, cut from a growing buffer as chunks arrive.
class SpeechStream {
 public:
  explicit SpeechStream(korvelith_core::http::BodyStream body, Serving::Mark serving = {})
      : body_(std::move(body)), serving_(std::move(serving)) {}
  // The next frame, or none once the body has ended. After a failure item, none.
  korvelith_core::rt::Task<std::optional<StreamItem>> next();

 private:
  korvelith_core::http::BodyStream body_;
  Serving::Mark serving_;  // the stream counts as a request its server answers while it lives
  std::string buffer_;
  std::deque<std::string> ready_;
  bool ended_ = false;
};

class TtsServers;

// Held by a cold start from its spawn until publication: a start that ends unpublished
// (failed, or its caller gave up) ends its starting process, unless a halt came since.
class StartupGuard {
 public:
  StartupGuard(std::shared_ptr<TtsServers> manager, TtsEngine engine, std::uint64_t generation)
      : manager_(std::move(manager)), engine_(engine), generation_(generation) {}
  StartupGuard(const StartupGuard&) = delete;
  StartupGuard& operator=(const StartupGuard&) = delete;
  ~StartupGuard();

 private:
  std::shared_ptr<TtsServers> manager_;
  TtsEngine engine_;
  std::uint64_t generation_;
};

using SidecarRow = std::pair<std::uint32_t, std::string>;

class TtsServers : public std::enable_shared_from_this<TtsServers> {
  struct Private {};

 public:
  // Empty tables; starts nothing.
  static std::shared_ptr<TtsServers> create(SidecarResolver resolver);
  TtsServers(Private, SidecarResolver resolver);
  TtsServers(const TtsServers&) = delete;
  TtsServers& operator=(const TtsServers&) = delete;

  // The port of a ready sidecar for the engine, starting one when needed.
  korvelith_core::rt::Task<std::expected<std::uint16_t, std::string>> ensure_running(TtsEngine engine);
  // The published port when the sidecar runs on exactly this model folder.
  std::optional<std::uint16_t> warm_port(TtsEngine engine, std::string_view model_dir) const;

  // One WAV file.
  korvelith_core::rt::Task<std::expected<std::string, std::string>> speak(SpeakRequest request);
  // Voxtral, Fish and Breeze only; no time limit.
  korvelith_core::rt::Task<std::expected<SpeechStream, std::string>> speak_stream(SpeakRequest request);
  korvelith_core::rt::Task<std::expected<void, std::string>> prepare_voice(TtsEngine engine, std::int32_t voice,
                                                                           std::optional<std::string> ref_audio);

  // Halts as a stop: a start waiting at the gate or building its command gives up.
  void stop(TtsEngine engine);
  void stop_all();
  // Kills every prefetch process, then halts all six engines as a stop.
  void shutdown();
  // Halts every other engine's slot (not as a stop), logging each that had a process.
  void reap_except(std::optional<TtsEngine> keep);

  std::vector<TtsEngine> loaded() const;
  // The speech requests and streams its servers answer now.
  std::size_t serving() const { return serving_.count(); }
  bool available(TtsEngine engine) const;
  std::vector<SidecarRow> sidecar_rows() const;
  // Calls `visit` with the handle and row label of each process, under the state lock:
  // through a handle, a process reaped meanwhile is refused; its pid may name another one.
  void for_each_server_process(
      const std::function<void(const korvelith_core::sidecar::ChildHandle&, std::string_view)>& visit) const;

  // Starts the engine's model download as a detached task: false (and nothing sent)
  // when one already runs; true after sending the final success at once when the model
  // is complete. The error is the model folder's.
  std::expected<bool, std::string> start_download(TtsEngine engine, progress::ProgressSender sender);
  bool is_downloading(TtsEngine engine) const;
  // One row per running engine download, in engine order.
  std::vector<korvelith_core::hf::ActiveDownloadInfo> active_downloads() const;
  // Keeps a running model prefetch's process, so shutdown ends it; one kept before for
  // the engine is ended.
  void track_prefetch(TtsEngine engine, korvelith_core::sidecar::ChildHandle child);
  // The download is over: drops the engine's prefetch process too.
  void end_download(TtsEngine engine);

 private:
  friend class StartupGuard;
  SidecarSlot& slot_locked(TtsEngine engine);
  void on_exit(TtsEngine engine, std::uint64_t generation);
  korvelith_core::rt::Task<std::expected<std::uint16_t, std::string>> cold_start(TtsEngine engine,
                                                                                std::string folder,
                                                                                std::uint64_t epoch);
  korvelith_core::rt::Task<void> download(TtsEngine engine, std::filesystem::path model_dir,
                                          progress::ProgressSender sender);
  korvelith_core::rt::Task<std::expected<void, std::string>> prefetch_model(TtsEngine engine,
                                                                           std::filesystem::path model_dir,
                                                                           progress::ProgressSender sender);

  SidecarResolver resolver_;
  mutable std::mutex mutex_;  // short sections only; held through a spawn, never across a wait
  std::array<std::optional<SidecarSlot>, 6> slots_;
  std::array<bool, 6> downloading_{};
  std::array<std::optional<korvelith_core::sidecar::ChildHandle>, 6> prefetch_;
  korvelith_core::sidecar::SpawnGate gate_;
  Serving serving_;
};

}  // namespace korvelith_speech::tts
