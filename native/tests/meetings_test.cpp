// Who records from a microphone, against a real PulseAudio server of the test's own and
// a fake /proc; the microphone's status; the calendar functions over fixture folders and
// their watch.

#include "korvelith_native/meetings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "korvelith_core/process.hpp"
#include "korvelith_native/audio.hpp"
#include "korvelith_testing/pulse.hpp"
#include "korvelith_testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
namespace m = korvelith_native::meetings;
namespace proc = korvelith_core::process;
using korvelith_testing::eventually;
using korvelith_testing::PulseTestServer;
using korvelith_testing::ScopedEnv;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;
using Json = nlohmann::json;

// A recording client in a child process, ended when the object goes.
class Client {
 public:
  explicit Client(proc::Command cmd) {
    cmd.std_in(proc::Stdio::Piped).std_out(proc::Stdio::Null).std_err(proc::Stdio::Null).kill_on_drop(true);
    auto child = proc::Child::spawn(cmd);
    EXPECT_TRUE(child) << cmd.program();
    if (child) child_.emplace(std::move(*child));
  }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  void end() { child_.reset(); }

 private:
  std::optional<proc::Child> child_;
};

proc::Command parecord(std::vector<std::string> args = {}) {
  proc::Command cmd("parecord");
  cmd.arg("--raw").args(args);
  return cmd;
}

proc::Command probe(std::vector<std::string> args = {}) {
  proc::Command cmd((korvelith_testing::binary_dir() / "tools/record-probe/record-probe").string());
  cmd.args(args);
  return cmd;
}

bool has(const std::vector<int>& pids, int pid) { return std::find(pids.begin(), pids.end(), pid) != pids.end(); }

Json users() {
  auto text = m::mic_users_json();
  EXPECT_TRUE(text);
  return text ? Json::parse(*text) : Json::array();
}

std::optional<Json> user_of(const Json& list, int pid) {
  for (const auto& u : list)
    if (u.at("pid") == pid) return u;
  return std::nullopt;
}

// This process runs in no desktop unit (a container, a CI runner), so its children are
// attributed to nothing.
bool outside_any_app_unit() {
  auto file = korvelith_testing::read_file("/proc/self/cgroup");
  return !m::scope_app_id(file);
}

TEST(MicUsers, ListsARecorderWithThePidTheServerShowsUntilItEnds) {
  PulseTestServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  EXPECT_EQ(users(), Json::array());

  Client rec(parecord());
  ASSERT_TRUE(eventually([&] { return has(server.recording_pids(), rec.pid()); })) << server.log();
  auto listed = user_of(users(), rec.pid());
  ASSERT_TRUE(listed) << users();
  EXPECT_EQ(listed->size(), 4u);
  if (outside_any_app_unit()) {
    EXPECT_EQ(listed->at("bundle_id"), "proc:parecord");
    EXPECT_EQ(listed->at("name"), "parecord");
    EXPECT_EQ(listed->at("is_app"), false);
  }

  rec.end();
  EXPECT_TRUE(eventually([&] { return !user_of(users(), rec.pid()); }));
}

TEST(MicUsers, LeavesOutCorkedStreamsMonitorsAndOurOwn) {
  PulseTestServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  Client live(probe());
  Client corked(probe({"--corked"}));
  Client monitor(parecord({"--device=spk.monitor"}));
  auto own = korvelith_native::audio::RecordStream::open({});
  ASSERT_TRUE(own) << own.error().message;
  ASSERT_TRUE(eventually([&] {
    auto pids = server.recording_pids();
    return has(pids, live.pid()) && has(pids, corked.pid()) && has(pids, monitor.pid()) && has(pids, getpid());
  })) << server.log();

  // The live stream proves the others were there to be seen.
  const Json list = users();
  ASSERT_EQ(list.size(), 1u) << list;
  EXPECT_EQ(list[0].at("pid"), live.pid());
}

TEST(MicUsers, WithoutAServerThereIsNoList) {
  TempDir dir;
  {
    ScopedEnv nowhere("PULSE_SERVER", "unix:" + (dir / "none").string());
    EXPECT_EQ(m::mic_users_json(), std::nullopt);
    EXPECT_EQ(m::microphone_status(), m::kDenied);
    EXPECT_FALSE(m::microphone_request_blocking());
  }
  PulseTestServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  EXPECT_EQ(m::microphone_status(), m::kGranted);
  EXPECT_TRUE(m::microphone_request_blocking());
  // A monitor as the default input records what plays, not the owner.
  ASSERT_EQ(server.tool("pactl", {"set-default-source", "spk.monitor"}).status, 0);
  EXPECT_EQ(m::microphone_status(), m::kDenied);
}

