/*
 * Serves the daemon's speech routes: it transcribes uploaded audio, synthesises speech, lists
 * models and voices, and starts engine downloads. The routes share the Speech record in the
 * application state, where a null record or engine pointer means that part is off. A transcription
 * spools its file part to disk against SPILLS, picks an engine, then decodes and transcribes one
 * window at a time, taking a DECODES permit for each. A synthesis picks an engine and a voice,
 * then answers with whole audio or with server-sent events, which pump_speech feeds when the
 * engine streams. Disk and encoding work is pushed off the runtime's threads.
 */
#include "korvelithd/speech.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <korvelith_core/base64.hpp>
#include <korvelith_core/cancel.hpp>
#include <korvelith_core/json.hpp>
#include <korvelith_core/log.hpp>
#include <korvelith_core/multipart_reader.hpp>
#include <korvelith_core/utf8.hpp>
#include <korvelith_speech/audio.hpp>
#include <korvelith_speech/paths.hpp>
#include <korvelith_speech/voices.hpp>

#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>

#include "korvelithd/chat.hpp"
#include "korvelithd/routes.hpp"
#include "korvelithd/state.hpp"

namespace korvelithd::speech {

namespace rt = korvelith_core::rt;
namespace fs = std::filesystem;
using korvelith_core::json::Json;
using korvelith_speech::transcript::TranscriptSegment;
using Status = http::Status;

// ---- the record ---------------------------------------------------------------------

std::shared_ptr<Speech> make_speech(std::shared_ptr<korvelith_speech::whisper::WhisperServer> whisper,
                                    std::shared_ptr<korvelith_speech::tts::TtsServers> tts,
                                    std::shared_ptr<korvelith_speech::granite::GraniteMlx> granite, bool flash_attn) {
  // An engine that can't run here is dropped at once, so that the rest of the code need only test
  // the pointer: a non-null granite was available when the record was made.
  if (granite && !granite->available()) granite = nullptr;
  return std::make_shared<Speech>(std::move(whisper), std::move(tts), std::move(granite), flash_attn);
}

// Each engine may be absent, so each is tested by itself; one that is off doesn't keep the others
// from being stopped.
void shutdown(const Speech& speech) {
  if (speech.whisper) speech.whisper->shutdown();
  if (speech.tts) speech.tts->stop_all();
  if (speech.granite) speech.granite->stop();
}

// An engine counts when its server is available and the platform suits it; whether its model is
// downloaded isn't asked. The result keeps the order of kTtsEngines, which pick_tts_engine relies
// on for its default. It is empty without a TTS record, so finding an engine in it also proves
// that `tts` is not null.
std::vector<korvelith_speech::engines::TtsEngine> Speech::tts_engines() const {
  std::vector<korvelith_speech::engines::TtsEngine> out;
  if (!tts) return out;
  for (auto engine : korvelith_speech::engines::kTtsEngines)
    if (tts->available(engine) && engine.platform_ok()) out.push_back(engine);
  return out;
}

// The TTS list is assigned whole, so it has to come first: Granite's download, if one is running,
// is appended to it.
std::vector<korvelith_core::hf::ActiveDownloadInfo> Speech::active_downloads() const {
  std::vector<korvelith_core::hf::ActiveDownloadInfo> out;
  if (tts) out = tts->active_downloads();
  if (granite)
    if (auto running = granite->active_download()) out.push_back(std::move(*running));
  return out;
}

// The name isn't checked here. The install route calls this only after it has matched the name to
// Granite or to a known engine, so the id it returns belongs to a download that was started.
std::string install_job_id(std::string_view name) {
  if (name == "granite") return std::string(korvelith_speech::granite::kJobId);
  return "tts:" + std::string(name);
}

// Refusals go from the general to the particular: pulls disabled (403), speech off (404), unknown
// engine (404), engine that can't run here (400). Only then is a download started, and the client
// gets the job id to follow it by. The jobs capture the shared record by value, so the engines
// outlive the blocking work.
rt::Task<http::Response> install(http::Request& request) {
  const std::string name(request.param("engine"));
  const auto state = request.state;
  if (!state->cli.enable_pull)
    co_return routes::api_error(Status::forbidden, "model downloads are disabled; start the daemon with --enable-pull",
                                "pull_disabled");
  const auto record = state->speech;
  if (!record) co_return routes::api_error(Status::not_found, "speech is off on this server", "speech_disabled");
  std::expected<bool, std::string> started;
  if (name == "granite") {
    if (!record->granite)
      co_return routes::api_error(Status::bad_request,
                                  "Granite here is a GGUF: pull ibm-granite/granite-speech-5.0-2b-GGUF (a quant and "
                                  "mmproj-model-f16.gguf) through /models/pull",
                                  "use_pull");
    // The download's start looks on disk for what is there already.
    auto starting = rt::blocking([record, progress = state->progress] { return record->granite->start_download(progress); });
    started = co_await std::move(starting);
  } else {
    // Being known and being able to run here are separate answers: from_id settles the first
    // without looking at this server, and the search through tts_engines settles the second.
    auto engine = korvelith_speech::engines::TtsEngine::from_id(name);
    if (!engine) co_return routes::api_error(Status::not_found, "'" + name + "' is not a speech engine", "unknown_engine");
    // Whether the engine runs here is a look on disk for its sidecar.
    auto checking = rt::blocking([record] { return record->tts_engines(); });
    const auto engines = co_await std::move(checking);
    if (std::find(engines.begin(), engines.end(), *engine) == engines.end())
      co_return routes::api_error(Status::bad_request, std::string(engine->display_name()) + " can't run on this server",
                                  "engine_unavailable");
    // `record->tts` can be used without a test here: the engine was found in tts_engines(), which
    // is empty when there is no TTS record.
    auto starting = rt::blocking(
        [record, engine = *engine, progress = state->progress] { return record->tts->start_download(engine, progress); });
    started = co_await std::move(starting);
  }
  if (!started) co_return routes::api_error(Status::bad_request, started.error(), "install_failed");
  co_return http::json(Status::ok, Json{{"job_id", install_job_id(name)}});
}

// Gives null when speech is off, which a client can tell from an object with two empty lists. The
// names say which engines can run, not that a model is installed for them.
Json health(const state::AppState& state) {
  if (!state.speech) return nullptr;
  Json stt = Json::array();
  if (state.speech->whisper && state.speech->whisper->available()) stt.push_back("whisper");
  if (state.speech->granite) stt.push_back("granite");
  Json tts = Json::array();
  for (auto engine : state.speech->tts_engines()) tts.push_back(engine.id());
  return Json{{"stt", std::move(stt)}, {"tts", std::move(tts)}};
}

// ---- the gate -----------------------------------------------------------------------

DecodeGate DECODES{2};

// Waits for a decoding permit, of which a caller holds at most one at a time. The waiter joins the
// queue before permits are handed out, so a newcomer can't overtake an earlier waiter who could
// have taken the same permit. If hand_out serves it at once, the permit is already in its channel
// and nothing is awaited.
rt::Task<DecodeGate::Permit> DecodeGate::acquire(std::string caller) {
  // Room for one item lets hand_out leave the permit in the channel while it holds the lock,
  // before the waiter has started to receive.
  auto turn = std::make_shared<korvelith_core::Channel<char>>(1);
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(Waiter{caller, turn});
    hand_out();
    if (turn->try_recv()) co_return Permit(this, std::move(caller));
  }
  // The wait happens outside the lock, since release needs the same mutex to hand this waiter its
  // permit.
  try {
    auto handed = turn->recv();
    (void)co_await std::move(handed);
  } catch (...) {
    // Gone before its turn: a permit handed over meanwhile goes on to the next.
    bool had = false;
    {
      // Closing the channel and draining it under the lock settles the race with hand_out: either
      // the permit had already arrived and is found by try_recv, or none can arrive any more. The
      // queue entry goes in the same step, so nobody finds a waiter that has left.
      std::lock_guard lock(mutex_);
      turn->close();
      had = turn->try_recv().has_value();
      std::erase_if(waiting_, [&](const Waiter& w) { return w.turn == turn; });
    }
    // Called once the lock is let go, because release takes it again.
    if (had) release(caller);
    throw;
  }
  co_return Permit(this, std::move(caller));
}

