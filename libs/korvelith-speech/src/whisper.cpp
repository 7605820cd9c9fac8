// The whisper-server manager: start gate, supervised start with readiness and
// publication, the exit callback, shutdown, and transcription requests.

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "korvelith_core/http_client.hpp"
#include "korvelith_core/llama.hpp"
#include "korvelith_core/log.hpp"
#include "korvelith_core/multipart.hpp"
#include "korvelith_core/utf8.hpp"
#include "korvelith_speech/whisper.hpp"
#include "text.hpp"

namespace korvelith_speech::whisper {

namespace fs = std::filesystem;
namespace rt = korvelith_core::rt;
namespace sidecar = korvelith_core::sidecar;
namespace http = korvelith_core::http;
using korvelith_core::log::info;
using Clock = std::chrono::steady_clock;

namespace {

// The file name when it is UTF-8, else the whole text.
std::string label_of(std::string_view path) {
  const std::string name = fs::path(std::string(path)).filename().native();
  // A path ending in a slash, such as "/models/", has an empty file name and is also logged whole.
  if (!name.empty() && korvelith_core::utf8::valid(name)) return name;
  return std::string(path);
}

using detail::elapsed_ms;

}  // namespace

// Cleans up when spawn_server returns early, for example after a failed readiness wait. It takes
// the child out of starting unless a shutdown or a newer start has moved the generation on. After
// publication starting is already empty, so the published server is left alone.
StartupGuard::~StartupGuard() {
  if (!server_) return;
  std::optional<sidecar::ChildHandle> doomed;
  {
    std::lock_guard lock(server_->mutex_);
    if (server_->inner_.generation != generation_) return;
    doomed = std::move(server_->inner_.starting);
    // A moved-from optional still counts as holding a value. Without the reset, sidecar_rows would
    // ask an emptied handle for its pid.
    server_->inner_.starting.reset();
  }
  doomed.reset();  // killed outside the lock: the exit handling takes it too
}

// The coroutines below call shared_from_this, which throws std::bad_weak_ptr unless a shared_ptr
// owns the object, so an instance has to be created through one.
std::shared_ptr<WhisperServer> WhisperServer::create(SidecarResolver resolver) {
  return std::make_shared<WhisperServer>(Private{}, std::move(resolver));
}

WhisperServer::WhisperServer(Private, SidecarResolver resolver) : resolver_(std::move(resolver)) {}

// No secret request path: every local user can read a child's command line. Instead the
// server that set-up builds has no /load route (it only ever runs the model named here)
// and sends no Access-Control-Allow-* headers, so neither another user nor a web page
// can make it load a file, and no web page can read its replies.
std::vector<std::string> WhisperServer::arguments(std::string_view model_key, std::uint16_t port, bool flash_attn) {
  // Apart from the port, model and flash attention are what varies between starts, and warm_port
  // compares those two. A further varying argument must be compared there as well, or a server
  // started with other settings would be reused.
  return {"-m", std::string(model_key), "--host", "127.0.0.1", "--port", std::to_string(port),
          "-l", "auto", "--suppress-nst", flash_attn ? "-fa" : "-nfa"};
}

std::optional<std::uint16_t> WhisperServer::warm_port(std::string_view model_key, bool flash_attn) const {
  std::lock_guard lock(mutex_);
  const Inner& s = inner_;
  // A child still in starting is not warm yet. The same model with the other flash_attn value
  // gives nullopt, and ensure_running then replaces the server.
  if (s.child && s.model && *s.model == model_key && s.flash_attn == flash_attn && s.port) return s.port;
  return std::nullopt;
}

std::optional<std::string> WhisperServer::loaded_model() const {
  std::lock_guard lock(mutex_);
  if (!inner_.child) return std::nullopt;
  return inner_.model;
}

bool WhisperServer::available() const { return resolver_ && resolver_(kSidecarName).has_value(); }

// Gives at most one row: spawn_server empties child in the locked block that fills starting, and
// publication does the reverse, so the two are not both set while the lock is free.
std::vector<SidecarRow> WhisperServer::sidecar_rows() const {
  std::lock_guard lock(mutex_);
  if (inner_.child) return {{inner_.child->pid(), std::string(kSidecarLabel)}};
  if (inner_.starting) return {{inner_.starting->pid(), std::string(kSidecarLabel)}};
  return {};
}

// visit runs with mutex_ held, so it must not call back into methods that lock it, such as
// warm_port, nor keep the reference after it returns.
void WhisperServer::for_each_server_process(
    const std::function<void(const sidecar::ChildHandle&, std::string_view)>& visit) const {
  std::lock_guard lock(mutex_);
  if (inner_.child) visit(*inner_.child, kSidecarLabel);
  if (inner_.starting) visit(*inner_.starting, kSidecarLabel);
}

// The two counters reach different callers. A new generation makes a start in progress fail its
// publication check and turns its exit callback and StartupGuard into no-ops. The epoch cancels
// callers still waiting at the gate; generation could not serve there, since an ordinary start
// raises it too. A call that begins after shutdown reads the new epoch and may start a server
// again.
void WhisperServer::shutdown() {
  std::optional<sidecar::ChildHandle> starting, child;
  {
    std::lock_guard lock(mutex_);
    ++inner_.shutdown_epoch;
    ++inner_.generation;
    starting = std::move(inner_.starting);
    inner_.starting.reset();
    child = std::move(inner_.child);
    inner_.child.reset();
    inner_.port.reset();
    inner_.model.reset();
    // Killed before the lock is let go, so no start can see the old process afterwards.
    if (starting) starting->kill();
    if (child) child->kill();
  }
}

// The generation tells a current exit from a late one: if server 4 was replaced by server 5, the
// exit of 4 leaves the new port and model alone. A child that dies while still in starting is not
// removed here; the StartupGuard does that.
void WhisperServer::on_exit(std::uint64_t generation) {
  std::optional<sidecar::ChildHandle> gone;
  {
    std::lock_guard lock(mutex_);
    if (inner_.generation != generation) return;
    gone = std::move(inner_.child);
    inner_.child.reset();
    inner_.port.reset();
    inner_.model.reset();
  }
  gone.reset();
  info("whisper-server", "state cleared; next transcription will respawn");
}

rt::Task<std::expected<std::uint16_t, std::string>> WhisperServer::ensure_running(std::string model_path,
                                                                                 bool flash_attn) {
  auto self = shared_from_this();
  // Two paths to one file share one server.
  const std::string key = korvelith_core::llama::canonicalize(model_path);
  if (auto port = warm_port(key, flash_attn)) co_return *port;
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(mutex_);
    // Read before the wait at the gate, so that a shutdown during the wait shows as a difference:
    // 0 noted here and 1 found afterwards ends the call without a start.
    epoch = inner_.shutdown_epoch;
  }
  auto acquire = gate_.acquire();
  auto permit = co_await std::move(acquire);
  {
    std::lock_guard lock(mutex_);
    if (inner_.shutdown_epoch != epoch) co_return std::unexpected(std::string(kCancelledByShutdown));
  }
  // Another caller may have started it while this one waited.
  if (auto port = warm_port(key, flash_attn)) co_return *port;
  // Hands on the epoch noted before the wait, so spawn_server can repeat the check under the same
  // lock in which it spawns.
  auto start = spawn_server(key, flash_attn, epoch);
  auto port = co_await std::move(start);
  permit.release();
  co_return port;
}

