// The text-to-speech sidecars: cold starts under one gate, publication, reaping, the exit
// hook, halts, and the three requests to a running sidecar.

#include "korvelith_speech/tts.hpp"

#include <cmath>

#include <fmt/format.h>

#include "korvelith_core/llama.hpp"
#include "korvelith_core/log.hpp"
#include "korvelith_core/utf8.hpp"
#include "korvelith_speech/audio.hpp"
#include "korvelith_speech/paths.hpp"
#include "text.hpp"

namespace korvelith_speech::tts {

namespace fs = std::filesystem;
namespace rt = korvelith_core::rt;
namespace sidecar = korvelith_core::sidecar;
namespace http = korvelith_core::http;
using korvelith_core::log::info;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTtsServer = "tts-server";
constexpr std::string_view kMlxAudio = "mlx-audio-server";

// sidecar_of picks a row by engine.index(), so the order of the rows must follow the engines'
// indexes. A row without a model id starts its server without --model-id, the duration limits the
// wait for readiness in cold_start, and the flag decides whether speak_stream accepts the engine.
constexpr EngineSidecar kSidecars[] = {
    {kTtsServer, std::nullopt, 60s, false, "Text to speech (kokoro)"},
    {kMlxAudio, "mlx-community/chatterbox-fp16", 180s, false, "Text to speech (chatterbox)"},
    {kMlxAudio, "mlx-community/Voxtral-4B-TTS-2603-mlx-bf16", 180s, true, "Text to speech (voxtral)"},
    {kMlxAudio, "mlx-community/fish-audio-s2-pro-8bit", 240s, true, "Text to speech (fish)"},
    {kMlxAudio, "mlx-community/Breeze-TTS-2-mlx-8bit", 240s, true, "Text to speech (breeze)"},
    {kMlxAudio, "appautomaton/step-audio-editx-8bit-mlx", 240s, false, "Text to speech (step-audio)"},
};

using detail::elapsed_ms;
using detail::path_text;

// The first `limit` characters of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t limit) {
  // Counts code points and not bytes, so the cut never splits a character: a limit of 1 on "éa"
  // keeps both bytes of "é".
  std::size_t i = 0;
  for (std::size_t n = 0; n < limit && i < text.size(); ++n) i += korvelith_core::utf8::decode_at(text, i).second;
  return text.substr(0, i);
}

http::Options request_options(std::optional<std::chrono::milliseconds> timeout) {
  http::Options options;
  options.timeout = timeout;
  // A sidecar says nothing while it synthesises: only the whole-request limit applies.
  options.low_speed_time = 0s;
  options.use_proxy = false;
  return options;
}

// "{executable} {status}: {trimmed body}".
std::string refusal(std::string_view executable, long status, std::string_view body) {
  return fmt::format("{} {}: {}", executable, korvelith_core::llama::status_text(status),
                     detail::trim_white(korvelith_core::utf8::lossy(body)));
}

}  // namespace

const EngineSidecar& sidecar_of(TtsEngine engine) { return kSidecars[engine.index()]; }

std::string unsupported(TtsEngine engine) {
  if (engine == TtsEngine::Kokoro) return fmt::format("{} isn't supported on this platform", engine.display_name());
  return fmt::format("{} needs Apple Silicon", engine.display_name());
}

// ---- request bodies -----------------------------------------------------------------

std::expected<Json, std::string> SpeakRequest::body() const {
  // Trimmed before the cut, so white space at the front does not use up part of kMaxSpokenChars.
  const std::string_view trimmed = detail::trim_white(text);
  if (trimmed.empty()) return std::unexpected("nothing to speak");
  Json out = Json::object();
  out["text"] = std::string(first_chars(trimmed, kMaxSpokenChars));
  out["voice"] = voice;
  // JSON has no NaN or infinity, so a speed that is not finite is sent as null.
  out["speed"] = std::isfinite(speed) ? Json(korvelith_core::json::f32_number(speed)) : Json();
  // Exaggeration and reference audio go to Chatterbox alone, and edit to StepAudio alone. An empty
  // string counts as not given, and exaggeration falls back to 0.5.
  if (engine == TtsEngine::Chatterbox) {
    const float e = exaggeration.value_or(0.5f);
    out["exaggeration"] = std::isfinite(e) ? Json(korvelith_core::json::f32_number(e)) : Json();
    if (ref_audio && !ref_audio->empty()) out["ref_audio"] = *ref_audio;
  }
  if (engine == TtsEngine::StepAudio && edit && !edit->empty()) out["edit"] = *edit;
  return out;
}