// Needs mutex_ held by the caller. Walks the queue from the oldest waiter and passes over callers
// that already hold a permit, leaving them in place. With two permits free and the queue A, A, B,
// the first A and B are served; the second A stays and gets its turn after A releases. One busy
// caller therefore can't take every permit.
void DecodeGate::hand_out() {
  for (auto it = waiting_.begin(); free_ > 0 && it != waiting_.end();) {
    if (holding_.contains(it->caller)) {
      ++it;
      continue;
    }
    // The waiter is moved out before its entry is erased, because its channel and caller name are
    // still needed below; erase gives back the next position to go on from.
    auto next = std::move(*it);
    it = waiting_.erase(it);
    if (!next.turn->try_send(0)) continue;  // a waiter that left has closed its channel
    // The count and the holder's name change only after the channel took the permit, so a waiter
    // that has left costs nothing and the loop offers the same permit to the next.
    --free_;
    holding_.insert(std::move(next.caller));
  }
}

// The caller must leave holding_ before hand_out runs, otherwise its own next waiter would be
// passed over with nothing left to wake it.
void DecodeGate::release(const std::string& caller) {
  std::lock_guard lock(mutex_);
  if (auto held = holding_.find(caller); held != holding_.end()) holding_.erase(held);
  ++free_;
  hand_out();
}

SpillBudget SPILLS{kSpillLimit, kSpillShare};

// Takes `bytes` from both the process's limit and the caller's share, or from neither. The
// comparisons subtract from the bound instead of adding to the count, so huge values can't wrap
// round. With a limit of 100, a share of 50, 70 used and 30 held by the caller, 25 more is refused
// (30 > 50 - 25) while 20 is taken, leaving 90 used and 50 held.
bool SpillBudget::charge(const std::string& caller, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  auto& held = by_caller_[caller];
  if (bytes > limit_ || used_ > limit_ - bytes || bytes > share_ || held > share_ - bytes) {
    // operator[] above adds an entry for a caller not seen before; a refused one is taken out
    // again, so that refusals don't make the map grow.
    if (held == 0) by_caller_.erase(caller);
    return false;
  }
  used_ += bytes;
  held += bytes;
  return true;
}

// Gives back what a matching charge took; the same caller name and no more bytes than were charged
// are expected, as the counts are unsigned. A caller's entry goes when its count reaches zero.
void SpillBudget::refund(const std::string& caller, std::uint64_t bytes) {
  if (bytes == 0) return;
  std::lock_guard lock(mutex_);
  used_ -= bytes;
  if (auto it = by_caller_.find(caller); it != by_caller_.end() && (it->second -= bytes) == 0) by_caller_.erase(it);
}

std::uint64_t SpillBudget::used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

// Looks with find rather than operator[], so that asking about an unknown caller leaves no entry
// behind.
std::uint64_t SpillBudget::used_by(const std::string& caller) const {
  std::lock_guard lock(mutex_);
  auto it = by_caller_.find(caller);
  return it == by_caller_.end() ? 0 : it->second;
}

std::uint64_t SpillBudget::limit() const {
  std::lock_guard lock(mutex_);
  return limit_;
}

// Bytes already charged stay charged. If the new limit is below what is used, further charges are
// refused until refunds bring the use down far enough.
void SpillBudget::set_limit(std::uint64_t limit) {
  std::lock_guard lock(mutex_);
  limit_ = limit;
}

std::uint64_t SpillBudget::share() const {
  std::lock_guard lock(mutex_);
  return share_;
}

// Works as set_limit does, for every caller alike: one who already holds more than the new share
// keeps it but gets no more until enough is refunded.
void SpillBudget::set_share(std::uint64_t share) {
  std::lock_guard lock(mutex_);
  share_ = share;
}

// A snapshot: the number may have changed by the time the caller looks at it, so it can't serve to
// decide whether acquire would wait.
std::size_t DecodeGate::available() const {
  std::lock_guard lock(mutex_);
  return free_;
}

std::size_t DecodeGate::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

// ---- the engine ---------------------------------------------------------------------

namespace {

constexpr std::string_view kModelsEnding = "; GET /v1/audio/models lists what this server transcribes with";

http::Response not_found(std::string first) {
  return routes::api_error(Status::not_found, first + std::string(kModelsEnding), "model_not_found");
}

std::string without_bin(std::string_view name) {
  if (name.ends_with(".bin")) name.remove_suffix(4);
  return std::string(name);
}

// Whether Granite can transcribe now: either its model is in memory, or its files are complete on
// disk. The loaded case comes first because it saves the look at the folder. A folder that can't
// be determined counts as not ready rather than as an error.
bool granite_ready(const Speech& speech) {
  if (!speech.granite) return false;
  if (speech.granite->is_loaded()) return true;
  auto dir = korvelith_speech::granite::granite_dir();
  return dir && korvelith_speech::granite::granite_status(*dir).downloaded;
}

}  // namespace

// Turns the request's model name into an engine, or into the 404 to send. A missing or blank name
// means the largest whisper model, then Granite. The generic whisper names also mean the largest
// whisper model but never fall back to Granite. Anything else is matched against the installed
// models. Reads folders, so the route runs it off the runtime's threads.
std::expected<SttTarget, http::Response> pick_stt(const state::AppState& state, const Speech& speech,
                                                  std::optional<std::string_view> model) {
  std::optional<std::string> name;
  if (model) {
    auto trimmed = korvelith_core::utf8::trim_space(*model);
    if (!trimmed.empty()) name = std::string(trimmed);
  }
  // The list stays empty when whisper can't run here, so model files on disk are not offered and a
  // whisper name gets the 404. A Whisper target therefore implies that `speech.whisper` was set.
  std::vector<korvelith_speech::whisper::WhisperModelInfo> models;
  if (speech.whisper && speech.whisper->available()) models = korvelith_speech::whisper::list_models(state.models_dir);
  // The largest; of equal sizes the later one.
  const korvelith_speech::whisper::WhisperModelInfo* largest = nullptr;
  for (const auto& m : models)
    if (!largest || m.size_bytes >= largest->size_bytes) largest = &m;

  if (!name) {
    if (largest) return SttTarget{SttTarget::Whisper{largest->path}};
    if (granite_ready(speech)) return SttTarget{SttTarget::Granite{}};
    return std::unexpected(not_found("no transcription model is installed here"));
  }
  if (*name == "whisper" || *name == "whisper-1" || *name == "gpt-4o-transcribe" || *name == "gpt-4o-mini-transcribe") {
    if (largest) return SttTarget{SttTarget::Whisper{largest->path}};
    return std::unexpected(not_found("no whisper model is installed here"));
  }
  if (*name == "granite") {
    if (granite_ready(speech)) return SttTarget{SttTarget::Granite{}};
    return std::unexpected(not_found("Granite Speech is not installed here"));
  }
  // For a file ggml-base.bin the id is whisper/ggml-base and the base name ggml-base. It is found
  // by whisper/ggml-base, by ggml-base, and by base or whisper/base through the added ggml-
  // prefix. A file in a subfolder is also found by the end of its id, from any slash on. The first
  // match in the list's order wins.
  std::string_view short_name = *name;
  if (short_name.starts_with("whisper/")) short_name.remove_prefix(8);
  const std::string ending = "/" + std::string(short_name);
  for (const auto& m : models) {
    const std::string id = "whisper/" + without_bin(m.name);
    const auto slash = m.name.rfind('/');
    const std::string base = without_bin(slash == std::string::npos ? m.name : m.name.substr(slash + 1));
    if (id == *name || id.ends_with(ending) || base == short_name || base == "ggml-" + std::string(short_name))
      return SttTarget{SttTarget::Whisper{m.path}};
  }
  return std::unexpected(not_found("no transcription model '" + *name + "'"));
}