// Until the locked block, a failure (no port, no command) leaves the running server as it was.
// Inside it the old server is stopped before the new one is spawned, so a failed spawn leaves no
// published server and the next call has to start one.
rt::Task<std::expected<std::uint16_t, std::string>> WhisperServer::spawn_server(std::string key, bool flash_attn,
                                                                               std::uint64_t epoch) {
  auto self = shared_from_this();
  auto port = sidecar::bind_ephemeral_port();
  if (!port) co_return std::unexpected(std::move(port.error()));
  const auto args = arguments(key, *port, flash_attn);
  info("whisper-server", "starting on 127.0.0.1:{} model={} flash_attn={}", *port, label_of(key), flash_attn);
  const auto started_at = Clock::now();
  auto command = korvelith_speech::command(resolver_, kSidecarName);
  if (!command) co_return std::unexpected(std::move(command.error()));
  command->args(args);
  auto life = sidecar::SidecarLife::create();

  std::uint64_t generation = 0;
  std::uint32_t pid = 0;
  {
    // Declared before the lock, so destroyed after it is released, as locals go in reverse order.
    // The other way round, the handles would be destroyed under the mutex that the exit handling
    // takes.
    std::optional<sidecar::ChildHandle> previous, earlier_start;
    std::lock_guard lock(mutex_);
    if (inner_.shutdown_epoch != epoch) co_return std::unexpected(std::string(kCancelledByShutdown));
    previous = std::move(inner_.child);
    inner_.child.reset();
    if (previous) {
      info("whisper-server", "stopping previous instance (model change)");
      previous->kill();
    }
    inner_.port.reset();
    inner_.model.reset();
    // Raised before the spawn so that the callback captures the new number; the exit of the
    // previous child then carries an outdated one and on_exit ignores it.
    generation = ++inner_.generation;
    // A shared_ptr in the callback would keep the server object alive for as long as the callback
    // exists.
    std::weak_ptr<WhisperServer> weak = self;
    auto child = sidecar::spawn_supervised(std::string(kSidecarName), std::move(*command), life, nullptr,
                                           [weak, generation] {
                                             if (auto server = weak.lock()) server->on_exit(generation);
                                           });
    if (!child) co_return std::unexpected(std::move(child.error()));
    pid = child->pid();
    earlier_start = std::move(inner_.starting);
    inner_.starting.emplace(std::move(*child));
    if (earlier_start) earlier_start->kill();
  }
  // Built after the locked block because its destructor locks the same mutex. It covers each
  // return from here on.
  StartupGuard guard(self, generation);
  sidecar::apply_yield_policy(kSidecarName, pid);

  auto ready = sidecar::wait_for_ready(std::string(kSidecarName), *port, life, kReadyLimit);
  auto listening = co_await std::move(ready);
  if (!listening) co_return std::unexpected(std::move(listening.error()));

  bool published = false;
  {
    std::optional<sidecar::ChildHandle> replaced;
    std::lock_guard lock(mutex_);
    // An unchanged generation means that no shutdown or newer start came in during the wait. The
    // liveness test is needed as well: on_exit neither raises the generation nor empties starting,
    // so a child that died just after it began to listen would pass the first two tests.
    if (inner_.generation == generation && inner_.starting && life->is_alive()) {
      replaced = std::move(inner_.child);
      inner_.child = std::move(inner_.starting);
      inner_.starting.reset();
      inner_.port = *port;
      // Stored in canonical form, which is what warm_port compares. Port, model and flash_attn
      // change under the same lock as child, so a reader does not see the new child with old
      // settings.
      inner_.model = key;
      inner_.flash_attn = flash_attn;
      published = true;
    }
    if (replaced) replaced->kill();
  }
  if (!published) co_return std::unexpected(std::string(kNotPublished));
  info("whisper-server", "ready after {}ms", elapsed_ms(started_at));
  co_return *port;
}

