#pragma once

// Whether the recorder may capture the microphone and the system's audio, asking for it,
// and opening the desktop's settings for it.
//
// On this desktop the microphone is allowed while the sound server has a real default
// source; nobody is asked. System audio is the default output's monitor: no query says
// whether it works, so it is learnt by capturing for a moment and seeing whether any
// sample (silence too) arrives. The answer is kept across runs in the flag file
// "system_audio_granted" of the configuration folder and, for this run, in
// SYSTEM_AUDIO_VERIFIED; both are always written together with the same answer.

#include <chrono>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace korvelith_lib {
class AppState;
}
namespace korvelith_lib::ipc {
class Dispatcher;
}

namespace korvelith_lib::recording {

// What this run has learnt about system-audio capture.
enum class Verified { NotVerified, Granted, NotGranted };

struct VerifiedCell {
  std::mutex mutex;  // held only to read or replace the value
  Verified value = Verified::NotVerified;

  Verified get();
  void set(bool granted);
};
extern VerifiedCell SYSTEM_AUDIO_VERIFIED;

// The flag file's path, its folder created with its parents; none without a home folder
// or when the folder cannot be made.
std::optional<std::filesystem::path> system_audio_grant_flag_path();
bool system_audio_grant_flag_present();
// Granted only when the file, trimmed of white space, reads "true".
bool read_system_audio_grant();
// "true" or "false"; a failure is ignored.
void write_system_audio_grant(bool granted);
// The flag file and SYSTEM_AUDIO_VERIFIED, both to `granted`.
void record_system_audio_grant(bool granted);

// Captures the system's audio until a first sample arrives or `timeout` passes; whether
// one arrived. Blocks: run it on the blocking pool. "build failed: …", "start failed: …".
std::expected<bool, std::string> probe_system_audio_frames(std::chrono::milliseconds timeout);

// Opens the desktop's page for a privacy anchor: "Privacy_Microphone" starts the sound
// settings, "Privacy_Calendars" opens the calendar folder.
std::expected<void, std::string> open_privacy_pane(std::string_view anchor);

// The six commands of the capture permissions.
void install_permission_commands(ipc::Dispatcher& dispatcher, AppState& app);

}  // namespace korvelith_lib::recording
