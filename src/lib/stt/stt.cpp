/*
 * Turns a WAV file into transcript segments with one of three kinds of model: Whisper, Granite or
 * a remote endpoint. transcribe_wav() picks the path from the variant in SttModel, and warm()
 * makes the same choice to get a local model ready ahead of time. The remote path reads the file,
 * fetches a key if one is required, posts a multipart form and decodes the reply through the two
 * record descriptions below. Failures along the way come back as error strings. install_state()
 * must run before Granite is used, because its shared manager is looked up in the app state.
 */
#include "korvelith_lib/stt/stt.hpp"

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>

#include "korvelith_agent/http.hpp"
#include "korvelith_core/http_client.hpp"
#include "korvelith_core/json.hpp"
#include "korvelith_core/log.hpp"
#include "korvelith_core/multipart.hpp"
#include "korvelith_core/secret.hpp"
#include "korvelith_core/utf8.hpp"
#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_lib/models/sidecar.hpp"
#include "korvelith_lib/secrets/secrets.hpp"
#include "korvelith_lib/audio_processing/whisper.hpp"

namespace korvelith_lib::stt {

namespace fs = std::filesystem;
namespace rt = korvelith_core::rt;
namespace http = korvelith_core::http;
using korvelith_speech::granite::GraniteMlx;
using Segments = std::vector<TranscriptSegment>;

namespace {

// The two records of the daemon's reply that are read; everything else in it is skipped.
struct Extras {
  Segments segments;
};
struct Verbose {
  Extras korvelith;
};

// Ten minutes for the whole remote request, handed to the client as 600000 milliseconds.
constexpr std::chrono::seconds kRemoteLimit{600};

// A missing manager is a mistake in the start-up order, not something a user can cause, so it
// throws instead of joining the error strings.
std::shared_ptr<GraniteMlx> granite_of(AppState& app) {
  auto granite = app.state<GraniteMlx>();
  if (!granite) throw std::logic_error("state() called before manage() for korvelith_speech::granite::GraniteMlx");
  return granite;
}

// Reads the file in one blocking go, so it belongs in an off-runtime job. An empty file gives an
// empty string, not an error, because only the input stream's bad state is checked after the copy.
std::expected<std::string, std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  if (!in) {
    // The stream says only that it failed; the file system says why.
    (void)fs::status(path, ec);
    const std::string why = ec ? ec.message() : std::string("cannot be opened");
    return std::unexpected("read " + korvelith_core::utf8::lossy(path.native()) + ": " + why);
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::unexpected("read " + korvelith_core::utf8::lossy(path.native()) + ": read failed");
  return std::move(bytes).str();
}

// Removes every trailing slash first, so that a base ending in "/v1", "/v1/" or "/v1//" gives the
// same "/v1/audio/transcriptions".
std::string endpoint_url(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/audio/transcriptions";
}

// The detail of a refusal: the endpoint's own `error.message`, else the whole body.
std::string refusal_detail(const std::string& body) {
  // The body may be an HTML page or plain text, so each level is checked before use.
  // {"error":{"message":"no such model"}} gives "no such model", while {"error":"busy"} is
  // returned as it stands because its error is not an object.
  auto value = korvelith_core::json::parse(body);
  if (value && value->is_object()) {
    auto error = value->find("error");
    if (error != value->end() && error->is_object()) {
      auto message = error->find("message");
      if (message != error->end() && message->is_string()) return message->get<std::string>();
    }
  }
  return body;
}

}  // namespace

}  // namespace korvelith_lib::stt

// These specialisations sit outside the stt namespace, as the language requires, and must come
// before parse_remote, whose decoding of Verbose uses them. Both fields are required: a reply
// without korvelith.segments is an error, not an empty transcript.
template <>
struct korvelith_core::decode::Record<korvelith_lib::stt::Extras> {
  static constexpr std::string_view expecting = "struct Extras";
  static constexpr auto fields = std::tuple{required("segments", &korvelith_lib::stt::Extras::segments)};
};
template <>
struct korvelith_core::decode::Record<korvelith_lib::stt::Verbose> {
  static constexpr std::string_view expecting = "struct Verbose";
  static constexpr auto fields = std::tuple{required("korvelith", &korvelith_lib::stt::Verbose::korvelith)};
};