// ---- the listing -------------------------------------------------------------------

namespace {

// Blocking: the models folder is walked and each engine's folder read.
http::Response listing(const state::AppState& state, const Speech& speech) {
  using korvelith_speech::engines::TtsEngine;
  Json tts = Json::array();
  // The engines that can run here are listed whether or not they are downloaded; "installed" tells
  // the two apart. Where the models folder can't be determined the whole listing fails, since no
  // row could be filled in honestly.
  const auto engines = speech.tts_engines();
  const auto loaded = speech.tts ? speech.tts->loaded() : std::vector<TtsEngine>{};
  for (auto engine : engines) {
    auto status = korvelith_speech::paths::tts_status(engine);
    if (!status) return routes::api_error(Status::internal_server_error, status.error(), "models_dir");
    const auto& catalogue = korvelith_speech::voices::for_engine(engine);
    Json voices = Json::array();
    for (const auto& voice : catalogue.voices) {
      Json row;
      korvelith_speech::voices::to_json(row, voice);
      voices.push_back(std::move(row));
    }
    Json edits = Json::array();
    for (const auto& edit : catalogue.edits) edits.push_back(Json{{"id", edit.id}, {"name", edit.name}});
    tts.push_back(Json{{"id", engine.id()},
                       {"name", engine.display_name()},
                       {"engine", engine.id()},
                       {"installed", status->downloaded},
                       {"size_bytes", status->size_bytes},
                       {"loaded", std::find(loaded.begin(), loaded.end(), engine) != loaded.end()},
                       {"streams", engine == TtsEngine::Voxtral || engine == TtsEngine::Fish || engine == TtsEngine::Breeze},
                       {"default_voice", catalogue.default_id},
                       {"voices", std::move(voices)},
                       {"edits", std::move(edits)},
                       {"exaggeration", engine == TtsEngine::Chatterbox}});
  }
  Json stt = Json::array();
  if (speech.whisper && speech.whisper->available()) {
    const auto running = speech.whisper->loaded_model();
    for (const auto& m : korvelith_speech::whisper::list_models(state.models_dir)) {
      std::error_code ec;
      // The running server's model is compared by its resolved path, so that a model reached
      // through a symlink still shows as loaded. If the path can't be resolved, it is compared as
      // it was listed.
      auto canonical = fs::canonical(m.path, ec);
      const std::string compared = ec ? m.path : canonical.string();
      stt.push_back(Json{{"id", "whisper/" + without_bin(m.name)},
                         {"name", m.name},
                         {"engine", "whisper"},
                         {"installed", true},
                         {"size_bytes", m.size_bytes},
                         {"loaded", running && *running == compared},
                         {"multilingual", m.name.find(".en") == std::string::npos},
                         {"timestamps", true}});
    }
  }
  // Unlike a whisper model, Granite has a row even before it is downloaded, with "installed"
  // false, so that a client can offer to install it.
  if (speech.granite) {
    auto dir = korvelith_speech::granite::granite_dir();
    if (!dir) return routes::api_error(Status::internal_server_error, dir.error(), "models_dir");
    auto status = korvelith_speech::granite::granite_status(*dir);
    stt.push_back(Json{{"id", "granite"},
                       {"name", "Granite Speech 5.0 2B"},
                       {"engine", "granite"},
                       {"installed", status.downloaded},
                       {"size_bytes", status.size_bytes},
                       {"loaded", speech.granite->is_loaded()},
                       {"multilingual", true},
                       {"timestamps", false}});
  }
  return http::json(Status::ok, Json{{"object", "list"}, {"tts", std::move(tts)}, {"stt", std::move(stt)}});
}

}  // namespace

rt::Task<http::Response> models(http::Request& request) {
  const auto state = request.state;
  const auto record = state->speech;
  if (!record) co_return routes::api_error(Status::not_found, "speech is off on this server", "speech_disabled");
  // Two layers come back: the outer result tells whether the job itself ran, and the Response
  // inside may still be an error that listing chose.
  auto listing_job = rt::off_runtime<http::Response>([state, record] { return listing(*state, *record); });
  auto listed = co_await std::move(listing_job);
  if (!listed) co_return routes::api_error(Status::internal_server_error, listed.error(), "internal_error");
  co_return std::move(*listed);
}

// ---- the reply ----------------------------------------------------------------------

http::Response transcription_response(std::string_view format, std::span<const TranscriptSegment> segments,
                                      const std::optional<std::string>& language, double duration) {
  // The text is moved into whichever reply is built, which is sound because each branch returns. A
  // format that isn't text or verbose_json gets the plain JSON object; the route has refused
  // unknown names before this.
  std::string text = korvelith_speech::transcript::joined_text(segments);
  if (format == "text") return http::text(Status::ok, std::move(text));
  if (format != "verbose_json") return http::json(Status::ok, Json{{"text", std::move(text)}});
  Json rows = Json::array();
  Json words = Json::array();
  Json own = Json::array();
  // Times are kept in milliseconds and sent in seconds, so 28490 becomes 28.49. "words" is one
  // flat list over the whole audio and gains nothing from a segment without tokens. The segment's
  // own full form goes under "korvelith", apart from the fields that other clients know.
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& s = segments[i];
    rows.push_back(Json{{"id", i}, {"start", s.start_ms / 1000.0}, {"end", s.end_ms / 1000.0}, {"text", s.text}});
    if (s.tokens)
      for (const auto& t : *s.tokens)
        words.push_back(Json{{"word", t.text}, {"start", t.start_ms / 1000.0}, {"end", t.end_ms / 1000.0}});
    own.push_back(Json(s.to_json()));
  }
  Json body = {{"task", "transcribe"},
               {"language", language ? Json(*language) : Json(nullptr)},
               {"duration", duration},
               {"text", std::move(text)},
               {"segments", std::move(rows)},
               {"words", std::move(words)},
               {"korvelith", Json{{"segments", std::move(own)}}}};
  return http::json(Status::ok, body);
}

