// The text-to-speech and reference-voice commands. The engines, their sidecars and the
// requests belong to the shared TtsServers; these bodies check what the page sends, keep
// the one-stream rule and move deleted models and voices where they belong.

#include <chrono>
#include <fstream>
#include <functional>
#include <system_error>

#include "korvelith_core/base64.hpp"
#include "korvelith_core/catalog.hpp"
#include "korvelith_core/hf/download.hpp"
#include "korvelith_core/log.hpp"
#include "korvelith_core/utf8.hpp"
#include "korvelith_lib/access/access.hpp"
#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"
#include "korvelith_lib/tts/tts.hpp"
#include "korvelith_native/trash.hpp"
#include "korvelith_speech/engines.hpp"
#include "korvelith_speech/paths.hpp"

namespace korvelith_lib::ipc {

// Lets ipc::arg<TtsEngine> turn the page's JSON into an engine. It must be declared before
// install_tts_commands uses that argument type; a value that from_json rejects becomes an error
// string.
template <>
struct Decode<korvelith_speech::engines::TtsEngine> {
  static std::expected<korvelith_speech::engines::TtsEngine, std::string> from(const Json& value) {
    return korvelith_speech::engines::TtsEngine::from_json(korvelith_core::json::Json(value));
  }
};

}  // namespace korvelith_lib::ipc