// ---- slots --------------------------------------------------------------------------

bool SidecarSlot::halt(bool as_stop) {
  // The caller holds the manager's lock. Each halt moves generation on, which tells the guard, the
  // exit hook and the publication step of an earlier start that the slot is no longer theirs.
  // stop_epoch moves only for a real stop, so a restart or a reap does not cancel loads that still
  // wait at the gate.
  ++generation;
  if (as_stop) ++stop_epoch;
  const bool had = running || starting;
  if (running) running->kill();
  if (starting) starting->kill();
  running.reset();
  starting.reset();
  port.reset();
  model_dir.reset();
  return had;
}

// Clears up after a cold start that is left early or whose coroutine is destroyed. After
// publication starting is empty and there is nothing to take. Another generation means that a halt
// has already dealt with this child, and whatever is in the slot now belongs to a later start.
StartupGuard::~StartupGuard() {
  if (!manager_) return;
  std::optional<sidecar::ChildHandle> doomed;
  {
    std::lock_guard lock(manager_->mutex_);
    auto& slot = manager_->slot_locked(engine_);
    if (slot.generation != generation_) return;
    doomed = std::move(slot.starting);
    // A moved-from optional still counts as holding a value, hence the explicit reset.
    slot.starting.reset();
  }
  doomed.reset();  // killed outside the lock: the exit hook takes it too
}

// The coroutines call shared_from_this to keep the manager alive while they are suspended, so it
// must be owned by a shared_ptr from the start.
std::shared_ptr<TtsServers> TtsServers::create(SidecarResolver resolver) {
  return std::make_shared<TtsServers>(Private{}, std::move(resolver));
}

TtsServers::TtsServers(Private, SidecarResolver resolver) : resolver_(std::move(resolver)) {}

// The caller must hold mutex_. The slot is made at first use; the const readers look into slots_
// directly and take an empty entry as an engine with no process.
SidecarSlot& TtsServers::slot_locked(TtsEngine engine) {
  auto& slot = slots_[engine.index()];
  if (!slot) slot.emplace();
  return *slot;
}

// Warm means published and serving the same model folder. A sidecar that is still starting does
// not count, and one with another folder gives nothing, which sends ensure_running to a cold start
// that replaces it.
std::optional<std::uint16_t> TtsServers::warm_port(TtsEngine engine, std::string_view model_dir) const {
  std::lock_guard lock(mutex_);
  const auto& slot = slots_[engine.index()];
  if (!slot || !slot->running || slot->model_dir != model_dir) return std::nullopt;
  return slot->port;
}

void TtsServers::stop(TtsEngine engine) {
  std::lock_guard lock(mutex_);
  slot_locked(engine).halt(true);
}

void TtsServers::stop_all() {
  std::lock_guard lock(mutex_);
  // An empty entry has no load to cancel, since ensure_running creates the slot before it notes
  // the epoch.
  for (auto& slot : slots_)
    if (slot) slot->halt(true);
}

void TtsServers::shutdown() {
  std::lock_guard lock(mutex_);
  // Prefetch processes are kept apart from the slots, so halting the slots would leave them
  // running; stop and stop_all do not touch them.
  for (auto& child : prefetch_) {
    if (child) child->kill();
    child.reset();
  }
  for (auto engine : engines::kTtsEngines) slot_locked(engine).halt(true);
}

void TtsServers::reap_except(std::optional<TtsEngine> keep) {
  const std::string kept = keep ? fmt::format("Some({})", keep->debug_name()) : std::string("None");
  std::lock_guard lock(mutex_);
  for (auto engine : engines::kTtsEngines) {
    auto& slot = slots_[engine.index()];
    if (!slot || (keep && *keep == engine)) continue;
    // A reap leaves stop_epoch alone, so a load of that engine still waiting at the gate goes on
    // when its turn comes. A slot that held no process is not logged.
    if (slot->halt(false)) info("tts", "reaping {} sidecar (active engine is {})", engine.debug_name(), kept);
  }
}

// Lists published sidecars only; sidecar_rows also shows those still starting.
std::vector<TtsEngine> TtsServers::loaded() const {
  std::lock_guard lock(mutex_);
  std::vector<TtsEngine> out;
  for (auto engine : engines::kTtsEngines)
    if (const auto& slot = slots_[engine.index()]; slot && slot->running) out.push_back(engine);
  return out;
}

bool TtsServers::available(TtsEngine engine) const {
  return resolver_ && resolver_(sidecar_of(engine).executable).has_value();
}