// ---- the route ----------------------------------------------------------------------

namespace {

// What a text field may hold: a larger one is taken as unreadable, as a field in a charset
// we do not read is, so that no field of an upload is held whole beside the file.
constexpr std::size_t kMaxField = 1u << 20;
// The text fields the route reads; any other is read and dropped, so that no number of
// them holds memory while the request waits for its permit.
constexpr std::array<std::string_view, 3> kReadFields = {"model", "language", "response_format"};
// File bytes gathered before one write on the blocking pool.
constexpr std::size_t kSpillBatch = 1u << 20;

// The upload's file part, kept in an unnamed file only the process can open, so that a
// request waiting for its permit holds no more than a batch of it in memory.
class Spill {
 public:
  // Blocking. With O_TMPFILE the file never has a name. Otherwise a unique name is made and
  // unlinked straight away, and the data lives on until the last descriptor is closed. In both
  // cases nothing is left on disk if the process dies. Nothing is charged to the budget yet.
  static std::expected<Spill, std::string> create(std::string caller) {
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
      // A file system without unnamed files: a private name, removed at once.
      std::string name = (dir / "korvelithd-upload-XXXXXX").string();
      fd = ::mkostemp(name.data(), O_CLOEXEC);
      if (fd < 0) return std::unexpected("create the upload's file: " + std::string(std::strerror(errno)));
      ::fchmod(fd, 0600);
      ::unlink(name.c_str());
    }
    return Spill(fd, std::move(caller));
  }
  Spill() = default;  // holds no file
  // Descriptor and charge are taken out of the source, not copied, so that the file is closed once
  // and its bytes refunded once. The source's caller name may be gone after the move, which does
  // no harm since its charge is then zero.
  Spill(Spill&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), size_(o.size_), charged_(std::exchange(o.charged_, 0)), caller_(std::move(o.caller_)) {}
  Spill& operator=(Spill&& o) noexcept {
    if (this != &o) {
      // The file held until now is closed and refunded first, while caller_ still names the one it
      // was charged to.
      close();
      fd_ = std::exchange(o.fd_, -1);
      size_ = o.size_;
      charged_ = std::exchange(o.charged_, 0);
      caller_ = std::move(o.caller_);
    }
    return *this;
  }
  ~Spill() { close(); }

  // Room for `bytes` more in the process's budget and its caller's share, held until the
  // file is closed.
  bool charge(std::uint64_t bytes) {
    if (!SPILLS.charge(caller_, bytes)) return false;
    charged_ += bytes;
    return true;
  }

  // Blocking.
  std::expected<void, std::string> write(std::string_view bytes) {
    // pwrite may take fewer bytes than it was given, so the loop goes on from where it stopped,
    // with size_ as the offset for the next byte. An interrupted call is repeated. A return of
    // zero is reported as EIO, since trying again could loop for ever.
    while (!bytes.empty()) {
      const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(size_));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected("write the upload's file: " + std::string(std::strerror(n < 0 ? errno : EIO)));
      size_ += static_cast<std::uint64_t>(n);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  // A descriptor of its own for reading the file in place.
  std::expected<int, std::string> reader() const {
    // A duplicate shares its file offset with the original. Since write() uses pwrite, which
    // leaves that offset alone, it is still at the start of the file. The duplicate also keeps the
    // data reachable if the Spill is closed first.
    const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected("read the upload's file: " + std::string(std::strerror(errno)));
    return fd;
  }

 private:
  Spill(int fd, std::string caller) : fd_(fd), caller_(std::move(caller)) {}
  // May run more than once: both exchanges leave neutral values behind, so a second call closes
  // nothing and refunds nothing.
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    SPILLS.refund(caller_, std::exchange(charged_, 0));
  }
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t charged_ = 0;  // of the process's budget
  std::string caller_;         // whose share it is charged to
};

// The lower-cased extension of the file name's last component, if any.
std::optional<std::string> extension_hint(const std::optional<std::string>& file_name) {
  if (!file_name) return std::nullopt;
  std::string_view name = *file_name;
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  // A dot that begins the name or ends it gives no extension. So "takes/Talk.MP3" gives mp3, while
  // ".wav" and "talk." give none.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  auto ext = name.substr(dot + 1);
  if (!korvelith_core::utf8::valid(ext)) return std::nullopt;
  return korvelith_core::utf8::ascii_lower(ext);
}

// What read_upload leaves for the route: `file` stays null if the form had no file part, and
// `hint` comes from that same part's file name. `fields` holds only names from kReadFields, and
// only those whose text could be read.
struct Upload {
  std::shared_ptr<Spill> file;
  std::optional<std::string> hint;
  std::map<std::string, std::string> fields;
};

http::Response upload_error(Status status, std::string_view description) {
  return routes::api_error(status, "read upload: " + std::string(description), "invalid_body");
}

// A 503 with a Retry-After header, so that a well-behaved client comes back by itself. Used for a
// full budget as well as for a caller's full share.
http::Response uploads_busy() {
  auto response = routes::api_error(Status::service_unavailable,
                                    "the server holds as many uploads as it takes now; try again shortly",
                                    "uploads_busy");
  response.message.set(boost::beast::http::field::retry_after, std::to_string(kSpillRetrySeconds));
  return response;
}

