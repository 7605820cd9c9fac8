/*
 * Answers the microphone and system-audio permission commands and opens the matching settings. A
 * system-audio verdict is kept twice: in a flag file under the config root, which outlasts the
 * process, and in SYSTEM_AUDIO_VERIFIED, which covers this run. The status command reads the file
 * first and, only when that says granted, goes on to this run's verdict and then to a live probe.
 * A probe that ran writes its result back to both places. The handlers move the blocking work to
 * the pool and await it there.
 */
#include "korvelith_lib/recording/permissions.hpp"

#include <array>
#include <fstream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "korvelith_core/atomic_file.hpp"
#include "korvelith_core/fsguard.hpp"
#include "korvelith_core/log.hpp"
#include "korvelith_core/process.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_core/sidecar.hpp"
#include "korvelith_core/utf8.hpp"
#include "korvelith_lib/audio/system_audio.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"
#include "korvelith_native/calendar.hpp"
#include "korvelith_native/desktop_services.hpp"
#include "korvelith_native/meetings.hpp"

namespace korvelith_lib::recording {

namespace fs = std::filesystem;
namespace rt = korvelith_core::rt;
namespace process = korvelith_core::process;
using korvelith_core::log::line;

VerifiedCell SYSTEM_AUDIO_VERIFIED;

Verified VerifiedCell::get() {
  std::lock_guard lock(mutex);
  return value;
}

// Nothing here leads back to NotVerified: after the first call, get() reports one of the two
// verdicts for the rest of the run.
void VerifiedCell::set(bool granted) {
  std::lock_guard lock(mutex);
  value = granted ? Verified::Granted : Verified::NotGranted;
}

namespace {

constexpr std::string_view kFlagName = "system_audio_granted";
// How long a status check listens for a first sample. With the 100 ms poll that is about twelve
// looks at the buffer before silence counts as not granted.
constexpr auto kStatusProbe = std::chrono::milliseconds(1200);
constexpr auto kRequestProbe = std::chrono::milliseconds(8000);
constexpr auto kPoll = std::chrono::milliseconds(100);

// Takes the buffer's own mutex, because the worker may be adding samples meanwhile. The cast is
// there because the probe sees the buffer through a const reference.
bool holds_a_sample(const audio::system_audio::TapBuffer& buffer) {
  std::lock_guard lock(const_cast<std::mutex&>(buffer.mutex));
  return !buffer.samples.empty();
}

// Owns the child until the wait is over, so the finished process does not stay behind as a zombie.
// Its exit status is dropped.
rt::Task<void> reap(process::Child child) {
  auto waited = child.async_wait();
  (void)co_await std::move(waited);
}

// The desktop's sound settings, the first of its programs that starts. Not waited for:
// the owner closes it when done, and a task of the runtime reaps it then.
std::expected<void, std::error_code> start_sound_settings() {
  struct Program {
    const char* name;
    std::vector<std::string> args;
  };
  // In order of preference: the second is tried only when the first cannot be spawned. A program
  // that starts and then exits with an error still counts as started.
  const std::array<Program, 2> programs{{{"gnome-control-center", {"sound"}}, {"pavucontrol", {}}}};
  // Each failed spawn overwrites this, so the caller sees the error of the last program tried.
  std::error_code last = std::make_error_code(std::errc::no_such_file_or_directory);
  for (const auto& program : programs) {
    process::Command command(program.name);
    // Its own session: the owner's settings window is no part of our process group, and
    // nothing of it reaches our standard output (korvelithctl's replies).
    command.args(program.args).std_in(process::Stdio::Null).std_out(process::Stdio::Null).new_session(true);
    // The lambda limits the spawn guard to the spawn itself; it is released before the reaper is
    // set up or the next program is tried.
    auto spawned = [&] {
      auto guard = korvelith_core::sidecar::spawn_guard();
      return process::Child::spawn(command);
    }();
    if (!spawned) {
      last = spawned.error();
      continue;
    }
    rt::spawn("reap sound settings", reap(std::move(*spawned)));
    return {};
  }
  return std::unexpected(last);
}

std::expected<void, std::string> open_calendar_folder() {
  const auto settings = korvelith_native::calendar::Settings::from_environment();
  if (settings.folders.empty())
    return std::unexpected(std::string("failed to open the calendar folder: no calendar folder is configured"));
  const fs::path& folder = settings.folders.front();
  std::error_code ec;
  // A check that fails with an error reads as missing too, so ensure_dir runs and its message is
  // the one reported. Only the first configured folder is ever created or opened here.
  if (!fs::exists(folder, ec)) {
    if (auto made = korvelith_core::atomic_file::ensure_dir(folder, korvelith_core::atomic_file::Mode::Private);
        !made)
      return std::unexpected("failed to open the calendar folder: " + made.error().message);
  }
  if (auto opened = korvelith_native::open_uri(korvelith_native::file_uri(folder.string())); !opened)
    return std::unexpected("failed to open the calendar folder: " + opened.error());
  return {};
}

// The status command after the flag file said "granted": this run's answer, else a probe.
rt::Task<std::expected<bool, std::string>> verified_or_probe() {
  // A verdict reached in this run settles the answer without opening a capture. With none yet, the
  // flag file alone is not enough and the probe decides.
  switch (SYSTEM_AUDIO_VERIFIED.get()) {
    case Verified::Granted: co_return true;
    case Verified::NotGranted: co_return false;
    case Verified::NotVerified: break;
  }
  auto job = rt::off_runtime_expected([] {
    auto probed = probe_system_audio_frames(kStatusProbe);
    // A probe that could not be built or started says nothing about the permission: its error goes
    // to the caller, and both the file and this run's verdict stay as they were.
    if (probed) record_system_audio_grant(*probed);
    return probed;
  });
  co_return co_await std::move(job);
}

}  // namespace

// Creates the config root when needed, so even reading the flag can make that directory. Without a
// usable root the readers answer false and the writer does nothing.
std::optional<fs::path> system_audio_grant_flag_path() {
  auto root = korvelith_core::fsguard::config_root();
  if (!root) return std::nullopt;
  if (auto made = korvelith_core::atomic_file::ensure_dir(*root); !made) return std::nullopt;
  return *root / kFlagName;
}

// Tells only that the file exists: one holding "false" is present as well, so a grant also needs
// read_system_audio_grant().
bool system_audio_grant_flag_present() {
  auto path = system_audio_grant_flag_path();
  if (!path) return false;
  std::error_code ec;
  return fs::exists(*path, ec);
}

bool read_system_audio_grant() {
  auto path = system_audio_grant_flag_path();
  if (!path) return false;
  // The flag is four or five letters: a longer file is not a grant, and is not read whole.
  std::ifstream in(*path, std::ios::binary);
  if (!in) return false;
  std::string text(4096, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the eof and fail bits, which is the normal case, so only
  // bad() counts as a read error. gcount() then cuts the text to what was read, 4 bytes for
  // "true".
  if (in.bad()) return false;
  text.resize(static_cast<std::size_t>(in.gcount()));
  return korvelith_core::utf8::trim_space(text) == "true";
}

void write_system_audio_grant(bool granted) {
  auto path = system_audio_grant_flag_path();
  if (!path) return;
  (void)korvelith_core::atomic_file::write(*path, granted ? "true" : "false");
}

// A false stored here makes the status command answer no without probing, until a later request or
// recording stores true.
void record_system_audio_grant(bool granted) {
  write_system_audio_grant(granted);
  SYSTEM_AUDIO_VERIFIED.set(granted);
}

// Judges the grant by whether samples arrive: true once the buffer is not empty, even if the
// samples are silent, and false when the whole timeout passes without one. An error means the
// capture never ran. It sleeps on the calling thread, so call it from the blocking pool.
std::expected<bool, std::string> probe_system_audio_frames(std::chrono::milliseconds timeout) {
  auto worker = audio::system_audio::SystemAudioWorker::build();
  if (!worker) {
    line("system-audio", "probe: build failed: " + worker.error().message());
    return std::unexpected("build failed: " + worker.error().message());
  }
  if (auto started = worker->start(); !started) {
    line("system-audio", "probe: start failed: " + started.error().message());
    worker->cleanup();
    return std::unexpected("start failed: " + started.error().message());
  }
  // Used only up to the last look at the samples: stop() below consumes the worker, so the result
  // is settled before it.
  const auto& buffer = *worker->buffer();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline && !holds_a_sample(buffer)) std::this_thread::sleep_for(kPoll);
  // A sample that came just as the deadline passed still counts.
  const bool heard = holds_a_sample(buffer);
  (void)std::move(*worker).stop();
  return heard;
}

// The anchor must match exactly, case included; any other is refused. System audio has no anchor
// here, as its command starts the sound settings directly.
std::expected<void, std::string> open_privacy_pane(std::string_view anchor) {
  if (anchor == "Privacy_Calendars") return open_calendar_folder();
  if (anchor == "Privacy_Microphone") {
    if (auto started = start_sound_settings(); !started)
      return std::unexpected("failed to open the sound settings: " + started.error().message());
    return {};
  }
  return std::unexpected("no settings page for " + std::string(anchor));
}

void install_permission_commands(ipc::Dispatcher& dispatcher, AppState&) {
  using Answer = rt::Task<std::expected<bool, std::string>>;
  // The sound server is asked on the blocking pool, never on a runtime thread.
  dispatcher.handle("microphone_access_status", [](ipc::Call&) -> Answer {
    auto job = rt::off_runtime<std::int32_t>(korvelith_native::meetings::microphone_status);
    auto status = co_await std::move(job);
    if (!status) co_return std::unexpected(status.error());
    // Every status but kGranted becomes false, so the caller cannot tell the others apart.
    co_return *status == korvelith_native::meetings::kGranted;
  });
  dispatcher.handle("microphone_request_access", [](ipc::Call&) -> Answer {
    auto job = rt::off_runtime<bool>(korvelith_native::meetings::microphone_request_blocking);
    auto granted = co_await std::move(job);
    if (!granted) co_return std::unexpected(granted.error());
    co_return *granted;
  });
  // Starting a program (and opening a folder) waits on the spawn lock and the desktop:
  // the blocking pool.
  dispatcher.handle("microphone_open_settings", [](ipc::Call&) -> rt::Task<std::expected<void, std::string>> {
    auto job = rt::off_runtime<std::expected<void, std::string>>([] { return open_privacy_pane("Privacy_Microphone"); });
    auto opened = co_await std::move(job);
    // Two layers of result: `opened` tells whether the job ran at all, `*opened` what opening the
    // pane gave.
    if (!opened) co_return std::unexpected(opened.error());
    co_return *opened;
  });
  dispatcher.handle("system_audio_access_status", [](ipc::Call&) -> Answer {
    auto job = rt::off_runtime<bool>([] { return system_audio_grant_flag_present() && read_system_audio_grant(); });
    auto flagged = co_await std::move(job);
    if (!flagged) co_return std::unexpected(flagged.error());
    // Without a stored grant the answer is no at once, so a mere status query opens no capture.
    if (!*flagged) co_return false;
    auto answer = verified_or_probe();
    co_return co_await std::move(answer);
  });
  dispatcher.handle("system_audio_request_access", [](ipc::Call&) -> Answer {
    line("system-audio", "request: probing (will surface prompt)");
    // Looks at neither the flag nor this run's verdict: each request probes anew, so it can turn
    // an earlier no into a grant and the other way round.
    auto job = rt::off_runtime_expected([] {
      auto probed = probe_system_audio_frames(kRequestProbe);
      if (probed) {
        line("system-audio", std::string("request: complete (granted=") + (*probed ? "true" : "false") + ")");
        record_system_audio_grant(*probed);
      }
      return probed;
    });
    co_return co_await std::move(job);
  });
  // The desktop has no page per permission: system audio is set up in the sound settings.
  dispatcher.handle("system_audio_open_settings", [](ipc::Call&) -> rt::Task<std::expected<void, std::string>> {
    // Only success or failure survives the conversion to bool, hence the fixed message below in
    // place of the start error.
    auto job = rt::off_runtime<bool>([] { return start_sound_settings().has_value(); });
    auto started = co_await std::move(job);
    if (!started) co_return std::unexpected(started.error());
    if (!*started) co_return std::unexpected(std::string("failed to open the sound settings"));
    co_return std::expected<void, std::string>{};
  });
}

}  // namespace korvelith_lib::recording
