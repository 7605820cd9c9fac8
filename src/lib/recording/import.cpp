// An audio file the owner picked becomes a session like a recorded meeting: decoded to
// the recorder's mono 16 kHz, kept as the session's `audio.wav` with a new record, and
// handed to the transcription. The source file is only read.

#include <sys/stat.h>
#include "korvelith_lib/core/event_names.hpp"

#include <chrono>
#include <cmath>

#include "korvelith_core/log.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_core/utf8.hpp"
#include "korvelith_core/uuid.hpp"
#include "korvelith_lib/access/access.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"
#include "korvelith_lib/recording/library.hpp"
#include "korvelith_lib/recording/save.hpp"
#include "korvelith_lib/recording/store.hpp"
#include "korvelith_lib/recording/transcribe.hpp"
#include "korvelith_speech/audio.hpp"

namespace korvelith_lib::recording {

namespace fs = std::filesystem;
namespace rt = korvelith_core::rt;
namespace log = korvelith_core::log;
using access::AccessState;

namespace {

using Samples = std::vector<float>;

// The file's checks, or why it cannot be imported.
std::expected<fs::path, std::string> importable(const AccessState& access, const std::string& file_path) {
  auto confined = access.confine_import(file_path);
  if (!confined) return std::unexpected(confined.error());
  struct stat st{};
  if (::stat(confined->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected("not a file: " + confined->string());
  return confined;
}

// The session folder with its `audio.wav` and record; the samples are only read.
std::expected<RecordingMeta, std::string> make_session(const Samples& samples, std::optional<std::string> label) {
  const std::string id = korvelith_core::uuid_v4();
  auto dir = session_dir(id);
  if (!dir) return std::unexpected(dir.error());
  const fs::path audio = *dir / "audio.wav";
  const auto began = std::chrono::steady_clock::now();
  if (auto written = write_wav(audio, samples, {}); !written) return std::unexpected(written.error());
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  log::info("import", "write_wav: {} samples in {}ms", samples.size(), took.count());

  RecordingMeta meta;
  meta.id = id;
  meta.label = std::move(label);
  meta.started_at_ms = now_ms();
  meta.duration_ms = static_cast<std::int64_t>(samples.size() * 1000 / 16000);
  meta.status = RecordingStatus::transcribing(0.0f);
  meta.audio_path = korvelith_core::utf8::lossy(audio.native());
  meta.whisper_transcript_path = korvelith_core::utf8::lossy((*dir / "whisper_transcript.json").native());
  if (auto written = write_meta(meta); !written) return std::unexpected(written.error());
  return meta;
}

constexpr std::string_view kNotAudio = "This file is not audio this app can read";

// Everything up to the hand-over runs on the blocking pool: a long meeting is hundreds of
// megabytes to decode and write.
rt::Task<std::expected<ipc::Json, std::string>> import_command(ipc::Call& call, std::shared_ptr<AccessState> access,
                                                               std::string file_path,
                                                               std::optional<std::string> label) {
  auto checking = rt::off_runtime_expected([&] { return importable(*access, file_path); });
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(checked.error());
  const fs::path source = std::move(*checked);
  if (!label) label = korvelith_core::utf8::file_name(source.stem());

  auto decoding = rt::off_runtime_expected([&] { return korvelith_speech::audio::decode_file_to_mono_16k(source); });
  auto decoded = co_await std::move(decoding);
  if (!decoded) {
    // The decoder's words for a file it cannot open as audio mean nothing to the owner.
    if (!decoded.error().starts_with("probe: ")) co_return std::unexpected(decoded.error());
    log::info("recording", "import of {} refused: {}", source.string(), decoded.error());
    co_return std::unexpected(std::string(kNotAudio));
  }
  Samples samples = std::move(*decoded);

  auto making = rt::off_runtime_expected([&] { return make_session(samples, label); });
  auto made = co_await std::move(making);
  if (!made) co_return std::unexpected(made.error());
  RecordingMeta meta = std::move(*made);

  call.events().emit(event_names::kRecordingStopped, ProgressPayload{meta.id, meta.status}.to_json());
  log::info("recording", "import id={} src={} duration={:.1f}s", meta.id, source.string(),
            static_cast<double>(meta.duration_ms) / 1000.0);
  // The transcription marks the session itself and runs on without this command.
  spawn_transcription(call.app, meta.id, std::move(samples), {}, std::nullopt);
  co_return meta.to_json();
}

}  // namespace

void install_import_command(ipc::Dispatcher& dispatcher) {
  dispatcher.handle("recording_import", import_command, ipc::state<AccessState>("access"),
                    ipc::arg<std::string>("filePath"), ipc::opt<std::string>("label"));
}

}  // namespace korvelith_lib::recording