// Reads the form to its end: the last file part into its file, the text fields by name.
rt::Task<std::expected<Upload, http::Response>> read_upload(http::Request& request,
                                                           korvelith_core::http::MultipartReader reader) {
  using Out = std::expected<Upload, http::Response>;
  // The state below lives across body pieces, because a part's head, data and end may arrive in
  // different ones. `into` says where data goes now; `file` becomes `upload.file` only when its
  // part has ended, so a half-read part never counts as the upload.
  Upload upload;
  enum class Into { Nothing, File, Field } into = Into::Nothing;
  std::shared_ptr<Spill> file;  // the part being read
  std::optional<std::string> file_hint;
  std::string pending;          // file bytes not yet written
  korvelith_core::http::PartHead field_head;
  std::string field;
  bool field_too_long = false;

  // Charges the gathered bytes and writes them off the runtime's threads. The charge comes first,
  // so that an upload over its budget is refused before it takes up the disk space. The job shares
  // ownership of the file and the bytes, and `pending` is left empty to gather the next batch.
  auto flush = [&]() -> rt::Task<std::expected<void, http::Response>> {
    if (pending.empty()) co_return std::expected<void, http::Response>{};
    auto target = file;
    if (!target->charge(pending.size())) co_return std::unexpected(uploads_busy());
    auto bytes = std::make_shared<std::string>(std::exchange(pending, {}));
    auto job = rt::off_runtime_expected([target, bytes] { return target->write(*bytes); });
    auto written = co_await std::move(job);
    if (!written) co_return std::unexpected(upload_error(Status::internal_server_error, written.error()));
    co_return std::expected<void, http::Response>{};
  };

  for (;;) {
    if (!request.body) co_return Out(std::unexpect, upload_error(Status::internal_server_error, "no body"));
    auto next = request.body->next();
    auto piece = co_await std::move(next);
    if (!piece) co_return Out(std::unexpect, upload_error(piece.error().status, piece.error().description));
    if (!*piece) {
      // The body's end isn't enough: finish() has the reader confirm that the form was complete,
      // so a cut-off upload gives a 400 instead of a shortened file.
      if (auto done = reader.finish(); !done) co_return Out(std::unexpect, upload_error(Status::bad_request, done.error()));
      break;
    }
    auto events = reader.feed(**piece);
    if (!events) co_return Out(std::unexpect, upload_error(Status::bad_request, events.error()));
    for (auto& event : *events) {
      switch (event.kind) {
        case korvelith_core::http::MultipartEvent::Kind::Head: {
          if (event.head.name && *event.head.name == "file") {
            // The file is charged to the peer's name, the same one the decode gate uses, so both
            // limits count per client.
            auto making = rt::off_runtime_expected([caller = request.peer] { return Spill::create(caller); });
            auto made = co_await std::move(making);
            if (!made) co_return Out(std::unexpect, upload_error(Status::internal_server_error, made.error()));
            file = std::make_shared<Spill>(std::move(*made));
            file_hint = extension_hint(event.head.file_name);
            into = Into::File;
          } else if (event.head.name &&
                     std::find(kReadFields.begin(), kReadFields.end(), *event.head.name) != kReadFields.end()) {
            field_head = std::move(event.head);
            field.clear();
            field_too_long = false;
            into = Into::Field;
          } else {
            into = Into::Nothing;
          }
          break;
        }
        case korvelith_core::http::MultipartEvent::Kind::Data:
          if (into == Into::File) {
            pending += event.data;
            // A batch is written once at least 1 MiB has gathered, so `pending` can exceed that by
            // up to one event's data. The rest is written when the part ends.
            if (pending.size() >= kSpillBatch) {
              auto flushing = flush();
              auto written = co_await std::move(flushing);
              if (!written) co_return Out(std::unexpect, std::move(written.error()));
            }
          } else if (into == Into::Field && !field_too_long) {
            // The size is tested before appending. A field of exactly 1 MiB is kept; one byte more
            // drops it, and the rest of its data is ignored. The swap frees the buffer, which
            // clear() wouldn't have to. The route then sees the field as not sent.
            if (field.size() + event.data.size() > kMaxField) {
              field_too_long = true;
              std::string().swap(field);
            } else {
              field += event.data;
            }
          }
          break;
        case korvelith_core::http::MultipartEvent::Kind::PartEnd:
          if (into == Into::File) {
            auto flushing = flush();
            auto written = co_await std::move(flushing);
            if (!written) co_return Out(std::unexpect, std::move(written.error()));
            // When a form has several file parts, this replaces the earlier one, whose file is
            // closed and refunded here. Until then both count against the budget.
            upload.file = std::exchange(file, nullptr);
            upload.hint = std::exchange(file_hint, std::nullopt);
          } else if (into == Into::Field && !field_too_long) {
            // Text that can't be read is left out without an error. A repeated field overwrites
            // the earlier value, but only if the later one could be read.
            if (auto text = korvelith_core::http::part_text(field_head, std::exchange(field, {})))
              upload.fields[field_head.name.value_or("")] = std::move(*text);
          }
          into = Into::Nothing;
          break;
      }
    }
  }
  co_return Out(std::move(upload));
}

// The view points into the upload's map, so it must not outlive the upload; the route copies what
// it keeps.
std::optional<std::string_view> field(const Upload& upload, const std::string& name) {
  auto it = upload.fields.find(name);
  if (it == upload.fields.end()) return std::nullopt;
  return it->second;
}

// Whisper hears 30 s at a time: long audio goes to the engine in windows of that length,
// each ending at the quietest 20 ms of its last three seconds so that a word is seldom cut
// in two.
constexpr std::size_t kRate = korvelith_speech::audio::kTargetRate;
// In samples at 16 kHz: a window is 480000, the search covers the last 48000 and a frame is 320.
// That makes 150 whole frames to choose from.
constexpr std::size_t kWindow = 30 * kRate;
constexpr std::size_t kCutSearch = 3 * kRate;
constexpr std::size_t kCutFrame = kRate / 50;

// Where in `samples` (at least kWindow long) the window ends.
std::size_t quiet_cut(const std::vector<float>& samples) {
  std::size_t best = kWindow;
  double least = std::numeric_limits<double>::infinity();
  for (std::size_t at = kWindow - kCutSearch; at + kCutFrame <= kWindow; at += kCutFrame) {
    double energy = 0;
    for (std::size_t i = at; i < at + kCutFrame; ++i) energy += static_cast<double>(samples[i]) * samples[i];
    if (energy < least) {
      least = energy;
      best = at + kCutFrame / 2;
    }
  }
  return best;
}

struct Window {
  std::uint64_t start = 0;  // in samples from the audio's start
  std::vector<float> samples;
  bool last = false;  // the audio ends with it
};

// The upload's audio, decoded from its file as the windows are asked for.
class Windows {
 public:
  explicit Windows(korvelith_speech::audio::WindowDecoder decoder) : decoder_(std::move(decoder)) {}

  // The next window; none after the last. Blocking.
  std::expected<std::optional<Window>, std::string> next() {
    if (!ended_) {
      // Only what is missing to a full window is decoded. After a cut at 455840, 24160 samples are
      // carried over and 455840 are asked for.
      const std::size_t want = kWindow - carry_.size();
      auto more = decoder_.next(want);
      if (!more) return std::unexpected(std::move(more.error()));
      // Fewer samples than asked for mean the audio has ended. Audio of exactly 30 s isn't known
      // to end yet: it is cut like any longer one, and the next call, which decodes nothing more,
      // returns the remainder as the last window.
      ended_ = more->size() < want;
      carry_.insert(carry_.end(), more->begin(), more->end());
    }
    if (carry_.empty()) return std::nullopt;
    // Once the audio has ended, everything left goes out uncut. Otherwise carry_ is exactly one
    // window long, which is what quiet_cut needs.
    const std::size_t cut = ended_ ? carry_.size() : quiet_cut(carry_);
    Window out{start_, std::vector<float>(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(cut)), ended_};
    carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(cut));
    start_ += cut;
    return out;
  }
  // Everything decoded so far: what was handed out plus what is carried over. It is the whole
  // audio's length only after the last window.
  std::uint64_t samples() const { return start_ + carry_.size(); }

 private:
  korvelith_speech::audio::WindowDecoder decoder_;
  std::vector<float> carry_;  // decoded past the last window's end
  std::uint64_t start_ = 0;
  bool ended_ = false;
};

// A window as the engine takes it: 16-bit samples for Granite, a 16 kHz WAV for whisper;
// none past the end of the audio.
struct Prepared {
  bool none = false;
  bool last = false;
  std::uint64_t start = 0;
  std::vector<std::int16_t> pcm;
  std::string wav;
};

// The engine times each window from its own start; this moves segments and their tokens together
// on to the whole audio's clock.
void shift(std::vector<TranscriptSegment>& segments, std::int64_t by_ms) {
  for (auto& segment : segments) {
    segment.start_ms += by_ms;
    segment.end_ms += by_ms;
    if (segment.tokens)
      for (auto& token : *segment.tokens) {
        token.start_ms += by_ms;
        token.end_ms += by_ms;
      }
  }
}

http::Response cancelled() {
  return routes::api_error(Status::service_unavailable, "the transcription was cancelled", "cancelled");
}

}  // namespace

