#pragma once

// The daemon's speech routes over the app's own speech engines: the record of the engines
// one instance may use, the transcription route with its engine choice and reply, and the
// process-wide gate that lets two transcriptions decode at a time.

#include <korvelith_core/json.hpp>
#include <korvelith_core/runtime.hpp>
#include <korvelith_speech/engines.hpp>
#include <korvelith_speech/granite.hpp>
#include <korvelith_speech/transcript.hpp>
#include <korvelith_speech/tts.hpp>
#include <korvelith_speech/whisper.hpp>

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "korvelithd/http.hpp"

namespace korvelithd::state {
class AppState;
}

namespace korvelithd::speech {

// The engines one daemon instance borrows from the app, fixed at its start: a later change
// of the flash-attention setting or a Granite sidecar installed later reaches the daemon
// at its next start.
class Speech {
 public:
  Speech(std::shared_ptr<korvelith_speech::whisper::WhisperServer> whisper,
         std::shared_ptr<korvelith_speech::tts::TtsServers> tts,
         std::shared_ptr<korvelith_speech::granite::GraniteMlx> granite, bool flash_attn)
      : whisper(std::move(whisper)), tts(std::move(tts)), granite(std::move(granite)), flash_attn(flash_attn) {}

  const std::shared_ptr<korvelith_speech::whisper::WhisperServer> whisper;
  const std::shared_ptr<korvelith_speech::tts::TtsServers> tts;
  const std::shared_ptr<korvelith_speech::granite::GraniteMlx> granite;  // only where it can run
  const bool flash_attn;

  // The text-to-speech engines that can speak here, in their order: a sidecar is found and
  // the platform runs the engine. Blocking: the resolver looks on disk.
  std::vector<korvelith_speech::engines::TtsEngine> tts_engines() const;
  // The speech-model downloads running now: the text-to-speech ones, then Granite's.
  std::vector<korvelith_core::hf::ActiveDownloadInfo> active_downloads() const;
};

// The job id of an install: "stt:granite" for "granite", else "tts:" and the engine id.
std::string install_job_id(std::string_view name);

// The speech member of /healthz: null without a record, else the engines that can run
// here, "stt" and "tts". Blocking.
korvelith_core::json::Json health(const state::AppState& state);

// The record for the app's managers: Granite only when its sidecar is found now.
std::shared_ptr<Speech> make_speech(std::shared_ptr<korvelith_speech::whisper::WhisperServer> whisper,
                                    std::shared_ptr<korvelith_speech::tts::TtsServers> tts,
                                    std::shared_ptr<korvelith_speech::granite::GraniteMlx> granite, bool flash_attn);

// Ends every sidecar of the record's engines.
void shutdown(const Speech& speech);

// A counting gate whose waiters are let in in the order they came.
class DecodeGate {
 public:
  explicit DecodeGate(std::size_t permits) : free_(permits) {}
  class Permit {
   public:
    Permit() = default;
    explicit Permit(DecodeGate* gate) : gate_(gate) {}
    Permit(Permit&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (gate_) gate_->release();
    }

   private:
    DecodeGate* gate_ = nullptr;
  };
  korvelith_core::rt::Task<Permit> acquire();
  // Permits not held now, and the requests waiting for one.
  std::size_t available() const;
  std::size_t waiting() const;

 private:
  void release();
  mutable std::mutex mutex_;
  std::size_t free_;
  std::deque<std::shared_ptr<korvelith_core::Channel<char>>> waiting_;
};

// Two transcriptions of the whole process decode and transcribe at a time; each holds its
// permit until its answer is built.
extern DecodeGate DECODES;

struct SttTarget {
  struct Whisper {
    std::string path;
  };
  struct Granite {};
  std::variant<Whisper, Granite> engine;
};

// The engine for the request's `model` (trimmed here). Blocking: it lists the models folder.
std::expected<SttTarget, http::Response> pick_stt(const state::AppState& state, const Speech& speech,
                                                  std::optional<std::string_view> model);

// The reply in `format` ("json", "text" or "verbose_json").
http::Response transcription_response(std::string_view format,
                                      std::span<const korvelith_speech::transcript::TranscriptSegment> segments,
                                      const std::optional<std::string>& language, double duration);

// POST /audio/engines/{engine}/install: the download started on the daemon's progress.
korvelith_core::rt::Task<http::Response> install(http::Request& request);

// GET /audio/models: the engines that speak here and the models that transcribe.
korvelith_core::rt::Task<http::Response> models(http::Request& request);

// POST /audio/transcriptions, reading its multipart body as it arrives.
korvelith_core::rt::Task<http::Response> transcriptions(http::Request& request);

}  // namespace korvelithd::speech