std::vector<SidecarRow> TtsServers::sidecar_rows() const {
  std::lock_guard lock(mutex_);
  std::vector<SidecarRow> out;
  for (auto engine : engines::kTtsEngines) {
    const auto& slot = slots_[engine.index()];
    if (!slot) continue;
    const auto& child = slot->running ? slot->running : slot->starting;
    if (child) out.emplace_back(child->pid(), std::string(sidecar_of(engine).label));
  }
  return out;
}

// The visitor runs with mutex_ held, so no halt can remove a child during the visit. A reference
// kept after the call may dangle.
void TtsServers::for_each_server_process(
    const std::function<void(const sidecar::ChildHandle&, std::string_view)>& visit) const {
  std::lock_guard lock(mutex_);
  for (auto engine : engines::kTtsEngines) {
    const auto& slot = slots_[engine.index()];
    if (!slot) continue;
    if (slot->running) visit(*slot->running, sidecar_of(engine).label);
    if (slot->starting) visit(*slot->starting, sidecar_of(engine).label);
  }
}

void TtsServers::track_prefetch(TtsEngine engine, sidecar::ChildHandle child) {
  // Declared before the lock and so destroyed after it: the child that is replaced gets killed
  // outside the lock.
  std::optional<sidecar::ChildHandle> replaced;
  std::lock_guard lock(mutex_);
  replaced = std::move(prefetch_[engine.index()]);
  prefetch_[engine.index()].emplace(std::move(child));
}

void TtsServers::on_exit(TtsEngine engine, std::uint64_t generation) {
  std::optional<sidecar::ChildHandle> gone;
  std::lock_guard lock(mutex_);
  auto& slot = slot_locked(engine);
  // The exit of an old process can be reported after its successor has taken the slot; the
  // generation keeps it from clearing the new one.
  if (slot.generation != generation) return;
  // starting is left alone: before publication the cold start finds out about the exit through
  // life, and its guard removes the child.
  gone = std::move(slot.running);
  slot.running.reset();
  slot.port.reset();
  slot.model_dir.reset();
}

// ---- starting -----------------------------------------------------------------------

rt::Task<std::expected<std::uint16_t, std::string>> TtsServers::ensure_running(TtsEngine engine) {
  auto self = shared_from_this();
  if (!engine.platform_ok()) co_return std::unexpected(unsupported(engine));
  auto dir = paths::model_dir(engine);
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  // Engines that can speak without a downloaded model pass; the others fail here, before a process
  // is started in vain.
  if (!paths::speaks_without_model(engine) && !paths::status_for(*dir, engine).downloaded)
    co_return std::unexpected(fmt::format("{} TTS model not downloaded", paths::engine_files(engine).folder));
  std::string folder = path_text(*dir);
  if (auto port = warm_port(engine, folder)) co_return *port;

  // Noted before the wait at the gate, so that a stop during the wait can be seen. If the epoch
  // was 3 and one stop comes in, the slot holds 4 afterwards and this load gives up, where it
  // would otherwise bring back a sidecar that was just stopped.
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(mutex_);
    epoch = slot_locked(engine).stop_epoch;
  }
  // The engines share this gate, so a load may wait for the start of another engine. mutex_ is not
  // held meanwhile, and stops and status calls still get through.
  auto acquire = gate_.acquire();
  auto permit = co_await std::move(acquire);
  {
    std::lock_guard lock(mutex_);
    if (slot_locked(engine).stop_epoch != epoch)
      co_return std::unexpected(fmt::format("{} load cancelled by a stop", engine.display_name()));
  }
  // Another caller may have started it while this one waited.
  if (auto port = warm_port(engine, folder)) co_return *port;
  auto start = cold_start(engine, std::move(folder), epoch);
  auto port = co_await std::move(start);
  permit.release();
  co_return port;
}