rt::Task<http::Response> transcriptions(http::Request& request) {
  auto content_type = request.header("content-type");
  auto reader = content_type ? korvelith_core::http::MultipartReader::for_content_type(*content_type) : std::nullopt;
  // Refused as the form's extractor refuses it, before the route's own checks.
  if (!reader) co_return http::text(Status::bad_request, std::string(korvelith_core::http::kInvalidBoundary));
  if (auto paused = routes::paused_response()) co_return std::move(*paused);
  const auto state = request.state;
  const auto record = state->speech;
  if (!record) co_return routes::api_error(Status::not_found, "speech is off on this server", "speech_disabled");

  // A full budget refuses before any of the body is read.
  if (SPILLS.used() >= SPILLS.limit() || SPILLS.used_by(request.peer) >= SPILLS.share()) co_return uploads_busy();
  // The check above reserves nothing, so several requests may pass it together; the charge for
  // each batch in read_upload is what keeps the budget.
  auto reading = read_upload(request, std::move(*reader));
  auto upload = co_await std::move(reading);
  if (!upload) co_return std::move(upload.error());
  if (!upload->file)
    co_return routes::api_error(Status::bad_request, "no \"file\" part in the upload", "file_required");

  // The fields are checked after the whole body was read, since a form may send them after the
  // file, but before any decoding or engine work.
  const std::string format = std::string(field(*upload, "response_format").value_or("json"));
  if (format != "json" && format != "text" && format != "verbose_json")
    co_return routes::api_error(Status::bad_request,
                                "response_format '" + format + "' is not one of json, text, verbose_json",
                                "unsupported_format");
  // Blank and "auto" leave the language unset, just as a missing field does; verbose_json then
  // reports it as null.
  std::optional<std::string> language;
  if (auto sent = field(*upload, "language")) {
    auto trimmed = korvelith_core::utf8::trim_space(*sent);
    if (!trimmed.empty() && trimmed != "auto") language = std::string(trimmed);
  }
  std::optional<std::string> model;
  if (auto sent = field(*upload, "model")) model = std::string(*sent);

  auto picking = rt::off_runtime<std::expected<SttTarget, http::Response>>(
      [state, record, model] { return pick_stt(*state, *record, model); });
  auto picked = co_await std::move(picking);
  if (!picked) co_return routes::api_error(Status::internal_server_error, picked.error(), "internal_error");
  if (!*picked) co_return std::move(picked->error());
  const SttTarget target = std::move(**picked);

  // Each window waits for a permit of its own. The client may leave, or the daemon stop,
  // while the request waits for its turn or between windows: it then ends at once, and an
  // answer on its way from the engine is no longer waited for.
  const auto cancel = request.cancel;
  // Fixed before the loop, because the preparing job needs to know which form of audio to make.
  const bool whisper_wav = std::holds_alternative<SttTarget::Whisper>(target.engine);
  auto file = std::move(upload->file);
  const auto hint = upload->hint;
  std::shared_ptr<Windows> windows;
  std::vector<TranscriptSegment> segments;
  double duration = 0;
  // One turn for each window: wait for a permit, decode and encode off the runtime, transcribe,
  // then move the times and append. Segments thus stay in the audio's order. An error in a later
  // window answers with that error alone and drops what was already heard.
  for (bool last = false; !last;) {
    auto waiting = korvelith_core::until_cancelled(cancel, DECODES.acquire(request.peer));
    auto turn = co_await std::move(waiting);
    if (!turn) co_return cancelled();
    // Scoped to one turn of the loop, as it has to be: hand_out passes over a caller that still
    // holds a permit, so keeping it while asking for the next would leave the request waiting for
    // itself. Between windows other callers get their turn.
    const auto permit = std::move(*turn);
    if (cancel.is_cancelled()) co_return cancelled();

    using PrepareResult = std::expected<Prepared, http::Response>;
    auto preparing = rt::off_runtime<PrepareResult>([&windows, file, hint, whisper_wav]() -> PrepareResult {
      // The decoder is opened in the first turn only, under a permit and off the runtime's
      // threads. `windows` is captured by reference so that it stays in the coroutine for the
      // later turns, which go on where the last one stopped.
      if (!windows) {
        auto fd = file->reader();
        if (!fd) return std::unexpected(upload_error(Status::internal_server_error, fd.error()));
        auto decoder = korvelith_speech::audio::WindowDecoder::open(*fd, hint, "upload");
        if (!decoder)
          return std::unexpected(
              routes::api_error(Status::bad_request, "could not decode the audio: " + decoder.error(), "invalid_audio"));
        windows = std::make_shared<Windows>(std::move(*decoder));
      }
      auto window = windows->next();
      if (!window)
        return std::unexpected(
            routes::api_error(Status::bad_request, "could not decode the audio: " + window.error(), "invalid_audio"));
      Prepared out;
      if (!*window) {
        // Reached when there is nothing to transcribe, as with audio of no samples. The loop then
        // ends without calling the engine, and the reply has empty text.
        out.none = true;
        return out;
      }
      out.last = (*window)->last;
      out.start = (*window)->start;
      out.pcm.reserve((*window)->samples.size());
      for (float sample : (*window)->samples) out.pcm.push_back(korvelith_speech::audio::f32_to_i16(sample));
      if (whisper_wav) {
        auto wav = korvelith_speech::audio::encode_wav_i16(out.pcm, kRate);
        if (!wav)
          return std::unexpected(routes::api_error(Status::internal_server_error, wav.error(), "transcription_failed"));
        // The samples are now in the WAV too; the swap frees them so that a window isn't held
        // twice while the engine works.
        std::vector<std::int16_t>().swap(out.pcm);
        out.wav = std::move(*wav);
      }
      return out;
    });
    auto prepared = co_await std::move(preparing);
    // The first test is for a job that couldn't run, the second for an answer the job itself
    // chose, such as a 400 for audio that can't be decoded.
    if (!prepared) co_return routes::api_error(Status::internal_server_error, prepared.error(), "invalid_audio");
    if (!*prepared) co_return std::move(prepared->error());
    // Set again in each turn. In the last one nothing is carried over any more, so the value that
    // remains is the length of the whole audio.
    duration = static_cast<double>(windows->samples()) / kRate;
    if ((*prepared)->none) break;
    last = (*prepared)->last;
    // Gone while decoding: the engine is not started (nor restarted after a stop) for nobody.
    if (cancel.is_cancelled()) co_return cancelled();

    std::expected<std::vector<TranscriptSegment>, std::string> heard;
    // The in-flight mark covers the engine's work only, not the upload, the wait for a permit or
    // the decoding.
    auto in_flight = state->begin_request(state::Slot::Speech);
    if (const auto* whisper = std::get_if<SttTarget::Whisper>(&target.engine)) {
      auto transcribing = record->whisper->transcribe_wav_bytes(whisper->path, std::move((*prepared)->wav), "audio.wav",
                                                                language, record->flash_attn, cancel);
      heard = co_await std::move(transcribing);
    } else {
      if (!record->granite)
        co_return routes::api_error(Status::internal_server_error, "Granite (MLX) is not available here",
                                    "transcription_failed");
      auto transcribing = record->granite->transcribe_samples(std::move((*prepared)->pcm), kRate);
      heard = co_await std::move(transcribing);
    }
    // Asked before the engine's result is looked at, so that a transcription stopped by cancelling
    // is answered as cancelled and not as a failure of the engine.
    if (cancel.is_cancelled()) co_return cancelled();
    if (!heard) co_return routes::api_error(Status::internal_server_error, heard.error(), "transcription_failed");
    // Multiplied before dividing to keep the milliseconds: a window starting at sample 455840
    // gives 455840 * 1000 / 16000 = 28490 ms.
    shift(*heard, static_cast<std::int64_t>((*prepared)->start * 1000 / kRate));
    segments.insert(segments.end(), std::make_move_iterator(heard->begin()), std::make_move_iterator(heard->end()));
  }
  co_return transcription_response(format, segments, language, duration);
}

