#pragma once

// A transcribed session's `audio.wav` replaced by a lossless `audio.flac` in the same
// folder. The WAV goes only once the FLAC file is durably in place, proven to decode to
// the same samples and named in `meta.json`; a run cut short anywhere leaves a folder
// that archiving again puts right.

#include <expected>
#include <filesystem>
#include <string>

namespace korvelith_lib::recording {

// Blocks (run it on the blocking pool). A folder without `audio.wav`, or whose WAV holds
// no samples, is left as it is and counts as success. Failures: "wav open: …", "wav
// read: …", the encoder's text, "create staging file: …", "write audio.flac: …", "sync
// file: …", "commit {path}: …", the folder sync's text, the record store's texts ("read
// meta: …", "parse meta: …", "write meta: …"), "remove audio.wav: …".
std::expected<void, std::string> archive_session(const std::filesystem::path& folder);

}  // namespace korvelith_lib::recording
