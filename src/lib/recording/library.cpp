#include "korvelith_lib/recording/library.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "korvelith_core/fsguard.hpp"
#include "korvelith_core/log.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_core/utf8.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"
#include "korvelith_lib/recording/save.hpp"
#include "korvelith_lib/recording/store.hpp"
#include "korvelith_lib/recording/transcribe.hpp"
#include "korvelith_native/trash.hpp"

// An edit reads as the record store declares it, with the same rules and texts.
template <>
struct korvelith_lib::ipc::Decode<korvelith_lib::recording::MetaEdit> {
  static std::expected<korvelith_lib::recording::MetaEdit, std::string> from(const Json& value) {
    auto edit = korvelith_core::decode::from_value<korvelith_lib::recording::MetaEdit>(value);
    if (!edit) return std::unexpected(edit.error().text());
    return std::move(*edit);
  }
};

namespace korvelith_lib::recording {

namespace fs = std::filesystem;
namespace fsguard = korvelith_core::fsguard;
namespace rt = korvelith_core::rt;
namespace log = korvelith_core::log;

namespace {

// Far above the transcript of four hours of talk on two tracks with every word timed;
// only keeps a stray huge file out of memory.
constexpr std::uint64_t kMaxTranscriptBytes = 256ull << 20;
// Summaries have no size rule; the bound only keeps a stray huge file out of memory.
constexpr std::uint64_t kMaxSummaryBytes = 256ull << 20;

bool in_motion(const RecordingStatus& status) { return status.is_recording() || status.is_transcribing(); }

// Nothing of this run works on the session: no save, transcription or archive holds its
// mark, and it is neither being captured nor being started. Takes the transcription
// lock, then the active and start locks.
bool abandoned(RecordingState& state, const std::string& id) {
  if (state.is_transcribing(id)) return false;
  return !state.is_capturing(id);
}

// A retry that a crash cut off leaves its progress beside the transcript. Removed under
// the session's mark, taken only when such a file is there: a run holding the mark may be
// writing it, and no run starts while the mark is held here.
void sweep_unfinished_transcript(RecordingState& state, const std::string& id) {
  auto dir = session_dir(id);
  if (!dir) return;
  struct stat st{};
  if (::lstat((*dir / kProgressFile).c_str(), &st) != 0) return;
  if (!state.begin_transcription(id)) return;
  TranscriptionGuard mark(state.shared_from_this(), id);
  log::info("recording", "id={} removing the transcript an interrupted run left unfinished", id);
  remove_unfinished_transcript(id);
}

// A save or record write that a crash cut off leaves its staging file (a whole copy of
// the audio, for a save). The writes of this process (a summary saved now holds neither
// the mark nor the record lock) keep theirs, and the mark is not taken, so a save,
// retry or trash asked for meanwhile goes ahead; a session at work is left for later.
void sweep_staging(RecordingState& state, const std::string& id) {
  auto dir = session_dir(id);
  if (!dir || !has_staging_files(*dir) || state.is_transcribing(id)) return;
  if (auto removed = remove_staging_files(*dir))
    log::info("recording", "id={} removed {} file(s) an interrupted write left behind", id, removed);
}

// One session as the library lists it, or nothing when its entry is left out.
std::optional<RecordingMeta> listed(RecordingState& state, const std::string& id) {
  auto read = read_meta(id);
  if (!read) {
    log::info("recording", "skipping id={}: {}", id, read.error());
    return std::nullopt;
  }
  RecordingMeta meta = std::move(*read);
  if (auto* transcribing = std::get_if<RecordingStatus::Transcribing>(&meta.status.value)) {
    if (auto live = state.live_progress(id)) transcribing->progress = *live;
  }
  if (in_motion(meta.status) && abandoned(state, id)) {
    log::info("recording", "id={} was left mid-transcription; marking failed so it can be retried", id);
    // Decided again on the record read afresh under the meta lock: a save or transcription
    // that began since the first look keeps its status.
    auto repaired = update_meta(id, [&](RecordingMeta& fresh) -> Outcome {
      if (in_motion(fresh.status) && abandoned(state, id))
        fresh.status = RecordingStatus::failed(std::string(kInterruptedText));
      return {};
    });
    if (!repaired) {
      log::info("recording", "reset interrupted transcription: {}", repaired.error());
      return meta;
    }
    meta = std::move(*repaired);
  }
  if (!in_motion(meta.status)) {
    sweep_unfinished_transcript(state, id);
    sweep_staging(state, id);
  }
  return meta;
}

std::expected<std::string, std::string> read_text(const fs::path& path, std::uint64_t limit) {
  auto file = fsguard::open_regular(path);
  if (!file) return std::unexpected(fsguard::io_text(file.error()));
  auto text = fsguard::read_bounded(std::move(*file), limit);
  if (!text) return std::unexpected(fsguard::io_text(text.error()));
  if (text->truncated) return std::unexpected(fmt::format("larger than {} bytes", limit));
  return std::move(text->bytes);
}

rt::Task<std::expected<ipc::Json, std::string>> list_command(ipc::Call&, std::shared_ptr<RecordingState> state) {
  auto listing = rt::off_runtime_expected([state]() -> std::expected<ipc::Json, std::string> {
    auto sessions = list_sessions(*state);
    if (!sessions) return std::unexpected(sessions.error());
    ipc::Json out = ipc::Json::array();
    for (const auto& meta : *sessions) out.push_back(meta.to_json());
    return out;
  });
  co_return co_await std::move(listing);
}

rt::Task<std::expected<ipc::Json, std::string>> update_command(ipc::Call&, std::string id,
                                                               std::vector<MetaEdit> edits) {
  auto editing = rt::off_runtime_expected([id, edits = std::move(edits)]() -> std::expected<ipc::Json, std::string> {
    auto meta = edit_session(id, edits);
    if (!meta) return std::unexpected(meta.error());
    return meta->to_json();
  });
  co_return co_await std::move(editing);
}

rt::Task<std::expected<void, std::string>> delete_command(ipc::Call&, std::shared_ptr<RecordingState> state,
                                                          std::string id) {
  auto deleting = rt::off_runtime_expected([state, id]() -> std::expected<std::monostate, std::string> {
    auto trashed = trash_session(state, id);
    if (!trashed) return std::unexpected(trashed.error());
    return std::monostate{};
  });
  auto done = co_await std::move(deleting);
  if (!done) co_return std::unexpected(done.error());
  co_return std::expected<void, std::string>{};
}

rt::Task<std::expected<ipc::Json, std::string>> transcript_command(ipc::Call&, std::string id) {
  auto reading = rt::off_runtime_expected([id]() -> std::expected<ipc::Json, std::string> {
    auto transcript = read_transcript(id);
    if (!transcript) return std::unexpected(transcript.error());
    return transcript->to_json();
  });
  co_return co_await std::move(reading);
}

// The session saved again from its audio (the capture is not being stopped now); the
// transcription then runs on without this command.
rt::Task<std::expected<void, std::string>> retranscribe_command(ipc::Call& call, std::shared_ptr<RecordingState> state,
                                                                std::string id) {
  auto saving = finish_recording(call.app, std::move(state), std::move(id), false);
  co_return co_await std::move(saving);
}

rt::Task<std::expected<ipc::Json, std::string>> set_summary_command(ipc::Call&, std::string id,
                                                                    std::string markdown) {
  auto writing = rt::off_runtime_expected([id, markdown = std::move(markdown)]() -> std::expected<ipc::Json, std::string> {
    auto meta = write_summary(id, markdown);
    if (!meta) return std::unexpected(meta.error());
    return meta->to_json();
  });
  co_return co_await std::move(writing);
}

rt::Task<std::expected<std::string, std::string>> get_summary_command(ipc::Call&, std::string id) {
  auto reading = rt::off_runtime_expected([id] { return read_summary(id); });
  co_return co_await std::move(reading);
}

}  // namespace

std::expected<std::vector<RecordingMeta>, std::string> list_sessions(RecordingState& state) {
  auto root = recordings_root();
  if (!root) return std::unexpected(root.error());
  std::vector<RecordingMeta> out;
  std::error_code ec;
  fs::directory_iterator it(*root, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code kind_ec;
    if (!fs::is_directory(it->path(), kind_ec)) continue;
    auto meta = listed(state, korvelith_core::utf8::lossy(it->path().filename().native()));
    if (meta) out.push_back(std::move(*meta));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const RecordingMeta& a, const RecordingMeta& b) { return a.started_at_ms > b.started_at_ms; });
  return out;
}

