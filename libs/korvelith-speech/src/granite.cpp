// The Granite speech sidecar: start gate, supervised start with readiness and publication,
// the exit hook, halts, chunked transcription and the model download.

#include "korvelith_speech/granite.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "korvelith_core/json.hpp"
#include "korvelith_core/llama.hpp"
#include "korvelith_core/log.hpp"
#include "korvelith_core/url.hpp"
#include "korvelith_speech/audio.hpp"
#include "korvelith_speech/progress.hpp"
#include "korvelith_speech/tts_prefetch.hpp"
#include "text.hpp"

namespace korvelith_speech::granite {

namespace fs = std::filesystem;
namespace rt = korvelith_core::rt;
namespace sidecar = korvelith_core::sidecar;
namespace http = korvelith_core::http;
using korvelith_core::json::Json;
using korvelith_core::log::info;
using Clock = std::chrono::steady_clock;
using namespace std::string_view_literals;

namespace {

// `granite_status` tests these for existence only; an empty or truncated file still counts as
// present.
constexpr std::string_view kRequired[] = {"config.json"sv, "model.safetensors"sv, "out_llm.safetensors"sv,
                                          "tokenizer.json"sv, "preprocessor_config.json"sv};
// The entries whose bytes are added up for the reported size; the small JSON files are left out.
constexpr std::string_view kSized[] = {"model.safetensors"sv, "out_llm.safetensors"sv};

using detail::elapsed_ms;
using detail::path_text;

// Seconds as whole milliseconds, halves away from zero.
std::int64_t round_ms(double seconds) {
  // 0.0625 s is 62.5 ms and becomes 63; -0.0625 s becomes -63.
  const double ms = std::round(seconds * 1000.0);
  if (std::isnan(ms)) return 0;
  // Converting a double outside the integer's range is undefined behaviour, so NaN becomes 0 and
  // large values are clamped first. This literal is rounded to 2^63 as a double, the first value
  // that no longer fits, hence `>=`.
  if (ms >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

std::expected<GraniteSegment, std::string> segment_from(const Json& value) {
  if (!value.is_object()) return std::unexpected("invalid type: expected struct GraniteSegment");
  GraniteSegment s;
  // Both times are mandatory, while `text` below may be absent and then stays empty.
  for (auto [key, field] : {std::pair{"start"sv, &s.start}, std::pair{"end"sv, &s.end}}) {
    auto it = value.find(key);
    if (it == value.end()) return std::unexpected(detail::missing_field(key));
    // Integers pass as well: a start of 3 is read as 3.0.
    if (!it->is_number()) return std::unexpected(detail::bad_type(key, "a number"));
    *field = it->get<double>();
  }
  if (auto it = value.find("text"); it != value.end()) {
    if (!it->is_string()) return std::unexpected(detail::bad_type("text", "a string"));
    s.text = it->get<std::string>();
  }
  return s;
}

}  // namespace

// ---- reply and helpers --------------------------------------------------------------

std::expected<GraniteJson, std::string> GraniteJson::parse(std::string_view body) {
  // The `false` turns off exceptions, so malformed input comes back as a discarded value and is
  // reported through the return value like the other errors.
  const Json value = Json::parse(body, nullptr, false);
  if (value.is_discarded()) return std::unexpected("the body is not JSON");
  if (!value.is_object()) return std::unexpected("invalid type: expected struct GraniteJson");
  GraniteJson reply;
  // Both fields are optional, so `{}` is a valid reply that leads to no segments. A field that is
  // present must have the right type: a null `text` is an error.
  if (auto it = value.find("text"); it != value.end()) {
    if (!it->is_string()) return std::unexpected(detail::bad_type("text", "a string"));
    reply.text = it->get<std::string>();
  }
  if (auto it = value.find("segments"); it != value.end()) {
    if (!it->is_array()) return std::unexpected(detail::bad_type("segments", "a sequence"));
    for (std::size_t i = 0; i < it->size(); ++i) {
      auto segment = segment_from((*it)[i]);
      // The index tells which entry was bad, as in "segments[2]: ...". One bad segment rejects the
      // whole reply.
      if (!segment) return std::unexpected(fmt::format("segments[{}]: {}", i, segment.error()));
      reply.segments.push_back(std::move(*segment));
    }
  }
  return reply;
}

std::expected<fs::path, std::string> granite_dir() {
  auto root = paths::models_root();
  if (!root) return root;
  return *root / "stt" / kModelFolder;
}

paths::SttModelStatus granite_status(const fs::path& dir) {
  bool downloaded = true;
  for (auto entry : kRequired) {
    std::error_code ec;
    if (!fs::exists(dir / entry, ec)) {
      downloaded = false;
      break;
    }
  }
  // Counted apart from the check above, so a partial download reports the bytes it already has
  // while `downloaded` is false.
  std::uint64_t size = 0;
  for (auto entry : kSized) {
    std::error_code ec;
    const auto n = fs::file_size(dir / entry, ec);
    // On failure `file_size` returns the largest unsigned value, and adding that would wrap the
    // total.
    if (!ec) size += n;
  }
  return paths::SttModelStatus{engines::SttEngine::Granite, downloaded, path_text(dir), size};
}

http::Options http_client() {
  http::Options options;
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestLimit);
  // The sidecar says nothing while it listens: only the whole-request limit applies.
  options.low_speed_time = std::chrono::seconds(0);
  options.use_proxy = false;
  return options;
}

std::expected<GraniteJson, std::string> read_json(const http::Response& response, std::string_view name) {
  // The status is tested before parsing, because an error body need not be JSON; its trimmed text
  // goes into the message as it is.
  if (response.status < 200 || response.status > 299)
    return std::unexpected(fmt::format("{} {}: {}", name, korvelith_core::llama::status_text(response.status),
                                       detail::trim_white(response.body)));
  auto reply = GraniteJson::parse(response.body);
  if (!reply) return std::unexpected(fmt::format("parse {} json: {}", name, reply.error()));
  return reply;
}

// The sidecar's times count from the start of the chunk it was sent, so the chunk's own start is
// added. For a chunk starting at 30000 ms, a segment from 1.5 s to 2.25 s becomes 31500 to 32250
// ms.
std::vector<TranscriptSegment> into_segments(GraniteJson reply, std::int64_t chunk_start_ms,
                                             std::int64_t chunk_end_ms) {
  std::vector<TranscriptSegment> out;
  if (!reply.segments.empty()) {
    for (auto& s : reply.segments) {
      // Blank segments are dropped. If all of them are blank the result is empty, and `reply.text`
      // is not consulted.
      if (detail::trim_white(s.text).empty()) continue;
      out.push_back(TranscriptSegment{round_ms(s.start) + chunk_start_ms, round_ms(s.end) + chunk_start_ms,
                                      std::move(s.text), std::nullopt});
    }
    return out;
  }
  // Without segments there are no finer times, so the whole text becomes one segment that spans
  // the chunk.
  const std::string_view text = detail::trim_white(reply.text);
  if (!text.empty())
    out.push_back(TranscriptSegment{chunk_start_ms, chunk_end_ms, " " + std::string(text), std::nullopt});
  return out;
}

void log_done(const std::vector<TranscriptSegment>& segments, Clock::time_point started) {
  std::size_t chars = 0;
  for (const auto& s : segments) chars += s.text.size();
  info("stt", "granite transcribe done: {} segments, {} chars, {}ms", segments.size(), chars, elapsed_ms(started));
}

// ---- the manager --------------------------------------------------------------------

StartupGuard::~StartupGuard() {
  if (!manager_) return;
  std::optional<sidecar::ChildHandle> doomed;
  {
    // The guard acts only while its own start is the current one. A halt or a newer start raises
    // `spawn_generation`, and then whatever is in `starting` is not this guard's to drop.
    std::lock_guard lock(manager_->mutex_);
    if (manager_->state_.spawn_generation != generation_) return;
    doomed = std::move(manager_->state_.starting);
    // Moving from an optional leaves it engaged with a moved-from handle, so it must be reset for
    // the slot to read as empty.
    manager_->state_.starting.reset();
  }
  doomed.reset();  // killed outside the lock: the exit hook takes it too
}

// The manager has to be owned by a `shared_ptr`, because its coroutines call `shared_from_this()`.
// The `Private` argument steers construction through here while still letting `make_shared` reach
// the constructor.
std::shared_ptr<GraniteMlx> GraniteMlx::create(SidecarResolver resolver) {
  return std::make_shared<GraniteMlx>(Private{}, std::move(resolver));
}

GraniteMlx::GraniteMlx(Private, SidecarResolver resolver) : resolver_(std::move(resolver)) {}

// Tells only whether the sidecar program can be resolved; whether the model is downloaded is a
// separate question that `ensure_running` asks.
bool GraniteMlx::available() const { return resolver_ && resolver_(kSidecarName).has_value(); }

bool GraniteMlx::is_loaded() const {
  std::lock_guard lock(mutex_);
  return state_.ready.has_value();
}

std::optional<std::uint16_t> GraniteMlx::warm_port() const {
  std::lock_guard lock(mutex_);
  if (!state_.ready) return std::nullopt;
  // `ready` and `ready_port` are set and cleared together under `mutex_`, so a ready process has a
  // port.
  return state_.ready_port;
}

std::vector<SidecarRow> GraniteMlx::sidecar_rows() const {
  std::lock_guard lock(mutex_);
  if (state_.ready) return {{state_.ready->pid(), std::string(kSidecarLabel)}};
  if (state_.starting) return {{state_.starting->pid(), std::string(kSidecarLabel)}};
  return {};
}

void GraniteMlx::for_each_server_process(
    const std::function<void(const sidecar::ChildHandle&, std::string_view)>& visit) const {
  // `visit` runs with the lock held, so neither handle can be moved or dropped during the call. A
  // slow callback delays starts, halts and the exit hook.
  std::lock_guard lock(mutex_);
  if (state_.ready) visit(*state_.ready, kSidecarLabel);
  if (state_.starting) visit(*state_.starting, kSidecarLabel);
}

bool GraniteMlx::is_downloading() const {
  std::lock_guard lock(mutex_);
  return state_.downloading;
}

std::optional<korvelith_core::hf::ActiveDownloadInfo> GraniteMlx::active_download() const {
  if (!is_downloading()) return std::nullopt;
  return korvelith_core::hf::ActiveDownloadInfo{std::string(kJobId), "stt", std::string(kModelFolder), 0,
                                                std::nullopt};
}

std::vector<std::string> GraniteMlx::arguments(const fs::path& model_dir, std::uint16_t port) {
  return {"--task",   "stt",       "--model-dir", path_text(model_dir), "--model-id", std::string(kModelId),
          "--host",   "127.0.0.1", "--port",      std::to_string(port)};
}

// The caller must hold `mutex_`. The two counters cancel different things: `stop_generation` turns
// away callers of `ensure_running` that are still waiting or about to spawn, while
// `spawn_generation` makes the exit hook, the startup guard and the publication step of the halted
// process see that they are out of date.
void GraniteMlx::halt_locked() {
  ++state_.stop_generation;
  ++state_.spawn_generation;
  // Killed before the lock is let go, so no start can see the old processes afterwards.
  if (state_.ready) state_.ready->kill();
  if (state_.starting) state_.starting->kill();
  state_.ready.reset();
  state_.starting.reset();
  state_.ready_port.reset();
}

// A running model download is left alone; `shutdown` ends that too.
void GraniteMlx::stop() {
  std::lock_guard lock(mutex_);
  halt_locked();
}

void GraniteMlx::shutdown() {
  std::lock_guard lock(mutex_);
  halt_locked();
  // The download task then finishes by its usual path and clears `downloading` itself.
  if (state_.prefetch) state_.prefetch->kill();
  state_.prefetch.reset();
}

void GraniteMlx::on_exit(std::uint64_t generation) {
  std::optional<sidecar::ChildHandle> gone;
  {
    std::lock_guard lock(mutex_);
    // The hook may run late, after a halt or a newer start. Without this test the death of an old
    // process would clear the state of its successor.
    if (state_.spawn_generation != generation) return;
    // Only `ready` is cleared. A process that dies while still starting is left in `starting`,
    // where the guard in `spawn` drops it.
    gone = std::move(state_.ready);
    state_.ready.reset();
    state_.ready_port.reset();
  }
  // The handle is destroyed after the lock is released, so its cleanup does not run under
  // `mutex_`.
  gone.reset();
  info("stt", "granite state cleared; next transcription will respawn");
}

rt::Task<std::expected<std::uint16_t, std::string>> GraniteMlx::ensure_running() {
  // Keeps the manager alive while the coroutine is suspended, even if the caller lets go of its
  // own pointer.
  auto self = shared_from_this();
  // A warm server is answered at once, without looking at the disk or taking the gate.
  if (auto port = warm_port()) co_return *port;
  auto dir = granite_dir();
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  if (!granite_status(*dir).downloaded) co_return std::unexpected(std::string(kNotDownloaded));
  std::uint64_t stop_generation = 0;
  {
    std::lock_guard lock(mutex_);
    // Must be read before waiting at the gate. A `stop()` during the wait then changes the counter
    // and cancels this caller, instead of being undone by the start that follows.
    stop_generation = state_.stop_generation;
  }
  auto acquire = gate_.acquire();
  auto permit = co_await std::move(acquire);
  {
    std::lock_guard lock(mutex_);
    if (state_.stop_generation != stop_generation) co_return std::unexpected(std::string(kCancelledByStop));
  }
  // Another caller may have started it while this one waited.
  if (auto port = warm_port()) co_return *port;
  auto start = spawn(*dir, stop_generation);
  auto port = co_await std::move(start);
  // The permit is held through the whole start, including the wait for readiness. A second caller
  // therefore waits here and then finds the warm port, rather than starting another process.
  permit.release();
  co_return port;
}

rt::Task<std::expected<std::uint16_t, std::string>> GraniteMlx::spawn(fs::path model_dir,
                                                                     std::uint64_t stop_generation) {
  auto self = shared_from_this();
  auto port = sidecar::bind_ephemeral_port();
  if (!port) co_return std::unexpected(std::move(port.error()));
  const auto args = arguments(model_dir, *port);
  info("stt", "starting granite on 127.0.0.1:{} model_dir={}", *port, path_text(model_dir));
  const auto started_at = Clock::now();
  auto command = korvelith_speech::command(resolver_, kSidecarName);
  if (!command) co_return std::unexpected(std::move(command.error()));
  command->args(args);
  auto life = sidecar::SidecarLife::create();

  std::uint64_t generation = 0;
  std::uint32_t pid = 0;
  {
    std::lock_guard lock(mutex_);
    // Tested again under the same lock that covers the spawn, so a stop cannot fall between the
    // test and the moment the child is stored, where `halt_locked` can kill it.
    if (state_.stop_generation != stop_generation) co_return std::unexpected(std::string(kCancelledByStop));
    if (state_.ready) state_.ready->kill();
    state_.ready.reset();
    state_.ready_port.reset();
    // Taken before spawning because the exit hook needs the number. If the process dies at once, a
    // hook on another thread waits for `mutex_` until the child has been stored.
    generation = ++state_.spawn_generation;
    // A strong pointer in the hook would keep the manager alive for as long as the process is
    // supervised.
    std::weak_ptr<GraniteMlx> weak = self;
    auto child = sidecar::spawn_supervised(std::string(kSidecarName), std::move(*command), life, nullptr,
                                           [weak, generation] {
                                             if (auto manager = weak.lock()) manager->on_exit(generation);
                                           });
    if (!child) co_return std::unexpected(std::move(child.error()));
    pid = child->pid();
    if (state_.starting) state_.starting->kill();
    state_.starting.emplace(std::move(*child));
  }
  // From here on, a failed wait, a refused publication or the destruction of the coroutine drops
  // the child through this guard. After publication `starting` is empty, so the guard has nothing
  // to drop. It is created outside the locked block because its destructor takes `mutex_`.
  StartupGuard guard(self, generation);
  sidecar::apply_yield_policy(kSidecarLabel, pid);

  // Waits without the lock, so `stop()` and the status queries still work while the model loads.
  auto ready = sidecar::wait_for_ready(std::string(kSidecarName), *port, life, kReadyLimit);
  auto listening = co_await std::move(ready);
  if (!listening) co_return std::unexpected(std::move(listening.error()));

  bool published = false;
  {
    std::lock_guard lock(mutex_);
    // Publishes only if no halt or newer start came during the wait, the child is still in its
    // slot and the process is alive. One that dies after this is cleared by `on_exit`, which needs
    // the same lock.
    if (state_.spawn_generation == generation && state_.starting && life->is_alive()) {
      state_.ready = std::move(state_.starting);
      // Empties the slot, as a moved-from optional still counts as engaged; otherwise `starting`
      // would seem to hold a second process.
      state_.starting.reset();
      state_.ready_port = *port;
      published = true;
    }
  }
  if (!published) co_return std::unexpected(std::string(kNotPublished));
  info("stt", "granite ready after {}ms", elapsed_ms(started_at));
  co_return *port;
}

rt::Task<std::expected<std::vector<TranscriptSegment>, std::string>> GraniteMlx::transcribe_wav(fs::path path) {
  auto self = shared_from_this();
  // File reading is handed to `rt::blocking` so that disk access does not hold up the coroutine's
  // own thread.
  auto read = rt::blocking([path] { return audio::read_wav_i16(path); });
  auto wav = co_await std::move(read);
  if (!wav) co_return std::unexpected(std::move(wav.error()));
  auto transcribe = transcribe_samples(std::move(wav->samples), wav->sample_rate);
  co_return co_await std::move(transcribe);
}

rt::Task<std::expected<std::vector<TranscriptSegment>, std::string>> GraniteMlx::transcribe_samples(
    std::vector<std::int16_t> samples, std::uint32_t sample_rate) {
  auto self = shared_from_this();
  // Held until the coroutine ends, so the mark covers the start of the server as well as each
  // request.
  const auto serving = serving_.mark();
  auto ensure = ensure_running();
  auto port = co_await std::move(ensure);
  // The port is fetched once and used for all chunks. If the server goes away midway, the next
  // request fails and the segments gathered so far are discarded with the error.
  if (!port) co_return std::unexpected(std::move(port.error()));
  const http::Options options = http_client();
  const std::pair<std::string, std::string> query[] = {{"prompt", std::string(kPrompt)}};
  const std::string url =
      fmt::format("http://127.0.0.1:{}/transcribe?{}", *port, korvelith_core::url::form_urlencoded(query));

  const auto started_at = Clock::now();
  // Keeps the divisions below from dividing by zero when the sample rate is 0.
  const std::int64_t rate = sample_rate < 2 ? 1 : sample_rate;
  std::vector<TranscriptSegment> out;
  for (const auto& range : audio::chunk_ranges(samples.size(), sample_rate, kChunkSeconds)) {
    // Each chunk is sent as a complete WAV file of its own. The span refers to `samples`, which
    // lives in the coroutine frame and so outlasts the awaits.
    auto wav = audio::encode_wav_i16(std::span(samples).subspan(range.begin, range.end - range.begin), sample_rate);
    if (!wav) co_return std::unexpected(std::move(wav.error()));
    http::Request request("POST", url, {{"Content-Type", "audio/wav"}}, std::move(*wav));
    auto fetch = http::fetch(std::move(request), options);
    auto response = co_await std::move(fetch);
    if (!response) {
      if (response.error().kind == http::Error::Kind::TooLarge)
        co_return std::unexpected("read body: " + response.error().message);
      co_return std::unexpected("post /transcribe: " + response.error().message);
    }
    auto reply = read_json(*response, "granite");
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // Multiplying before dividing keeps the milliseconds: at 16000 Hz, sample 8000 gives 8000 *
    // 1000 / 16000 = 500, whereas dividing first would give 0.
    const std::int64_t start_ms = static_cast<std::int64_t>(range.begin) * 1000 / rate;
    const std::int64_t end_ms = static_cast<std::int64_t>(range.end) * 1000 / rate;
    auto segments = into_segments(std::move(*reply), start_ms, end_ms);
    out.insert(out.end(), std::make_move_iterator(segments.begin()), std::make_move_iterator(segments.end()));
  }
  log_done(out, started_at);
  co_return out;
}

// True means the model is present or a download was started; false means one was already running.
// An error is returned only when the folder cannot be determined, as later failures arrive through
// `sender`.
std::expected<bool, std::string> GraniteMlx::start_download(korvelith_core::hf::ProgressSender sender) {
  auto root = paths::models_root();
  if (!root) return std::unexpected(std::move(root.error()));
  auto dir = granite_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (granite_status(*dir).downloaded) {
    // Emitted even though nothing is fetched, so a listener waiting for the end of the job gets
    // its terminal event.
    progress::emit(sender, progress::terminal_ok(std::string(kJobId), *dir));
    return true;
  }
  {
    // The flag is tested and set under one lock, so of two simultaneous callers only one starts a
    // download.
    std::lock_guard lock(mutex_);
    if (state_.downloading) {
      info("stt", "granite download already in flight; ignoring duplicate request");
      return false;
    }
    state_.downloading = true;
  }
  rt::spawn("granite download", download(*dir, std::move(sender)));
  return true;
}

rt::Task<void> GraniteMlx::download(fs::path model_dir, korvelith_core::hf::ProgressSender sender) {
  auto self = shared_from_this();
  std::expected<void, std::string> result;
  std::error_code ec;
  fs::create_directories(model_dir, ec);
  if (ec) {
    result = std::unexpected("mkdir model dir: " + ec.message());
  } else {
    std::weak_ptr<GraniteMlx> weak = self;
    // Stores the download process in the shared state, where `shutdown` can kill it.
    tts::PrefetchReceiver keep = [weak](sidecar::ChildHandle child) {
      auto manager = weak.lock();
      if (!manager) return;
      // Declared before the lock, hence destroyed after it: the old handle is cleaned up once
      // `mutex_` is free.
      std::optional<sidecar::ChildHandle> replaced;
      std::lock_guard lock(manager->mutex_);
      replaced = std::move(manager->state_.prefetch);
      manager->state_.prefetch.emplace(std::move(child));
      if (replaced) replaced->kill();
    };
    auto prefetch = tts::run_prefetch(resolver_, std::string(kJobId), std::string(kSidecarName), {"--task", "stt"},
                                      model_dir, std::string(kModelId), sender, std::move(keep));
    result = co_await std::move(prefetch);
    // Exit code 0 alone is not enough; the required files must exist too, or the job is reported
    // as failed.
    if (result && !granite_status(model_dir).downloaded)
      result = std::unexpected("prefetch exited 0 but expected files missing under " + path_text(model_dir));
  }
  std::optional<sidecar::ChildHandle> finished;
  {
    std::lock_guard lock(mutex_);
    // Cleared before the terminal event goes out, so a listener that retries on failure is not
    // turned away as a duplicate.
    state_.downloading = false;
    finished = std::move(state_.prefetch);
    state_.prefetch.reset();
  }
  finished.reset();
  if (result) {
    info("stt", "granite model ready at {}", path_text(model_dir));
    progress::emit(sender, progress::terminal_ok(std::string(kJobId), model_dir));
  } else {
    info("stt", "granite model download failed: {}", result.error());
    progress::emit(sender, progress::terminal_err(std::string(kJobId), result.error()));
  }
}

}  // namespace korvelith_speech::granite