rt::Task<std::expected<std::uint16_t, std::string>> TtsServers::cold_start(TtsEngine engine, std::string folder,
                                                                          std::uint64_t epoch) {
  auto self = shared_from_this();
  const EngineSidecar& car = sidecar_of(engine);
  const std::string name(car.executable);
  info(name, "cold start (no warm sidecar)");
  auto port = sidecar::bind_ephemeral_port();
  if (!port) co_return std::unexpected(std::move(port.error()));
  std::vector<std::string> args = {"--model-dir", folder, "--host", "127.0.0.1", "--port", std::to_string(*port)};
  if (car.model_id) {
    args.emplace_back("--model-id");
    args.emplace_back(*car.model_id);
  }
  info(name, "starting on 127.0.0.1:{} model_dir={}", *port, folder);
  const auto started_at = Clock::now();
  auto command = korvelith_speech::command(resolver_, name);
  if (!command) co_return std::unexpected(std::move(command.error()));
  command->args(args);
  // Shared with the supervisor, the readiness wait and the publication check, so that they agree
  // on whether the process still lives.
  auto life = sidecar::SidecarLife::create();

  std::uint64_t generation = 0;
  std::uint32_t pid = 0;
  {
    std::lock_guard lock(mutex_);
    auto& slot = slot_locked(engine);
    // Checked again under the same lock that covers the spawn: a stop that came after the gate
    // must not be followed by a new process. Holding the lock until the child is stored leaves no
    // moment in which a stop would miss it.
    if (slot.stop_epoch != epoch)
      co_return std::unexpected(fmt::format("{} load cancelled by a stop", engine.display_name()));
    if (slot.running) info(name, "stopping previous instance (model change)");
    // Ends the previous instance and moves the generation on. The new number marks this start, and
    // the exit hook, the guard and the publication step compare against it.
    slot.halt(false);
    generation = slot.generation;
    // Held weakly, so the hook does not prolong the manager's life and does nothing once it is
    // gone.
    std::weak_ptr<TtsServers> weak = self;
    auto child = sidecar::spawn_supervised(name, std::move(*command), life, nullptr, [weak, engine, generation] {
      if (auto manager = weak.lock()) manager->on_exit(engine, generation);
    });
    if (!child) co_return std::unexpected(std::move(child.error()));
    pid = child->pid();
    slot.starting.emplace(std::move(*child));
  }
  // The child now sits in starting, and from here on each early return has to take it out again;
  // the guard does so.
  StartupGuard guard(self, engine, generation);
  sidecar::apply_yield_policy(car.label, pid);

  auto ready = sidecar::wait_for_ready(name, *port, life, car.ready_within);
  auto listening = co_await std::move(ready);
  if (!listening) co_return std::unexpected(std::move(listening.error()));

  bool published = false;
  {
    std::lock_guard lock(mutex_);
    auto& slot = slot_locked(engine);
    // The wait ran without the lock, so everything is checked afresh: a halt in the meantime has
    // changed the generation and emptied starting, and the process may have died just after it
    // became ready.
    if (slot.generation == generation && slot.starting && life->is_alive()) {
      std::optional<sidecar::ChildHandle> former = std::move(slot.running);
      slot.running = std::move(slot.starting);
      slot.starting.reset();
      slot.port = *port;
      slot.model_dir = folder;
      published = true;
    }
  }
  if (!published) co_return std::unexpected(fmt::format("[{}] load cancelled or process exited before publication", name));
  info(name, "ready after {}ms", elapsed_ms(started_at));
  // The other engines are ended only once this one serves, so a failed start leaves them running.
  reap_except(engine);
  co_return *port;
}

// ---- requests -----------------------------------------------------------------------

rt::Task<std::expected<std::string, std::string>> TtsServers::speak(SpeakRequest request) {
  auto self = shared_from_this();
  const auto serving = serving_.mark();
  // Built before the sidecar is started, so a request with nothing to speak costs no cold start.
  auto body = request.body();
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto ensure = ensure_running(request.engine);
  auto port = co_await std::move(ensure);
  if (!port) co_return std::unexpected(std::move(port.error()));
  http::Request post("POST", fmt::format("http://127.0.0.1:{}/speak", *port), {{"Content-Type", "application/json"}},
                     korvelith_core::json::dump(*body));
  auto options = request_options(kRequestLimit);
  options.max_body_bytes = kMaxSpeechBytes;  // far above the client's default: minutes of audio
  auto fetch = http::fetch(std::move(post), options);
  auto response = co_await std::move(fetch);
  if (!response) {
    // The limit was passed while the reply was being read, so the message names the body and not
    // the post.
    if (response.error().kind == http::Error::Kind::TooLarge)
      co_return std::unexpected("read /speak body: " + response.error().message);
    co_return std::unexpected("post /speak: " + response.error().message);
  }
  if (response->status < 200 || response->status > 299)
    co_return std::unexpected(refusal(sidecar_of(request.engine).executable, response->status, response->body));
  co_return std::move(response->body);
}

