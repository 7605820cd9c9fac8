#pragma once

// The owner's library of meeting recordings: listing every session (and mending those an
// earlier run left half-way), editing a record, moving a session to the Trash, reading
// its transcript and its summary, and importing an audio file as a new session.
//
// The functions below do file work and block; the commands run them on the blocking pool.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvelith_lib/recording/records.hpp"
#include "korvelith_lib/recording/state.hpp"

namespace korvelith_lib {
class AppState;
}
namespace korvelith_lib::ipc {
class Dispatcher;
}

namespace korvelith_lib::recording {

// What a session left in a recording or transcribing status by an earlier run says once
// the library finds it.
inline constexpr std::string_view kInterruptedText =
    "recording or transcription was interrupted; retry transcription to recover saved audio";

// Every session with a readable record, newest first (equal starts in folder order). A
// transcribing session shows its live progress; one that says recording or transcribing
// while nothing works on it is marked failed on disk first, and one at rest loses the
// unfinished transcript an interrupted retry left beside its own. Unreadable entries are
// left out with a log line; an unlistable root lists nothing.
std::expected<std::vector<RecordingMeta>, std::string> list_sessions(RecordingState& state);

// The library's edits applied in order to the session's record; one failing edit writes
// nothing.
std::expected<RecordingMeta, std::string> edit_session(std::string_view id, std::span<const MetaEdit> edits);

// Moves a session's folder to the Trash, holding the session's transcription mark
// meanwhile so no save or transcription of it can start.
std::expected<void, std::string> trash_session(const std::shared_ptr<RecordingState>& state, std::string_view id);

// The session's transcript; none written yet gives no segments.
std::expected<TranscriptFile, std::string> read_transcript(std::string_view id);

// `summary.md` written whole (a crash leaves the old text or the new one), then the
// record pointed at it.
std::expected<RecordingMeta, std::string> write_summary(std::string_view id, std::string_view markdown);
// The text of `summary.md`; empty when there is none.
std::expected<std::string, std::string> read_summary(std::string_view id);

// Installs the library, import and summary commands.
void install_library_commands(ipc::Dispatcher& dispatcher, AppState& app);
// `recording_import`: an audio file the owner may read becomes a new session, decoded,
// kept as its `audio.wav` and handed to the transcription.
void install_import_command(ipc::Dispatcher& dispatcher);

}  // namespace korvelith_lib::recording