std::expected<RecordingMeta, std::string> edit_session(std::string_view id, std::span<const MetaEdit> edits) {
  if (!valid_session_id(id)) return std::unexpected(fmt::format("invalid recording id: {}", id));
  return update_meta(id, [edits](RecordingMeta& meta) { return apply_edits(meta, edits); });
}

std::expected<void, std::string> trash_session(const std::shared_ptr<RecordingState>& state, std::string_view id) {
  if (!valid_session_id(id)) return std::unexpected(fmt::format("invalid recording id: {}", id));
  if (!state->begin_transcription(id)) return std::unexpected(std::string("recording is saving or transcribing"));
  TranscriptionGuard mark(state, std::string(id));
  if (state->is_capturing(id)) return std::unexpected(std::string("recording is still capturing"));
  auto dir = session_dir(id);
  if (!dir) return std::unexpected(dir.error());
  if (auto moved = korvelith_native::trash::move_to_trash(*dir); !moved)
    return std::unexpected("trash: " + moved.error());
  return {};
}

std::expected<TranscriptFile, std::string> read_transcript(std::string_view id) {
  auto dir = session_dir(id);
  if (!dir) return std::unexpected(dir.error());
  const fs::path path = *dir / "whisper_transcript.json";
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return TranscriptFile{};
  auto text = read_text(path, kMaxTranscriptBytes);
  if (!text) return std::unexpected("read transcript: " + text.error());
  auto transcript = TranscriptFile::parse(*text);
  if (!transcript) return std::unexpected("parse transcript: " + transcript.error());
  return transcript;
}