// ---- text to speech -----------------------------------------------------------------

namespace {

using korvelith_speech::engines::TtsEngine;

constexpr std::string_view kPcmRefused = "the engine's audio wasn't 16-bit PCM";

// Model names that clients of OpenAI's API send by default. They name no engine here, so
// pick_tts_engine treats them like a missing name.
bool openai_name(std::string_view model) {
  return model == "tts-1" || model == "tts-1-hd" || model == "gpt-4o-mini-tts";
}

// Engines that deliver audio piece by piece. The "streams" value in the models listing spells out
// the same three, so the two have to be changed together.
bool streams(TtsEngine engine) {
  return engine == TtsEngine::Voxtral || engine == TtsEngine::Fish || engine == TtsEngine::Breeze;
}

// One piece of the engine's audio as an event carries it: the WAV as it is, or its samples.
std::expected<std::string, std::string> encode_piece(std::string_view wav, bool pcm) {
  if (!pcm) return korvelith_core::base64::encode(wav);
  auto samples = korvelith_speech::audio::wav_to_pcm16(wav);
  if (!samples) return std::unexpected(std::string(kPcmRefused));
  return korvelith_core::base64::encode(samples->bytes);
}

// Compact JSON, so an event is always one data line.
std::string event(const Json& data) { return "data: " + korvelith_core::json::dump(data) + "\n\n"; }
std::string delta_event(std::string audio) {
  return event(Json{{"type", "speech.audio.delta"}, {"audio", std::move(audio)}});
}
std::string done_event() { return event(Json{{"type", "speech.audio.done"}}); }
std::string error_event(std::string message) {
  return event(Json{{"type", "error"}, {"error", Json{{"message", std::move(message)}}}});
}

// How often a speech stream waiting for the engine looks whether its client is still there.
constexpr std::chrono::milliseconds kReaderCheck{250};

// Cancels `gone` once the server has closed the event channel (the client went away),
// unless `done` comes first.
rt::Task<void> watch_reader(http::BodyChannel out, korvelith_core::CancelToken gone, korvelith_core::CancelToken done) {
  // `done` is set when the pump ends and also cuts the pause short, so the watch doesn't outlive
  // its stream by a whole interval. A client that leaves while the engine is silent is noticed
  // after about 250 ms at most.
  while (!done.is_cancelled() && !gone.is_cancelled()) {
    if (out.is_closed()) {
      gone.cancel();
      co_return;
    }
    auto pausing = korvelith_core::sleep_for(done, kReaderCheck);
    (void)co_await std::move(pausing);
  }
}

// Passes the engine's pieces on as they come. The stream and the in-flight mark live as
// long as this does: until the engine's stream ends or fails, or the client leaves (seen
// even while the engine is silent), or the daemon stops.
rt::Task<void> pump_speech(korvelith_speech::tts::SpeechStream stream, bool pcm,
                           std::optional<state::InFlight> in_flight, korvelith_core::CancelToken cancel,
                           http::BodyChannel out) {
  // A child of the request's token: it trips when the daemon stops or the request is cancelled,
  // and the watch can trip it for a client that left.
  const korvelith_core::CancelToken gone = cancel.child();
  const korvelith_core::CancelToken done;
  // Its destructor runs on every way out of the pump. It ends the watch and closes the channel,
  // and only that closing ends the client's stream.
  struct Closer {
    http::BodyChannel ch;
    korvelith_core::CancelToken done;
    ~Closer() {
      done.cancel();
      ch.close();
    }
  } closer{out, done};
  (void)in_flight;
  rt::spawn("speech reader watch", watch_reader(out, gone, done));
  for (;;) {
    std::string chunk;
    bool last = false;
    // Whatever fails here (the wait, an allocation) still ends the client's stream with an
    // error event, never with a stream that just stops.
    try {
      // The result has three layers: nothing at the outermost means cancelled, and the pump stops
      // without a further event; an empty item means the engine has finished; otherwise there is a
      // piece or the engine's error.
      auto waiting = korvelith_core::until_cancelled(gone, stream.next());
      auto item = co_await std::move(waiting);
      if (!item) co_return;
      if (!*item) {
        chunk = done_event();
        last = true;
      } else if (!**item) {
        chunk = error_event(std::move((**item).error()));
        last = true;
      } else {
        // A piece may be long audio: encoded off the runtime's threads.
        auto wav = std::make_shared<std::string>(std::move(***item));
        auto encoding = rt::off_runtime_expected([wav, pcm] { return encode_piece(*wav, pcm); });
        auto piece = co_await std::move(encoding);
        if (piece) {
          chunk = delta_event(std::move(*piece));
        } else {
          chunk = error_event(std::move(piece.error()));
          last = true;
        }
      }
    } catch (const std::exception& e) {
      (void)out.try_send(error_event(e.what()));
      co_return;
    } catch (...) {
      (void)out.try_send(error_event("speech failed"));
      co_return;
    }
    // Waits while the channel is full, so a slow client holds back the pump instead of letting
    // audio pile up. The error handlers above use try_send, since a coroutine can't await inside a
    // catch block. A send that fails means the channel is closed.
    auto sending = out.send(std::move(chunk));
    if (!co_await std::move(sending) || last) co_return;
  }
}

http::Response event_stream(http::BodyChannel channel) {
  auto response = http::streamed(Status::ok, "text/event-stream", std::move(channel));
  response.message.set(boost::beast::http::field::cache_control, "no-cache");
  return response;
}

http::Response speech_failed(std::string message) {
  return routes::api_error(Status::internal_server_error, message, "speech_failed");
}

}  // namespace

// With no name, or one of OpenAI's, it picks the first downloaded engine in the order of
// tts_engines(). A named engine must be known (else 404) and able to run here (else 400), but need
// not be downloaded. An engine whose folder can't be read is passed over in the default choice.
std::expected<TtsEngine, http::Response> pick_tts_engine(const Speech& speech, std::optional<std::string_view> model) {
  const auto engines = speech.tts_engines();
  const std::string_view name = model ? korvelith_core::utf8::trim_space(*model) : std::string_view{};
  if (!name.empty() && !openai_name(name)) {
    auto engine = TtsEngine::from_id(name);
    if (!engine)
      return std::unexpected(routes::api_error(
          Status::not_found, "'" + std::string(name) + "' is not a speech engine; GET /v1/audio/models lists them",
          "model_not_found"));
    if (std::find(engines.begin(), engines.end(), *engine) == engines.end())
      return std::unexpected(routes::api_error(
          Status::bad_request, std::string(engine->display_name()) + " can't run on this server", "engine_unavailable"));
    return *engine;
  }
  for (auto engine : engines) {
    auto status = korvelith_speech::paths::tts_status(engine);
    if (status && status->downloaded) return engine;
  }
  return std::unexpected(
      routes::api_error(Status::not_found, "no text-to-speech engine is installed here", "model_not_found"));
}