TEST(MicUsers, ScopeNames) {
  const struct {
    const char* cgroup;
    std::optional<std::string> id;
  } cases[] = {
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-flatpak-us.zoom.Zoom-41234.scope\n",
       "us.zoom.Zoom"},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-org.gnome.Terminal-5.scope\n",
       "org.gnome.Terminal"},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-org.chromium.Chromium@f00d.service\n",
       "org.chromium.Chromium"},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-kde-my\\x2dtool-77.scope\n", "my-tool"},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-firefox-9.scope\n", "firefox"},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-slack.service\n", "slack"},
      // cgroup v1: the systemd hierarchy's line names the unit.
      {"4:memory:/user.slice\n1:name=systemd:/user.slice/user@1000.service/app.slice/app-gnome-discord-3.scope\n",
       "discord"},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/snap.slack.slack.scope\n", std::nullopt},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-session-manager.slice\n", std::nullopt},
      {"0::/system.slice/docker-0123abcd.scope\n", std::nullopt},
      {"0::/\n", std::nullopt},
      {"", std::nullopt},
      {"garbage without colons", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(m::scope_app_id(c.cgroup), c.id) << c.cgroup;
}

// A fake /proc: pid → (parent, comm, cgroup).
struct FakeProcess {
  int pid;
  int parent;
  std::string comm;
  std::string cgroup = "0::/\n";
};

void make_proc(const fs::path& root, const std::vector<FakeProcess>& processes) {
  for (const auto& p : processes) {
    const fs::path dir = root / std::to_string(p.pid);
    write_file(dir / "stat", std::to_string(p.pid) + " (" + p.comm + ") S " + std::to_string(p.parent) +
                                 " 1 1 0 -1 4194560 100 0 0 0\n");
    write_file(dir / "comm", p.comm + "\n");
    write_file(dir / "cgroup", p.cgroup);
  }
}

TEST(MicUsers, AttributesToTheNearestWindowOwnerAndNamesKnownAppsOnce) {
  TempDir dir;
  make_proc(dir.path(),
            {
                {100, 1, "chromium"},
                {200, 100, "chromium"},
                {300, 200, "chromium"},  // the audio process, two steps below the browser
                {400, 1, "zoom", "0::/user.slice/app.slice/app-flatpak-us.zoom.Zoom-1234.scope\n"},
                {500, 1, "recorder", "0::/app.slice/app-gnome-org.example.Recorder\\x2dPro-77.scope\n"},
                {600, 1, "arecord"},
                {700, 1, "odd (x) name"},
                {900, 1, "editor"},  // a window without a class
                {910, 900, "helper"},
                {1000, 1001, "loop-a"},
                {1001, 1000, "loop-b"},
                {1100, 1, "slack"},  // started from a terminal, known by its executable
                {1200, 1, "parecord"},
                {1300, 1, "very-long-recor"},  // the kernel keeps 15 bytes of the name
            });
  const m::WindowOwners owners{{100, "Chromium"}, {900, ""}};
  const std::vector<m::Recorder> recorders{
      {300, "chromium", "Chromium input"},
      {400, "", ""},
      {500, "/opt/recorder/bin/recorder", "Recorder"},
      {600, "/usr/bin/arecord", ""},
      {700, "", ""},
      {800, "", ""},  // gone from /proc already
      {910, "helper", "Helper"},
      {1000, "", "Looping"},
      {1100, "/usr/lib/slack/slack", "Slack Helper"},
      {1200, "pacat", "parecord"},
      {1300, "/opt/bin/very-long-recorder-tool", ""},
  };
  const std::vector<m::MicUser> want{
      {300, "org.chromium.Chromium", "Chromium", true},
      {400, "us.zoom.Zoom", "Zoom", true},
      {500, "org.example.Recorder-Pro", "Recorder", true},
      {600, "proc:arecord", "arecord", false},
      {700, "proc:odd (x) name", "odd (x) name", false},
      {800, "proc:pid 800", "pid 800", false},
      {910, "proc:helper", "Helper", true},
      {1000, "proc:loop-a", "Looping", false},
      {1100, "com.slack.Slack", "Slack", false},
      {1200, "proc:parecord", "parecord", false},
      {1300, "proc:very-long-recorder-tool", "very-long-recorder-tool", false},
  };
  EXPECT_EQ(m::attribute(recorders, owners, dir.path()), want);
  EXPECT_EQ(korvelith_core::json::dump(m::to_json({want[0]})), R"([{"pid":300,"bundle_id":"org.chromium.Chromium","name":"Chromium","is_app":true}])");
}

TEST(MicUsers, TheCallAppDocumentNamesEveryBuiltInId) {
  std::vector<std::string> ids;
  for (const auto& app : m::call_apps()) {
    ids.push_back(app.id);
    EXPECT_FALSE(app.name.empty());
    EXPECT_FALSE(app.x11_classes.empty()) << app.id;
    EXPECT_FALSE(app.executables.empty()) << app.id;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"us.zoom.Zoom", "com.slack.Slack", "com.discordapp.Discord",
                                           "com.google.Chrome", "com.microsoft.Edge", "com.brave.Browser",
                                           "org.mozilla.firefox", "org.chromium.Chromium"}));
}

// ---- Calendars -----------------------------------------------------------------------------