std::expected<RecordingMeta, std::string> write_summary(std::string_view id, std::string_view markdown) {
  auto dir = session_dir(id);
  if (!dir) return std::unexpected(dir.error());
  const fs::path path = *dir / "summary.md";
  // Staged and renamed into place: the owner's previous summary survives a crash or a
  // full disk during the write.
  if (auto written = write_file_atomic(path, markdown, "write summary"); !written) {
    const std::string& error = written.error();
    return std::unexpected(error.starts_with("write summary: ") ? error : "write summary: " + error);
  }
  return update_meta(id, [summary = korvelith_core::utf8::lossy(path.native())](RecordingMeta& meta) -> Outcome {
    meta.summary_path = summary;
    return {};
  });
}

std::expected<std::string, std::string> read_summary(std::string_view id) {
  auto dir = session_dir(id);
  if (!dir) return std::unexpected(dir.error());
  const fs::path path = *dir / "summary.md";
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::string();
  auto text = read_text(path, kMaxSummaryBytes);
  if (!text) return std::unexpected("read summary: " + text.error());
  if (!korvelith_core::utf8::valid(*text)) return std::unexpected(std::string("read summary: the file is not valid UTF-8"));
  return text;
}

void install_library_commands(ipc::Dispatcher& dispatcher, AppState&) {
  auto state = ipc::state<RecordingState>("state");
  dispatcher.handle("recording_list", list_command, state);
  dispatcher.handle("recording_update", update_command, ipc::arg<std::string>("id"),
                    ipc::arg<std::vector<MetaEdit>>("edits"));
  dispatcher.handle("recording_delete", delete_command, state, ipc::arg<std::string>("id"));
  dispatcher.handle("recording_get_transcript", transcript_command, ipc::arg<std::string>("id"));
  dispatcher.handle("recording_retranscribe", retranscribe_command, state, ipc::arg<std::string>("id"));
  dispatcher.handle("recording_set_summary", set_summary_command, ipc::arg<std::string>("id"),
                    ipc::arg<std::string>("markdown"));
  dispatcher.handle("recording_get_summary", get_summary_command, ipc::arg<std::string>("id"));
  install_import_command(dispatcher);
}

}  // namespace korvelith_lib::recording