http::Response audio_response(std::string wav, bool pcm) {
  if (!pcm) return http::text(Status::ok, std::move(wav), "audio/wav");
  auto samples = korvelith_speech::audio::wav_to_pcm16(wav);
  if (!samples) return speech_failed(std::string(kPcmRefused));
  // Bare samples have no header to tell their rate, so it travels in x-sample-rate; the WAV answer
  // needs no such thing.
  auto response = http::text(Status::ok, std::move(samples->bytes), "audio/pcm");
  response.message.set("x-sample-rate", std::to_string(samples->sample_rate));
  return response;
}

// Takes either an open stream, which a spawned pump feeds into the channel after the response has
// been returned, or finished audio, which is queued here as a single delta.
http::Response speech_sse(std::variant<korvelith_speech::tts::SpeechStream, std::string> audio, bool pcm,
                          std::optional<state::InFlight> in_flight, korvelith_core::CancelToken cancel) {
  http::BodyChannel channel(http::kStreamCapacity);
  if (auto* whole = std::get_if<std::string>(&audio)) {
    // The audio is already made, so the in-flight mark is dropped before encoding and not kept
    // until the client has read it.
    in_flight.reset();
    auto piece = encode_piece(*whole, pcm);
    (void)channel.try_send(piece ? delta_event(std::move(*piece)) : error_event(std::move(piece.error())));
    (void)channel.try_send(done_event());
    // No one reads the channel before the response is returned, so the events are queued without
    // waiting and the channel needs room for both. Closing it lets the reader end after what is
    // queued.
    channel.close();
    return event_stream(std::move(channel));
  }
  // The in-flight mark moves into the pump and so lasts as long as the stream, not just as long as
  // the handler. The pump and the response use the same channel, one to write and one to read.
  rt::spawn("speech events", pump_speech(std::move(std::get<korvelith_speech::tts::SpeechStream>(audio)), pcm,
                                         std::move(in_flight), std::move(cancel), channel));
  return event_stream(std::move(channel));
}

rt::Task<http::Response> speech(http::Request& request) {
  auto body = request.json<SpeechBody>();
  if (!body) co_return std::move(body.error());
  if (auto paused = routes::paused_response()) co_return std::move(*paused);
  const auto state = request.state;
  const auto record = state->speech;
  if (!record) co_return routes::api_error(Status::not_found, "speech is off on this server", "speech_disabled");

  const SpeechExtras extras = body->korvelith.value_or(SpeechExtras{});
  std::optional<std::string> model = body->model;
  // The choice reads each engine's folder and looks for its sidecar.
  // (The pool's result must be default-constructible; an engine is not.)
  using Picked = std::expected<std::optional<TtsEngine>, http::Response>;
  auto picking = rt::off_runtime<Picked>([record, model]() -> Picked {
    auto engine = pick_tts_engine(*record, model);
    if (!engine) return std::unexpected(std::move(engine.error()));
    return *engine;
  });
  auto picked = co_await std::move(picking);
  if (!picked) co_return routes::api_error(Status::internal_server_error, picked.error(), "internal_error");
  if (!*picked) co_return std::move(picked->error());
  // Three layers to open: the job's own result, the choice or its error response, and the optional
  // that only makes the type default-constructible.
  const TtsEngine engine = ***picked;
  const auto& catalogue = korvelith_speech::voices::for_engine(engine);

  // A number in the extension fields wins over a name in the standard one and is passed on as it
  // is. With neither, the catalogue's default is used. A name the catalogue can't resolve is
  // refused instead of being replaced by the default.
  std::int32_t voice = 0;
  if (extras.voice) {
    voice = *extras.voice;
  } else if (!body->voice) {
    voice = static_cast<std::int32_t>(catalogue.default_id);
  } else if (auto found = korvelith_speech::voices::resolve(engine, *body->voice)) {
    voice = static_cast<std::int32_t>(*found);
  } else {
    co_return routes::api_error(Status::bad_request,
                                "'" + *body->voice + "' is not a " + std::string(engine.display_name()) +
                                    " voice; GET /v1/audio/models lists them",
                                "unknown_voice");
  }
  // An empty edit counts as none and isn't looked up.
  if (extras.edit && !extras.edit->empty() &&
      std::none_of(catalogue.edits.begin(), catalogue.edits.end(),
                   [&](const korvelith_speech::voices::Edit& e) { return e.id == *extras.edit; }))
    co_return routes::api_error(Status::bad_request,
                                "'" + *extras.edit + "' is not a delivery " + std::string(engine.display_name()) + " offers",
                                "unknown_edit");
  const std::string format = body->response_format.value_or("wav");
  if (format != "wav" && format != "pcm")
    co_return routes::api_error(Status::bad_request,
                                "response_format '" + format + "' is not supported here; use wav or pcm",
                                "unsupported_format");
  const std::string stream_format = body->stream_format.value_or("audio");
  if (stream_format != "audio" && stream_format != "sse")
    co_return routes::api_error(Status::bad_request, "stream_format '" + stream_format + "' is not one of audio, sse",
                                "unsupported_format");
  const bool pcm = format == "pcm";

  korvelith_speech::tts::SpeakRequest speak;
  speak.text = body->input;
  speak.voice = voice;
  speak.speed = body->speed.value_or(1.0f);
  speak.exaggeration = extras.exaggeration;
  speak.edit = extras.edit;
  speak.engine = engine;
  // The trimmed text serves only for this test; the engine gets the input with its spaces as sent.
  if (korvelith_core::utf8::trim_space(body->input).empty())
    co_return routes::api_error(Status::bad_request, "input is empty", "empty_input");

  // Held in an optional so that it can either move into the stream's pump or be dropped early by
  // reset(). Every check comes before it, so refused requests are never counted.
  std::optional<state::InFlight> in_flight(state->begin_request(state::Slot::Speech));
  // An engine that can't stream still answers an sse request: it falls through to speak(), and the
  // whole audio is sent as one delta event. `record->tts` is set here, since the engine came from
  // tts_engines().
  if (stream_format == "sse" && streams(engine)) {
    auto opening = record->tts->speak_stream(std::move(speak));
    auto opened = co_await std::move(opening);
    if (!opened) co_return speech_failed(std::move(opened.error()));
    co_return speech_sse(std::move(*opened), pcm, std::move(in_flight), request.cancel);
  }
  auto speaking = record->tts->speak(std::move(speak));
  auto spoken = co_await std::move(speaking);
  if (!spoken) co_return speech_failed(std::move(spoken.error()));
  // Audio of minutes is copied and encoded off the runtime's threads.
  auto wav = std::make_shared<std::string>(std::move(*spoken));
  const bool sse = stream_format == "sse";
  auto answering = rt::off_runtime<http::Response>([wav, pcm, sse] {
    // The mark stays with this coroutine, which drops it after the job, and no pump runs that
    // would need a cancel token; hence the two empty arguments.
    if (sse) return speech_sse(std::move(*wav), pcm, std::nullopt, {});
    return audio_response(std::move(*wav), pcm);
  });
  auto answered = co_await std::move(answering);
  in_flight.reset();
  if (!answered) co_return routes::api_error(Status::internal_server_error, answered.error(), "internal_error");
  co_return std::move(*answered);
}

}  // namespace korvelithd::speech