rt::Task<std::expected<std::vector<TranscriptSegment>, std::string>> WhisperServer::transcribe_wav(
    std::string model_path, fs::path wav_path, std::optional<std::string> language, bool flash_attn) {
  auto self = shared_from_this();
  auto read = rt::blocking([wav_path]() -> std::expected<std::string, std::string> {
    std::ifstream in(wav_path, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("read {} : {}", wav_path.string(), std::strerror(errno)));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(fmt::format("read {} : {}", wav_path.string(), std::strerror(errno)));
    return bytes;
  });
  auto bytes = co_await std::move(read);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  // A path such as "/tmp/" has no file name, and the form still needs one.
  std::string file_name = wav_path.filename().empty() ? std::string("audio.wav")
                                                      : korvelith_core::utf8::lossy(wav_path.filename().native());
  auto transcribe = transcribe_wav_bytes(std::move(model_path), std::move(*bytes), std::move(file_name),
                                         std::move(language), flash_attn);
  co_return co_await std::move(transcribe);
}

rt::Task<std::expected<std::vector<TranscriptSegment>, std::string>> WhisperServer::transcribe_wav_bytes(
    std::string model_path, std::string wav, std::string file_name, std::optional<std::string> language,
    bool flash_attn, korvelith_core::CancelToken cancel) {
  auto self = shared_from_this();
  const auto serving = serving_.mark();
  auto ensure = ensure_running(model_path, flash_attn);
  auto port = co_await std::move(ensure);
  if (!port) co_return std::unexpected(std::move(port.error()));

  const std::string lang = language.value_or("auto");
  info("whisper", "transcribe start: model={} wav={} lang={}", label_of(model_path), file_name, lang);
  const auto started_at = Clock::now();

  http::MultipartForm form;
  if (auto ok = form.file("file", file_name, "audio/wav", wav); !ok) co_return std::unexpected("mime: " + ok.error());
  for (auto [name, value] : {std::pair<std::string_view, std::string_view>{"response_format", "verbose_json"},
                             {"language", lang},
                             {"max_context", "0"}})
    if (auto ok = form.text(name, value); !ok) co_return std::unexpected("mime: " + ok.error());
  // The form body is read after this, so the form must hold its own copy of the audio. Giving up
  // the buffer here avoids keeping a second copy during a long request; clear alone would keep the
  // memory.
  wav.clear();
  wav.shrink_to_fit();

  http::Options options;
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestLimit);
  // The server says nothing while it listens: only the whole-request limit applies.
  options.low_speed_time = std::chrono::seconds(0);
  options.max_body_bytes = kMaxReplyBytes;
  // The address is loopback, so a proxy set for the machine must not get the request.
  options.use_proxy = false;
  http::Request request("POST", fmt::format("http://127.0.0.1:{}/inference", *port),
                        {{"Content-Type", form.content_type()}}, form.body());
  auto fetch = http::fetch(std::move(request), options, std::move(cancel));
  auto response = co_await std::move(fetch);
  if (!response) {
    // An oversized reply means that the server did answer, so it is reported as a body error and
    // not as a failed post.
    if (response.error().kind == http::Error::Kind::TooLarge)
      co_return std::unexpected("read body: " + response.error().message);
    std::string error = "post /inference: " + response.error().message;
    info("whisper", "{}", error);
    co_return std::unexpected(std::move(error));
  }
  if (response->status < 200 || response->status > 299) {
    std::string error = fmt::format("whisper-server {} : {}", korvelith_core::llama::status_text(response->status),
                                    detail::trim_white(response->body));
    info("whisper", "{}", error);
    co_return std::unexpected(std::move(error));
  }
  auto reply = WhisperServerJson::parse(response->body);
  if (!reply) {
    std::string error = "parse whisper-server json: " + reply.error();
    info("whisper", "{}", error);
    co_return std::unexpected(std::move(error));
  }
  auto segments = std::move(*reply).into_segments();
  // No segments is a success, not an error: into_segments may also have dropped all of them as
  // no-speech.
  if (segments.empty()) {
    info("whisper", "transcribe done: 0 segments (silent input?), {}ms", elapsed_ms(started_at));
  } else {
    std::size_t chars = 0;
    for (const auto& s : segments) chars += s.text.size();
    info("whisper", "transcribe done: {} segments, {} chars, {}ms", segments.size(), chars, elapsed_ms(started_at));
  }
  co_return segments;
}

}  // namespace korvelith_speech::whisper