namespace korvelith_lib::stt {

std::string SttModel::label() const {
  // For a path such as "/models/small/" the slashes are trimmed first, since filename() would
  // otherwise be empty; the label is then "small". A bare "/" keeps its one character.
  if (const auto* w = std::get_if<Whisper>(&value)) {
    std::string_view p = w->path;
    while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
    // Names that would tell the reader nothing, or are not valid UTF-8, fall back to the path as
    // it was given.
    const std::string name = fs::path(p).filename().native();
    if (name.empty() || name == "." || name == ".." || name == "/" || !korvelith_core::utf8::valid(name))
      return w->path;
    return name;
  }
  if (std::holds_alternative<Granite>(value)) return std::string(korvelith_speech::granite::kModelFolder);
  const auto& r = std::get<RemoteStt>(value);
  return r.model + " on " + r.base_url;
}

std::shared_ptr<GraniteMlx> new_state() { return GraniteMlx::create(sidecar::resolver()); }

// The shutdown hook holds its own shared pointer, so the manager still exists when the speech
// sidecar step runs.
void install_state(AppState& app) {
  auto granite = new_state();
  app.manage(granite);
  app.on_shutdown(ShutdownStep::SpeechSidecar, [granite] { granite->shutdown(); });
}

// Expects the whole reply body. The segments are moved out, and the rest of the decoded record is
// discarded.
std::expected<Segments, std::string> parse_remote(std::string_view body) {
  auto reply = korvelith_core::decode::from_bytes<Verbose>(body);
  if (!reply) return std::unexpected("parse the daemon's transcription: " + reply.error().text());
  return std::move(reply->korvelith.segments);
}

rt::Task<std::expected<Segments, std::string>> transcribe_wav(AppState& app, SttModel model, fs::path wav,
                                                              std::optional<std::string> language) {
  if (auto* w = std::get_if<SttModel::Whisper>(&model.value)) {
    auto job = whisper::transcribe_wav(app, std::move(w->path), std::move(wav), std::move(language));
    co_return co_await std::move(job);
  }
  // Granite is given only the file: a requested language has no effect on this path.
  if (std::holds_alternative<SttModel::Granite>(model.value)) {
    auto granite = granite_of(app);
    auto job = granite->transcribe_wav(std::move(wav));
    co_return co_await std::move(job);
  }
  auto job = transcribe_remote(app, std::get<RemoteStt>(std::move(model.value)), std::move(wav), std::move(language));
  co_return co_await std::move(job);
}

// Prepares a local model so that the first transcription need not wait for it. For a remote model
// there is nothing to start, and the call succeeds without contacting the endpoint.
rt::Task<std::expected<void, std::string>> warm(AppState& app, SttModel model) {
  if (auto* w = std::get_if<SttModel::Whisper>(&model.value)) {
    auto job = whisper::warm_model(app, std::move(w->path));
    co_return co_await std::move(job);
  }
  if (std::holds_alternative<SttModel::Granite>(model.value)) {
    auto granite = granite_of(app);
    auto job = granite->ensure_running();
    // The port serves here only as proof that the engine came up; its value is not used.
    auto port = co_await std::move(job);
    if (!port) co_return std::unexpected(std::move(port.error()));
  }
  co_return std::expected<void, std::string>{};
}

rt::Task<std::expected<Segments, std::string>> transcribe_remote(AppState&, RemoteStt remote, fs::path wav,
                                                                 std::optional<std::string> language) {
  // The file is read before the key is looked up, so an unreadable recording fails without
  // touching the vault.
  std::function<std::expected<std::string, std::string>()> reading = [wav] { return read_whole(wav); };
  auto read_job = rt::off_runtime_expected(std::move(reading));
  auto read = co_await std::move(read_job);
  if (!read) co_return std::unexpected(std::move(read.error()));
  std::string bytes = std::move(*read);

  std::optional<korvelith_core::SecretString> key;
  if (remote.requires_key) {
    std::function<secrets::Result()> lookup = [id = remote.provider_id] {
      return secrets::operate_blocking(secrets::Namespace::ProviderKeys, id, secrets::Get{});
    };
    auto key_job = rt::off_runtime(std::move(lookup));
    auto stored = co_await std::move(key_job);
    // Three layers are unwrapped in turn: the off-runtime job itself, the vault's answer, and the
    // optional value inside it. Only the last one means that no key is stored.
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    if (!*stored) co_return std::unexpected(std::move(stored->error().message));
    if (!**stored) co_return std::unexpected("the connection " + remote.provider_id + " has no API key in the vault");
    // Copied, then wiped where it was: a short key sits inside the string itself, and a
    // move would leave those bytes behind.
    key.emplace(std::string_view(***stored));
    korvelith_core::secure_zero(***stored);
  }

  http::MultipartForm form;
  if (auto ok = form.file("file", "audio.wav", "audio/wav", bytes); !ok) co_return std::unexpected(ok.error());
  // The form has taken what it needs, so this buffer is given back before an upload that may last
  // minutes.
  bytes.clear();
  bytes.shrink_to_fit();
  if (auto ok = form.text("model", remote.model); !ok) co_return std::unexpected(ok.error());
  if (auto ok = form.text("response_format", "verbose_json"); !ok) co_return std::unexpected(ok.error());
  // Without a language the field is left out instead of being sent empty.
  if (language) {
    if (auto ok = form.text("language", *language); !ok) co_return std::unexpected(ok.error());
  }

  const std::string url = endpoint_url(remote.base_url);
  http::Request request("POST", url, {{"Content-Type", form.content_type()}}, form.body());
  // The key goes to this URL only: the shared client follows no redirect.
  if (key) request.headers.emplace_back("Authorization", http::bearer_value(key->view()));
  // The header is built, so this copy of the key goes before the coroutine waits on the network.
  key.reset();

  // Taken after the file and key are ready, so the logged time covers the request and the decoding
  // of its reply.
  const auto started = std::chrono::steady_clock::now();
  auto posting = korvelith_agent::http::client().fetch(
      std::move(request), std::chrono::duration_cast<std::chrono::milliseconds>(kRemoteLimit));
  auto response = co_await std::move(posting);
  if (!response) {
    // An oversized reply means that the endpoint was reached and answered, so it is reported as a
    // reading failure, not a failed post.
    if (response.error().kind == http::Error::Kind::TooLarge)
      co_return std::unexpected("read body: " + response.error().message);
    co_return std::unexpected("post " + url + ": " + response.error().message);
  }
  auto body = korvelith_agent::http::body_text(*response);
  if (!body) co_return std::unexpected("read body: " + body.error());
  // The status is judged before decoding, because a refusal has another shape and would otherwise
  // surface as a confusing parse error.
  if (response->status < 200 || response->status > 299)
    co_return std::unexpected(remote.model + ": " + refusal_detail(*body));

  auto segments = parse_remote(*body);
  if (!segments) co_return std::unexpected(std::move(segments.error()));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  korvelith_core::log::info("stt", "remote {} done: {} segments in {}ms", remote.model, segments->size(), ms.count());
  co_return std::move(*segments);
}

}  // namespace korvelith_lib::stt
