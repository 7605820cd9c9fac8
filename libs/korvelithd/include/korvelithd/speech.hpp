#pragma once

// The daemon's speech routes over the speech engines (the app's own, or those a standalone
// daemon finds): the record of the engines one instance may use, the transcription route
// with its engine choice and reply, the process-wide gate that lets two windows of
// transcription run at a time and the budget of uploads waiting on disk, and text to
// speech as one audio file or as server-sent events.

#include <korvelith_core/json.hpp>
#include <korvelith_core/runtime.hpp>
#include <korvelith_speech/engines.hpp>
#include <korvelith_speech/granite.hpp>
#include <korvelith_speech/transcript.hpp>
#include <korvelith_speech/tts.hpp>
#include <korvelith_speech/whisper.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "korvelith_core/decode.hpp"
#include "korvelithd/http.hpp"
#include "korvelithd/state.hpp"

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

// A counting gate whose waiters are let in in the order they came, where one caller holds
// at most one permit: a caller's second request waits while its first holds one, and the
// requests of others behind it pass it meanwhile.
class DecodeGate {
 public:
  explicit DecodeGate(std::size_t permits) : free_(permits) {}
  class Permit {
   public:
    Permit() = default;
    Permit(DecodeGate* gate, std::string caller) : gate_(gate), caller_(std::move(caller)) {}
    Permit(Permit&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)), caller_(std::move(o.caller_)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        if (gate_) gate_->release(caller_);
        gate_ = std::exchange(o.gate_, nullptr);
        caller_ = std::move(o.caller_);
      }
      return *this;
    }
    ~Permit() {
      if (gate_) gate_->release(caller_);
    }

   private:
    DecodeGate* gate_ = nullptr;
    std::string caller_;
  };
  korvelith_core::rt::Task<Permit> acquire(std::string caller);
  // Permits not held now, and the requests waiting for one.
  std::size_t available() const;
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::string caller;
    std::shared_ptr<korvelith_core::Channel<char>> turn;
  };
  void release(const std::string& caller);
  // Hands the free permits to the first waiters whose callers hold none. Under the lock.
  void hand_out();
  mutable std::mutex mutex_;
  std::size_t free_;
  std::deque<Waiter> waiting_;
  std::multiset<std::string> holding_;  // the caller of each permit held
};

// Two windows of transcription of the whole process decode and transcribe at a time; a
// request takes a permit for each window of its audio and gives it back after, so that
// long audio is served in turn with everyone else's.
extern DecodeGate DECODES;

// The bytes of transcription uploads waiting on disk in the whole process, charged as
// they arrive. An upload that would pass the limit is refused (503 with Retry-After), so
// that uploads from many clients at once cannot fill the temporary folder (RAM, where it
// is a tmpfs). One caller (a client address) holds at most its share of the limit, so that
// it cannot take the whole budget and refuse everyone else.
class SpillBudget {
 public:
  SpillBudget(std::uint64_t limit, std::uint64_t share) : limit_(limit), share_(share) {}
  // False, with nothing charged, when `bytes` more would pass the limit or the caller's share.
  bool charge(const std::string& caller, std::uint64_t bytes);
  void refund(const std::string& caller, std::uint64_t bytes);
  std::uint64_t used() const;
  // What `caller` holds now.
  std::uint64_t used_by(const std::string& caller) const;
  std::uint64_t limit() const;
  void set_limit(std::uint64_t limit);
  std::uint64_t share() const;
  void set_share(std::uint64_t share);

 private:
  mutable std::mutex mutex_;
  std::uint64_t used_ = 0;
  std::uint64_t limit_;
  std::uint64_t share_;
  std::map<std::string, std::uint64_t> by_caller_;
};

// Twice the largest upload the route takes.
inline constexpr std::uint64_t kSpillLimit = 1ull << 30;
// One caller's share: the largest upload.
inline constexpr std::uint64_t kSpillShare = kSpillLimit / 2;
extern SpillBudget SPILLS;
// The seconds a client refused for the budget is told to wait.
inline constexpr int kSpillRetrySeconds = 10;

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

// Engine options of a speech request, passed to the sidecar as sent: it checks them.
struct SpeechExtras {
  std::optional<std::int32_t> voice;  // a voice index, used without a catalogue look-up
  std::optional<float> exaggeration;
  std::optional<std::string> edit;    // a delivery of the engine; empty skips the check
};

// The body of POST /audio/speech.
struct SpeechBody {
  std::optional<std::string> model;
  std::string input;
  std::optional<std::string> voice;
  std::optional<float> speed;
  std::optional<std::string> response_format;  // "wav" (default) or "pcm"
  std::optional<std::string> stream_format;    // "audio" (default) or "sse"
  std::optional<SpeechExtras> korvelith;
};

// The engine for the request's `model`: an engine id (trimmed, exact) that speaks here, or
// for none, a blank one or an OpenAI name the first engine whose model is downloaded.
// Blocking: it looks on disk.
std::expected<korvelith_speech::engines::TtsEngine, http::Response> pick_tts_engine(
    const Speech& speech, std::optional<std::string_view> model);

// The engine's WAV as it is, or for `pcm` its raw samples with the rate in x-sample-rate.
http::Response audio_response(std::string wav, bool pcm);

// Speech as server-sent events: each piece of the engine's stream as it comes, holding the
// request's in-flight mark until the stream ends or the client leaves; or one whole file
// as exactly two events.
http::Response speech_sse(std::variant<korvelith_speech::tts::SpeechStream, std::string> audio, bool pcm,
                          std::optional<state::InFlight> in_flight, korvelith_core::CancelToken cancel);

// POST /audio/speech.
korvelith_core::rt::Task<http::Response> speech(http::Request& request);

// POST /audio/engines/{engine}/install: the download started on the daemon's progress.
korvelith_core::rt::Task<http::Response> install(http::Request& request);

// GET /audio/models: the engines that speak here and the models that transcribe.
korvelith_core::rt::Task<http::Response> models(http::Request& request);

// POST /audio/transcriptions, reading its multipart body as it arrives.
korvelith_core::rt::Task<http::Response> transcriptions(http::Request& request);

}  // namespace korvelithd::speech

template <>
struct korvelith_core::decode::Record<korvelithd::speech::SpeechExtras> {
  using R = korvelithd::speech::SpeechExtras;
  static constexpr std::string_view expecting = "struct SpeechExtras";
  static constexpr auto fields =
      std::tuple{korvelith_core::decode::field("voice", &R::voice),
                 korvelith_core::decode::field("exaggeration", &R::exaggeration),
                 korvelith_core::decode::field("edit", &R::edit)};
};

template <>
struct korvelith_core::decode::Record<korvelithd::speech::SpeechBody> {
  using R = korvelithd::speech::SpeechBody;
  static constexpr std::string_view expecting = "struct SpeechBody";
  static constexpr auto fields = std::tuple{
      korvelith_core::decode::field("model", &R::model),
      korvelith_core::decode::required("input", &R::input),
      korvelith_core::decode::field("voice", &R::voice),
      korvelith_core::decode::field("speed", &R::speed),
      korvelith_core::decode::field("response_format", &R::response_format),
      korvelith_core::decode::field("stream_format", &R::stream_format),
      korvelith_core::decode::field("korvelith", &R::korvelith)};
};