std::string meeting_ics() {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nX-WR-CALNAME:Work\r\n"
         "BEGIN:VEVENT\r\nUID:standup@example.com\r\nDTSTART:20260303T090000Z\r\nDTEND:20260303T093000Z\r\n"
         "SUMMARY:Standup\r\nSTATUS:CONFIRMED\r\nURL:https://meet.example.com/abc\r\n"
         "ORGANIZER;CN=Carol:mailto:carol@example.com\r\n"
         "ATTENDEE;CN=Ann;PARTSTAT=ACCEPTED:mailto:ann@example.com\r\n"
         "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

std::set<std::string> keys(const Json& object) {
  std::set<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.insert(it.key());
  return out;
}

TEST(MeetingCalendar, ObjectsOfTheFixtureFolders) {
  TempDir dir;
  write_file(dir / "cals/work.ics", meeting_ics());
  ScopedEnv folders("KORVELITH_LOCAL_CALENDARS", (dir / "cals").string());
  ASSERT_EQ(m::calendar_status(), m::kGranted);

  auto calendars = m::calendar_calendars_json();
  ASSERT_TRUE(calendars);
  const Json cals = Json::parse(*calendars);
  ASSERT_EQ(cals.size(), 1u);
  EXPECT_EQ(keys(cals[0]), (std::set<std::string>{"id", "title", "source_title", "color", "allows_modifications"}));
  EXPECT_EQ(cals[0]["title"], "Work");

  // 2026-03-03T00:00Z to 2026-03-04T00:00Z.
  auto events = m::calendar_events_json(1772496000.0, 1772582400.0);
  ASSERT_TRUE(events);
  const Json evs = Json::parse(*events);
  ASSERT_EQ(evs.size(), 1u);
  const Json& e = evs[0];
  EXPECT_EQ(keys(e), (std::set<std::string>{"id", "external_id", "calendar_id", "calendar_title", "title", "location",
                                            "notes", "url", "start_ms", "end_ms", "occurrence_ms", "all_day", "status",
                                            "attendees", "organizer"}));
  EXPECT_EQ(e["start_ms"], 1772528400000);
  EXPECT_EQ(e["status"], "confirmed");
  EXPECT_EQ(e["location"], nullptr);
  ASSERT_EQ(e["attendees"].size(), 1u);
  EXPECT_EQ(keys(e["attendees"][0]), (std::set<std::string>{"name", "email", "status", "is_current_user"}));
  EXPECT_EQ(keys(e["organizer"]), (std::set<std::string>{"name", "email", "is_current_user"}));
  EXPECT_EQ(e["organizer"]["email"], "carol@example.com");
}

TEST(MeetingCalendar, StatusAndRequest) {
  TempDir dir;
  write_file(dir / "a-file", "not a folder");
  const struct {
    std::string folders;
    std::int32_t status;
  } cases[] = {
      {(dir / "missing").string(), m::kNotDetermined},
      {(dir / "a-file").string(), m::kDenied},
      {(dir / "missing").string() + ":" + dir.path().string(), m::kGranted},
  };
  for (const auto& c : cases) {
    ScopedEnv folders("KORVELITH_LOCAL_CALENDARS", c.folders);
    EXPECT_EQ(m::calendar_status(), c.status) << c.folders;
    if (c.status != m::kGranted) {
      EXPECT_EQ(m::calendar_events_json(0, 1e10), std::nullopt);
      EXPECT_EQ(m::calendar_calendars_json(), std::nullopt);
    }
  }

  // A denied store is not made over; a missing one is created, private.
  {
    ScopedEnv folders("KORVELITH_LOCAL_CALENDARS", (dir / "a-file").string());
    EXPECT_FALSE(m::calendar_request_blocking());
  }
  ScopedEnv folders("KORVELITH_LOCAL_CALENDARS", (dir / "new/cals").string() + ":" + (dir / "other").string());
  EXPECT_TRUE(m::calendar_request_blocking());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "new/cals").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(dir / "other"));
  EXPECT_EQ(m::calendar_status(), m::kGranted);
}

// The watch is once per process, so one test holds its whole story.
std::atomic<int> first_calls{0};
std::atomic<int> second_calls{0};

TEST(MeetingCalendar, TheWatchCallsTheFirstCallbackForExistingAndRequestedFolders) {
  static TempDir dir;  // outlives the test: the process's watchers stay on it
  fs::create_directories(dir / "existing");
  {
    ScopedEnv folders("KORVELITH_LOCAL_CALENDARS", (dir / "existing").string());
    m::calendar_watch_start([] { ++first_calls; });
    m::calendar_watch_start([] { ++second_calls; });
  }
  write_file(dir / "existing/work.ics", meeting_ics());
  ASSERT_TRUE(eventually([] { return first_calls.load() > 0; }));

  // The request creates the folder the owner names next, and the watch follows it there.
  ScopedEnv folders("KORVELITH_LOCAL_CALENDARS", (dir / "made-later").string());
  ASSERT_TRUE(m::calendar_request_blocking());
  const int before = first_calls.load();
  write_file(dir / "made-later/home.ics", meeting_ics());
  EXPECT_TRUE(eventually([&] { return first_calls.load() > before; }));
  EXPECT_EQ(second_calls.load(), 0);
}

}  // namespace