rt::Task<std::expected<SpeechStream, std::string>> TtsServers::speak_stream(SpeakRequest request) {
  auto self = shared_from_this();
  auto serving = serving_.mark();
  // Refused before ensure_running, which could otherwise load a model for a request that cannot be
  // served.
  if (!sidecar_of(request.engine).streams)
    co_return std::unexpected(fmt::format("{} does not stream", request.engine.display_name()));
  auto body = request.body();
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto ensure = ensure_running(request.engine);
  auto port = co_await std::move(ensure);
  if (!port) co_return std::unexpected(std::move(port.error()));
  http::Request post("POST", fmt::format("http://127.0.0.1:{}/speak_stream", *port),
                     {{"Content-Type", "application/json"}}, korvelith_core::json::dump(*body));
  // No limit on the whole request: it would cut off a long answer that is still arriving.
  auto options = request_options(std::nullopt);
  // The reader bounds each frame itself; a long answer may stream for minutes.
  options.max_body_bytes.reset();
  auto open = http::open_stream(std::move(post), options);
  auto stream = co_await std::move(open);
  if (!stream) co_return std::unexpected("post /speak_stream: " + stream.error().message);
  if (stream->status() < 200 || stream->status() > 299) {
    auto rest = stream->read_rest();
    auto text = co_await std::move(rest);
    // If the error body cannot be read either, the status is still reported, with empty text after
    // it.
    co_return std::unexpected(fmt::format("speak_stream {}: {}", korvelith_core::llama::status_text(stream->status()),
                                          detail::trim_white(korvelith_core::utf8::lossy(text.value_or("")))));
  }
  // The mark moves into the stream, so serving lasts as long as the stream object and not only
  // until this call returns.
  co_return SpeechStream(std::move(*stream), std::move(serving));
}

// Gives one frame a call. A piece of the body may hold part of a frame or several, so reading goes
// on until at least one is whole; further whole frames queue in ready_ for later calls and the
// remainder waits in buffer_. Once the stream has ended and the queue is empty, each call gives
// nullopt.
rt::Task<std::optional<StreamItem>> SpeechStream::next() {
  while (ready_.empty()) {
    if (ended_) co_return std::nullopt;
    auto read = body_.next();
    auto piece = co_await std::move(read);
    if (!piece) {
      ended_ = true;
      co_return StreamItem(std::unexpect, "stream read: " + piece.error().message);
    }
    // An empty optional is the regular end of the body; the loop comes round to the ended_ check.
    if (!*piece) {
      ended_ = true;
      continue;
    }
    buffer_ += **piece;
    for (auto& frame : audio::drain_frames(buffer_)) ready_.push_back(std::move(frame));
    // Measured after draining, so several whole frames in one piece do not count, only the
    // unfinished remainder. Without this a frame that never completes would grow buffer_ without
    // bound, as the request has no body limit.
    if (buffer_.size() > kMaxStreamFrame + 4) {
      ended_ = true;
      body_.cancel();
      co_return StreamItem(std::unexpect, fmt::format("stream read: a frame longer than {} bytes", kMaxStreamFrame));
    }
  }
  auto frame = std::move(ready_.front());
  ready_.pop_front();
  co_return StreamItem(std::move(frame));
}

rt::Task<std::expected<void, std::string>> TtsServers::prepare_voice(TtsEngine engine, std::int32_t voice,
                                                                     std::optional<std::string> ref_audio) {
  auto self = shared_from_this();
  if (engine == TtsEngine::Kokoro) co_return std::expected<void, std::string>{};
  auto dir = paths::model_dir(engine);
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  // Missing model files are no error here: there is nothing to prepare yet, and an engine that
  // could speak without them is not started just for this.
  if (!paths::status_for(*dir, engine).downloaded) co_return std::expected<void, std::string>{};
  auto ensure = ensure_running(engine);
  auto port = co_await std::move(ensure);
  if (!port) co_return std::unexpected(std::move(port.error()));
  Json body = {{"voice", voice}};
  if (ref_audio && !ref_audio->empty()) body["ref_audio"] = *ref_audio;
  http::Request post("POST", fmt::format("http://127.0.0.1:{}/prepare", *port), {{"Content-Type", "application/json"}},
                     korvelith_core::json::dump(body));
  auto fetch = http::fetch(std::move(post), request_options(kRequestLimit));
  auto response = co_await std::move(fetch);
  if (!response) co_return std::unexpected("post /prepare: " + response.error().message);
  if (response->status < 200 || response->status > 299)
    co_return std::unexpected(refusal(sidecar_of(engine).executable, response->status, response->body));
  co_return std::expected<void, std::string>{};
}

}  // namespace korvelith_speech::tts