namespace korvelith_lib::tts {

namespace fs = std::filesystem;
namespace rt = korvelith_core::rt;
namespace paths = korvelith_speech::paths;
using korvelith_speech::engines::TtsEngine;
using korvelith_speech::tts::SpeakRequest;

namespace {

// 25 x 1024 x 1024 bytes, the "25 MB" of the error message. The comparison is strict, so a file of
// exactly this size is accepted.
constexpr std::uintmax_t kMaxVoiceBytes = 26'214'400;

// Speaks the whole text and returns it as a single JSON reply. The reference path is settled
// first, so a refused path costs no synthesis.
rt::Task<std::expected<ipc::Json, std::string>> speak(ipc::Call&, std::shared_ptr<TtsServers> servers, std::string text,
                                                      std::int32_t voice, float speed, TtsEngine engine,
                                                      std::optional<float> exaggeration,
                                                      std::optional<std::string> ref_path,
                                                      std::optional<std::string> edit) {
  // The check runs off the runtime on its own copy of the path; text and edit stay in the
  // coroutine until the request is filled.
  std::function<std::expected<std::optional<std::string>, std::string>()> confining = [ref_path] {
    return confine_ref(ref_path);
  };
  auto confined = rt::off_runtime_expected(std::move(confining));
  auto ref = co_await std::move(confined);
  if (!ref) co_return std::unexpected(std::move(ref.error()));
  SpeakRequest request;
  request.text = std::move(text);
  request.voice = voice;
  request.speed = speed;
  request.engine = engine;
  request.exaggeration = exaggeration;
  // The request carries the path that confine_ref returned, not the one the page sent.
  request.ref_audio = std::move(*ref);
  request.edit = std::move(edit);
  auto speaking = servers->speak(std::move(request));
  auto wav = co_await std::move(speaking);
  if (!wav) co_return std::unexpected(std::move(wav.error()));
  TtsAudio audio;
  // JSON cannot hold raw bytes, hence base64, which grows the audio by a third: 3000 bytes become
  // 4000 characters.
  audio.data_base64 = korvelith_core::base64::encode(*wav);
  co_return audio.to_json();
}

// Fills the request and leaves the streaming to speak_stream, together with the caller's event
// channel and window. Exaggeration, reference audio and edit are not parameters here, so the
// request keeps its defaults for them.
rt::Task<std::expected<void, std::string>> speak_stream_command(ipc::Call& call, std::shared_ptr<TtsServers> servers,
                                                                std::string stream_id, std::string text,
                                                                std::int32_t voice, float speed, TtsEngine engine) {
  SpeakRequest request;
  request.text = std::move(text);
  request.voice = voice;
  request.speed = speed;
  request.engine = engine;
  auto streaming =
      speak_stream(call.events(), std::move(servers), std::move(stream_id), std::move(request), kStreamGap, call.window);
  co_return co_await std::move(streaming);
}

// Starts an engine ahead of the first speech, but only if its model is already on disk. A failed
// status lookup is returned to the page; a failed start is merely logged.
rt::Task<std::expected<void, std::string>> warm(ipc::Call&, std::shared_ptr<TtsServers> servers, TtsEngine engine) {
  std::function<std::expected<bool, std::string>()> looking = [engine]() -> std::expected<bool, std::string> {
    auto status = paths::tts_status(engine);
    if (!status) return std::unexpected(std::move(status.error()));
    return status->downloaded;
  };
  auto status_task = rt::off_runtime_expected(std::move(looking));
  auto downloaded = co_await std::move(status_task);
  if (!downloaded) co_return std::unexpected(std::move(downloaded.error()));
  // A model that has not been downloaded is no error: warming ends quietly and does not begin a
  // download.
  if (!*downloaded) co_return std::expected<void, std::string>{};
  auto starting = servers->ensure_running(engine);
  auto port = co_await std::move(starting);
  // Still a success for the page, since warming is optional and speaking later brings up the same
  // error if it persists.
  if (!port)
    korvelith_core::log::line("tts", "pre-warm of " + std::string(engine.debug_name()) +
                                         " failed (will retry lazily on first speak): " + port.error());
  co_return std::expected<void, std::string>{};
}

rt::Task<std::expected<void, std::string>> download_model(ipc::Call&, std::shared_ptr<TtsServers> servers,
                                                          std::shared_ptr<korvelith_core::hf::ProgressSender> sender,
                                                          TtsEngine engine) {
  // Taken, ignored while a download runs, or finished at once for a model already there:
  // the progress events tell the page which.
  auto started = servers->start_download(engine, *sender);
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return std::expected<void, std::string>{};
}

// Refuses while this engine's model is downloading, then stops the engine before its folder is
// moved to the Trash, so that a running process is not left with its files gone. Other engines are
// not touched.
rt::Task<std::expected<void, std::string>> delete_model(ipc::Call&, std::shared_ptr<TtsServers> servers,
                                                        TtsEngine engine) {
  if (servers->is_downloading(engine)) co_return std::unexpected(std::string("this model is still downloading"));
  servers->stop(engine);
  // The job yields std::monostate, a value that carries nothing, which is turned back into a void
  // result at the end.
  std::function<std::expected<std::monostate, std::string>()> job =
      [engine]() -> std::expected<std::monostate, std::string> {
    auto dir = paths::model_dir(engine);
    if (!dir) return std::unexpected(std::move(dir.error()));
    // Nothing there (or nothing readable): nothing to delete.
    std::error_code ec;
    (void)fs::status(*dir, ec);
    // A repeated deletion ends here as a success.
    if (ec) return std::monostate{};
    if (auto moved = korvelith_native::trash::move_to_trash(*dir); !moved)
      return std::unexpected("move to Trash: " + moved.error());
    return std::monostate{};
  };
  auto deleting = rt::off_runtime_expected(std::move(job));
  auto done = co_await std::move(deleting);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::expected<void, std::string>{};
}

// Reads the status from disk for each call and keeps no cached copy, so the answer reflects a
// download or deletion made since the last one. The lookup runs off the runtime because it can
// block.
rt::Task<std::expected<ipc::Json, std::string>> model_status(ipc::Call&, TtsEngine engine) {
  std::function<std::expected<ipc::Json, std::string>()> job = [engine]() -> std::expected<ipc::Json, std::string> {
    auto status = paths::tts_status(engine);
    if (!status) return std::unexpected(std::move(status.error()));
    return status->to_json();
  };
  auto looking = rt::off_runtime_expected(std::move(job));
  co_return co_await std::move(looking);
}

std::string io_text(const std::error_code& ec) { return ec.message(); }

// The file name's last extension in ASCII lower case; empty for none or for one that is
// not valid UTF-8.
std::string lower_extension(const fs::path& file) {
  const std::string name = file.filename().native();
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension: ".wav" gives nothing, while
  // "take.one.MP3" gives "mp3". A name ending in a dot gives an empty extension as well.
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  if (!korvelith_core::utf8::valid(ext)) return {};
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

// Looks at the first 12 bytes only: "RIFF" at 0 to 3 and "WAVE" at 8 to 11. The four bytes between
// them hold a length that differs from file to file and are not compared.
std::expected<void, std::string> check_wav(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("read source: " + std::error_code(errno, std::generic_category()).message());
  char head[12] = {};
  in.read(head, sizeof head);
  if (in.bad()) return std::unexpected(std::string("read source: Input/output error"));
  // A file shorter than 12 bytes sets the stream's fail and end flags but not bad, so it passes
  // the check above and is caught here by its count.
  if (in.gcount() < 12 || std::string_view(head, 4) != "RIFF" || std::string_view(head + 8, 4) != "WAVE")
    return std::unexpected(std::string("not a valid WAV file"));
  return {};
}

// Reads the clock here and passes the time on, so import_voice itself depends on no clock and
// gives the same file name for the same inputs and folder contents.
rt::Task<std::expected<std::string, std::string>> import_voice_command(ipc::Call&,
                                                                       std::shared_ptr<access::AccessState> access,
                                                                       std::string src) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned number; it
  // becomes 0 instead.
  const std::uint64_t now_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  std::function<std::expected<std::string, std::string>()> job = [access, src = std::move(src), now_ms] {
    return import_voice(*access, src, now_ms);
  };
  auto importing = rt::off_runtime_expected(std::move(job));
  co_return co_await std::move(importing);
}

// Deletes one clip for good, without the Trash, and only from inside the voices folder. Both paths
// are made canonical before they are compared, so that ".." parts and symbolic links are resolved
// and cannot make an outside file look like an inside one.
std::expected<void, std::string> delete_voice_blocking(const std::string& file) {
  auto folder = paths::chatterbox_voices_dir();
  if (!folder) return std::unexpected(std::move(folder.error()));
  std::error_code ec;
  // The folder has to exist for this to succeed; if it does not, the command reports an error even
  // when the clip is missing too.
  const fs::path canonical_folder = fs::canonical(*folder, ec);
  if (ec) return std::unexpected("voices dir: " + ec.message());
  const fs::path canonical = fs::canonical(fs::path(file), ec);
  if (ec) return {};  // nothing there: nothing to delete
  // The folder itself is ruled out separately, so that naming it cannot remove the directory in
  // place of a clip.
  if (!korvelith_core::catalog::path_within(canonical, canonical_folder) ||
      korvelith_core::catalog::same_path(canonical, canonical_folder))
    return std::unexpected(std::string("refusing to delete a file outside the voices directory"));
  // remove() returns false without an error when the file has vanished since the lookup; that
  // counts as deleted. Only a set error code is a failure.
  if (!fs::remove(canonical, ec) && ec) return std::unexpected("delete voice: " + ec.message());
  return {};
}

rt::Task<std::expected<void, std::string>> delete_voice(ipc::Call&, std::string file) {
  std::function<std::expected<std::monostate, std::string>()> job =
      [file = std::move(file)]() -> std::expected<std::monostate, std::string> {
    auto done = delete_voice_blocking(file);
    if (!done) return std::unexpected(std::move(done.error()));
    return std::monostate{};
  };
  auto deleting = rt::off_runtime_expected(std::move(job));
  auto done = co_await std::move(deleting);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::expected<void, std::string>{};
}

// Settles the optional reference path in the same way as speak does, then hands the engine, the
// voice and the resulting path to the servers. A path that is refused stops the command before any
// engine is involved.
rt::Task<std::expected<void, std::string>> prepare_voice(ipc::Call&, std::shared_ptr<TtsServers> servers,
                                                         TtsEngine engine, std::int32_t voice,
                                                         std::optional<std::string> ref_path) {
  std::function<std::expected<std::optional<std::string>, std::string>()> confining = [ref_path] {
    return confine_ref(ref_path);
  };
  auto confined = rt::off_runtime_expected(std::move(confining));
  auto ref = co_await std::move(confined);
  if (!ref) co_return std::unexpected(std::move(ref.error()));
  auto preparing = servers->prepare_voice(engine, voice, std::move(*ref));
  co_return co_await std::move(preparing);
}

}  // namespace

// Copies a clip into the voices folder under a new name and returns the path of the copy; the
// source stays where it is. The checks on place, kind, size and format come before the folder is
// created, so a refused file leaves nothing behind. It blocks on the disk, so the command runs it
// off the runtime.
std::expected<std::string, std::string> import_voice(const access::AccessState& access, std::string_view src,
                                                     std::uint64_t now_ms) {
  // From here on the path that the access check returned is used, not the text from the page.
  auto resolved = access.confine_import(src);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const fs::path source = *resolved;
  std::error_code ec;
  const auto status = fs::status(source, ec);
  if (ec) return std::unexpected("read source: " + io_text(ec));
  // Directories, pipes and devices stop here, before a size is asked for or anything is opened.
  if (!fs::is_regular_file(status)) return std::unexpected(std::string("not a file"));
  const auto size = fs::file_size(source, ec);
  if (ec) return std::unexpected("read source: " + io_text(ec));
  if (size > kMaxVoiceBytes) return std::unexpected(std::string("file too large (max 25 MB) for a reference clip"));

  // The extension picks the branch and is also reused for the copy, so "Clip.WAV" is stored as
  // ".wav". A wav must also carry the matching header.
  const std::string ext = lower_extension(source);
  if (ext == "wav") {
    if (auto ok = check_wav(source); !ok) return std::unexpected(std::move(ok.error()));
  } else if (ext != "mp3" && ext != "m4a" && ext != "ogg" && ext != "flac") {
    return std::unexpected(std::string("unsupported audio format (use wav, mp3, flac, m4a, or ogg)"));
  }

  auto folder = paths::chatterbox_voices_dir();
  if (!folder) return std::unexpected(std::move(folder.error()));
  // A folder that already exists is not an error, so this covers the first import and later ones
  // alike.
  fs::create_directories(*folder, ec);
  if (ec) return std::unexpected("mkdir voices: " + io_text(ec));

  // The fallback name, used when the source has no stem, when the stem is not valid UTF-8, or when
  // nothing but dashes is left after cleaning.
  std::string stem = "voice";
  if (source.has_stem() && korvelith_core::utf8::valid(source.stem().native())) {
    std::string cleaned = clean_voice_name(source.stem().native());
    // Trims dashes at both ends and keeps those inside. For "--my-clip-" the first other character
    // is at 2 and the last at 8, so 7 characters are kept: "my-clip". A name made of dashes alone
    // finds no such character and becomes empty.
    const auto first = cleaned.find_first_not_of('-');
    cleaned = first == std::string::npos ? std::string() : cleaned.substr(first, cleaned.find_last_not_of('-') - first + 1);
    if (!cleaned.empty()) stem = std::move(cleaned);
  }

  // Two imports in one millisecond may clean to one name: the later one takes the next
  // free "-N" instead of replacing the clip the page already lists.
  const std::string base = stem + "-" + std::to_string(now_ms);
  // With stem "my-clip" and time 1000 the tries are "my-clip-1000.wav", then "my-clip-1000-1.wav",
  // up to "-999".
  for (unsigned n = 0; n < 1000; ++n) {
    const fs::path dest = *folder / (n == 0 ? base + "." + ext : base + "-" + std::to_string(n) + "." + ext);
    // With copy_options::none an existing target is an error, so the copy itself is the test for a
    // free name. Checking beforehand would leave a gap in which another import could take it.
    if (fs::copy_file(source, dest, fs::copy_options::none, ec)) return korvelith_core::utf8::lossy(dest.native());
    // Only a taken name is worth another try; a full disk or a missing permission would fail the
    // same way under the next name.
    if (ec != std::errc::file_exists) return std::unexpected("copy voice: " + io_text(ec));
  }
  // Reached when all 1000 names are taken, and reported with the same text as an ordinary name
  // clash.
  return std::unexpected("copy voice: " + io_text(std::make_error_code(std::errc::file_exists)));
}

// Binds the command names to the functions above. The extractors must stand in the order of each
// handler's parameters after ipc::Call&; the strings are the names the page uses, such as
// "refPath" for ref_path.
void install_tts_commands(ipc::Dispatcher& dispatcher, AppState&) {
  // These two extractors are shared by several registrations, so that those commands agree on the
  // names "servers" and "engine".
  auto servers = ipc::state<TtsServers>("servers");
  auto engine = ipc::arg<TtsEngine>("engine");
  // The last three values may be left out by the page and then arrive as empty optionals; the
  // others are required.
  dispatcher.handle("tts_speak", speak, servers, ipc::arg<std::string>("text"), ipc::arg<std::int32_t>("voice"),
                    ipc::arg<float>("speed"), engine, ipc::opt<float>("exaggeration"), ipc::opt<std::string>("refPath"),
                    ipc::opt<std::string>("edit"));
  dispatcher.handle("tts_speak_stream", speak_stream_command, servers, ipc::arg<std::string>("streamId"),
                    ipc::arg<std::string>("text"), ipc::arg<std::int32_t>("voice"), ipc::arg<float>("speed"), engine);
  // Takes no stream id: with one stream at a time there is no choice to make.
  dispatcher.handle("tts_cancel_stream", [](ipc::Call&) { tts_cancel_stream(); });
  dispatcher.handle("tts_warm", warm, servers, engine);
  dispatcher.handle("tts_download_model", download_model, servers,
                    ipc::state<korvelith_core::hf::ProgressSender>("progress"), engine);
  dispatcher.handle("tts_delete_model", delete_model, servers, engine);
  dispatcher.handle("tts_model_status", model_status, engine);
  // Takes no engine argument: the answer is the platform check of the Chatterbox engine.
  dispatcher.handle("tts_mlx_supported",
                    [](ipc::Call&) { return korvelith_speech::engines::TtsEngine(TtsEngine::Chatterbox).platform_ok(); });
  dispatcher.handle("tts_import_voice", import_voice_command, ipc::state<access::AccessState>("access"),
                    ipc::arg<std::string>("srcPath"));
  dispatcher.handle("tts_delete_voice", delete_voice, ipc::arg<std::string>("file"));
  dispatcher.handle("tts_prepare_voice", prepare_voice, servers, engine, ipc::arg<std::int32_t>("voice"),
                    ipc::opt<std::string>("refPath"));
}

}  // namespace korvelith_lib::tts
