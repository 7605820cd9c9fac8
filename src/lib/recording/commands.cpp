// Starting and stopping a meeting recording: a new session folder with its record, the
// recording's own microphone stream, system audio beside it when asked for (the owner is
// warned and the microphone recorded alone when that fails), the capture writer, an
// optional call watch, and the indicator; the stop is the save.

#include <fmt/format.h>
#include "korvelith_lib/core/event_names.hpp"

#include <optional>
#include <string>
#include <vector>

#include "korvelith_core/log.hpp"
#include "korvelith_core/uuid.hpp"
#include "korvelith_lib/audio/mic_worker.hpp"
#include "korvelith_lib/audio/system_audio.hpp"
#include "korvelith_lib/capture/capture.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"
#include "korvelith_lib/recording/commands.hpp"
#include "korvelith_lib/recording/save.hpp"
#include "korvelith_lib/recording/state.hpp"
#include "korvelith_lib/recording/store.hpp"
#include "korvelith_lib/shell/indicator.hpp"
#include "korvelith_lib/voice_chat/voice_chat.hpp"

namespace korvelith_lib::recording {

namespace rt = korvelith_core::rt;
namespace sa = audio::system_audio;

namespace {

using StartResult = std::expected<RecordingMeta, std::string>;

struct StartArgs {
  std::optional<std::string> label;
  bool system_audio = false;
  std::optional<std::string> calendar_event_id;
  std::optional<std::string> calendar_account_id;
  std::vector<std::string> call_apps;
};

// System audio beside the microphone, or none with the owner told why: `sys` becomes the
// start line's word for what happened.
std::optional<sa::SystemAudioWorker> open_system_audio(AppState& app, const std::string& id, std::string& sys) {
  auto give_up = [&](const std::string& detail, const std::string& error, bool hint) {
    korvelith_core::log::line("recording", "system audio " + detail);
    if (hint)
      korvelith_core::log::line("recording",
                                "hint: system audio is recorded from the monitor of the default output; check that "
                                "the sound server has an output device (pactl list short sinks).");
    sys = "failed (" + detail + ")";
    RecordingWarn warning{id, "system_audio_unavailable",
                          fmt::format("System audio could not be captured ({}). Recording the microphone only.", error)};
    app.events().emit(event_names::kRecordingWarn, warning.to_json());
  };
  // The far side of a call lost mid-meeting is said once; the microphone records on.
  auto built = sa::SystemAudioWorker::build([&events = app.events(), id](const std::string& description) {
    RecordingWarn warning{id, "system_audio_stream_failed",
                          fmt::format("System audio capture stopped ({}). Recording the microphone only.", description)};
    events.emit(event_names::kRecordingWarn, warning.to_json());
  });
  if (!built) {
    const std::string error = built.error().message();
    // The owner reads what is missing, not the stage that found it.
    give_up("build failed: " + error, built.error().text == sa::kNoOutput ? std::string(sa::kNoOutput) : error, true);
    return std::nullopt;
  }
  if (auto started = built->start(); !started) {
    const std::string error = started.error().message();
    give_up("start failed: " + error, error, false);
    return std::nullopt;  // the worker's drop releases its stream
  }
  sys = "on";
  return std::move(*built);
}

// The start's steps, all of which may block (the microphone's reply, the monitor stream,
// the files): run on the blocking pool.
StartResult start_blocking(AppState& app, const std::shared_ptr<RecordingState>& state, const StartArgs& args) {
  auto reservation = state->reserve_start();
  if (!reservation) return std::unexpected(reservation.error());
  const std::string id = korvelith_core::uuid_v4();
  // Before meta.json says recording: a listing meanwhile must not take it for a
  // recording left behind.
  reservation->name(id);
  const std::int64_t started_at_ms = now_ms();
  auto folder = session_dir(id);
  if (!folder) return std::unexpected(folder.error());

  // The meeting takes the microphone from a spoken conversation, even if it then fails.
  voice_chat::end(app, std::string("a meeting recording started"));
  auto mic = audio::MicWorker::spawn();
  if (auto opened = mic.start(app.events()); !opened) return std::unexpected(opened.error().owner_text());

  std::string sys = "off";
  std::optional<sa::SystemAudioWorker> system;
  if (args.system_audio) system = open_system_audio(app, id, sys);

  RecordingMeta meta;
  meta.id = id;
  meta.label = args.label;
  meta.started_at_ms = started_at_ms;
  meta.duration_ms = 0;
  meta.status = RecordingStatus::recording();
  meta.audio_path = (*folder / "audio.wav").string();
  meta.whisper_transcript_path = (*folder / "whisper_transcript.json").string();
  meta.calendar_event_id = args.calendar_event_id;
  meta.calendar_account_id = args.calendar_account_id;
  if (auto written = write_meta(meta); !written) return std::unexpected(written.error());

  auto writer = capture::CaptureWriter::spawn(*folder, std::move(mic), std::move(system));
  if (!writer) return std::unexpected(writer.error());
  std::optional<CallWatch> watch;
  if (!args.call_apps.empty()) watch = CallWatch::spawn(app, state, id, args.call_apps);
  if (state->test_hooks.start_written) state->test_hooks.start_written(id);

  // Under the lock the save takes to hide the indicator and announce the stop.
  state->with_active([&](RecordingState::ActiveMap& active) {
    active.try_emplace(id, std::move(*writer), std::move(watch));
    app.events().emit(event_names::kRecordingStarted, ProgressPayload{id, RecordingStatus::recording()}.to_json());
    indicator::show(app, true);
  });
  korvelith_core::log::info("recording", "start id={} label={:?} mic=on sys={}", id, args.label.value_or(""), sys);
  return meta;
}

rt::Task<std::expected<ipc::Json, std::string>> start(ipc::Call& call, std::shared_ptr<RecordingState> state, std::optional<std::string> label,
                            std::optional<bool> capture_system_audio, std::optional<std::string> calendar_event_id,
                            std::optional<std::string> calendar_account_id,
                            std::optional<std::vector<std::string>> call_apps) {
  StartArgs args{std::move(label), capture_system_audio.value_or(false), std::move(calendar_event_id),
                 std::move(calendar_account_id), call_apps.value_or(std::vector<std::string>{})};
  auto job = rt::off_runtime_expected(
      [&app = call.app, state, args = std::move(args)] { return start_blocking(app, state, args); });
  auto done = co_await std::move(job);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return done->to_json();
}

rt::Task<std::expected<void, std::string>> stop(ipc::Call& call, std::shared_ptr<RecordingState> state,
                                                std::string id) {
  auto saving = finish_recording(call.app, std::move(state), std::move(id), true);
  co_return co_await std::move(saving);
}

}  // namespace

void install_recording_commands(ipc::Dispatcher& dispatcher, AppState&) {
  dispatcher.handle("recording_start", start, ipc::state<RecordingState>("state"), ipc::opt<std::string>("label"),
                    ipc::opt<bool>("captureSystemAudio"), ipc::opt<std::string>("calendarEventId"),
                    ipc::opt<std::string>("calendarAccountId"), ipc::opt<std::vector<std::string>>("callApps"));
  dispatcher.handle("recording_stop", stop, ipc::state<RecordingState>("state"), ipc::arg<std::string>("id"));
}

}  // namespace korvelith_lib::recording
