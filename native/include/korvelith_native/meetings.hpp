#pragma once

// What the meeting features need of the desktop: the microphone's status, the processes
// that record from a microphone, the computer's own calendars and their changes. Data
// comes back as compact JSON texts (none where there is no data), the forms the app's
// readers parse, so they can be fed a text in tests as well.
//
// Microphone users come from the sound server (its recording streams that are running,
// not on a monitor and not our own, one record per process), each attributed to the
// application the owner sees: the nearest of the process and its ancestors that owns a
// top-level X11 window. Window titles are never read; they change with the document.

#include <korvelith_core/json.hpp>

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvelith_native::meetings {

// Permission status codes, shared by the microphone and the calendars.
enum PermissionStatus : std::int32_t {
  kGranted = 0,
  kDenied = 1,
  kRestricted = 2,
  kNotDetermined = 3,
  kWriteOnly = 4,
};

// ---- Microphone ------------------------------------------------------------------------

// kGranted when the sound server answers and its default input is a real source (not the
// monitor of an output); kDenied otherwise. Nobody is asked: a desktop sound server has no
// per-application permission.
std::int32_t microphone_status();
// True when the status is then kGranted.
bool microphone_request_blocking();

// A JSON array of {"pid", "bundle_id", "name", "is_app"} objects, one per process using
// a microphone; none when the sound server cannot be asked. Blocks (at most a few
// seconds); call it off the main thread.
std::optional<std::string> mic_users_json();

// ---- The pieces of mic_users_json, for tests and benchmarks -----------------------------

// One process recording from a real source, as the sound server describes it.
struct Recorder {
  std::int32_t pid = 0;
  std::string binary;    // application.process.binary; may be empty
  std::string app_name;  // application.name; may be empty
};

// The processes recording from a real source now (streams that are corked, on a monitor
// or of `own_pid` left out), one entry per process; fails with the reason when the sound
// server cannot be asked.
std::expected<std::vector<Recorder>, std::string> recorders(pid_t own_pid);

// The owners of the top-level windows of the X display (pid → the window's X11 class,
// empty when it has none); empty without a display.
using WindowOwners = std::map<std::int32_t, std::string>;
WindowOwners window_owners();

struct MicUser {
  std::int32_t pid = 0;
  std::string bundle_id;
  std::string name;
  bool is_app = false;
  bool operator==(const MicUser&) const = default;
};

// Attributes each recorder through `proc_root` (a /proc folder: PID/stat, PID/cgroup,
// PID/comm), in the recorders' order.
std::vector<MicUser> attribute(const std::vector<Recorder>& recorders, const WindowOwners& owners,
                               const std::filesystem::path& proc_root = "/proc");
// The list as the JSON array mic_users_json gives, keys in the order pid, bundle_id,
// name, is_app.
korvelith_core::json::OrderedJson to_json(const std::vector<MicUser>& users);

// The application id of the systemd unit a process runs in, from the text of its
// /proc/PID/cgroup: "app-flatpak-{id}-N.scope", "app-{launcher}-{id}-N.scope",
// "app-{id}@N.service" and the like, with systemd's \xNN escapes undone.
std::optional<std::string> scope_app_id(std::string_view cgroup);

// The known call applications, one id however they are installed, from the document
// the web UI also imports.
struct CallApp {
  std::string id;  // also the Flatpak id
  std::string name;
  std::vector<std::string> desktop_ids;
  std::vector<std::string> x11_classes;
  std::vector<std::string> executables;
};
const std::vector<CallApp>& call_apps();
std::string_view call_apps_document();

// ---- Calendars --------------------------------------------------------------------------

// Over the local calendar store (korvelith_native::calendar) with the settings of the
// environment, read again on every call. Status: kGranted, kDenied or kNotDetermined.
std::int32_t calendar_status();
// Creates the first configured folder (0700) when none of them exists; true when the
// status is then kGranted.
bool calendar_request_blocking();
// A JSON array of event objects (15 keys; attendees of 4, an organizer of 3) for the
// occurrences between the two instants (seconds since 1970); none unless kGranted.
std::optional<std::string> calendar_events_json(double start_seconds, double end_seconds);
// A JSON array of calendar objects (5 keys); none unless kGranted.
std::optional<std::string> calendar_calendars_json();
// Watches every configured folder that exists (and the one a request creates later) and
// calls `callback` after each change, one call at a time, on a watcher thread. Only the
// first call of the process starts anything; the callbacks of later calls are never used.
void calendar_watch_start(std::function<void()> callback);

// ---- Notifications ----------------------------------------------------------------------

// Desktop notifications show while the app is focused as well; always true.
bool notify_present_always();

}  // namespace korvelith_native::meetings
