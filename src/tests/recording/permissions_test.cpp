// The capture permission commands as a page drives them, through `korvelithctl shell
// --events` on a temporary home, against the test's own sound server.

#include "korvelith_lib/recording/permissions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "korvelith_core/process.hpp"
#include "korvelith_testing/ctl_session.hpp"
#include "korvelith_testing/pulse.hpp"
#include "korvelith_testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
using korvelith_testing::CtlSession;
using korvelith_testing::eventually;
using korvelith_testing::PulseTestServer;
using korvelith_testing::TempDir;
using Json = nlohmann::json;

// Sends the permission and settings commands to a `shell` process and checks each answer against
// what was left behind: the flag file, the log lines of the probes, or the process that was
// started. For system audio, a status call probes when the flag file says true and this run has no
// answer yet, while a request probes even without a flag and saves the result. The last test calls
// open_privacy_pane directly in the test's own process.
const Json kTrue = {{"ok", true}};
const Json kFalse = {{"ok", false}};

// How many probes (system-audio workers built) the session's log shows.
std::size_t probes(const korvelith_testing::StderrToFile& err) {
  // Counts log lines, so err must have been set up before the session whose probes it is to show.
  const std::string text = err.text(), needle = "[system-audio] build: creating tap";
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A missing file gives "(none)", which keeps it apart from a file that says false or is empty.
std::string flag(const TempDir& home) {
  std::error_code ec;
  const fs::path path = home / ".config/korvelith/system_audio_granted";
  return fs::exists(path, ec) ? korvelith_testing::read_file(path) : "(none)";
}

TEST(SystemAudioPermission, TheFlagFileDecidesWhetherTheStatusProbes) {
  PulseTestServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  TempDir home;
  korvelith_testing::StderrToFile err;
  CtlSession ctl(CtlSession::home_env(home.path()));

  ctl.send("system_audio_access_status");
  EXPECT_EQ(ctl.reply(), kFalse);
  EXPECT_EQ(probes(err), 0u) << err.text();
  EXPECT_EQ(flag(home), "(none)");

  // The space and newline after true must not matter to the reader. Once the probe has succeeded
  // the file is written again as plain "true", which the flag check below relies on.
  korvelith_testing::write_file(home / ".config/korvelith/system_audio_granted", "true \n");
  // While nothing plays, the test server's output renders in blocks of up to two seconds,
  // longer than the status probe listens; a call keeps it playing.
  auto player = korvelith_core::process::Child::spawn(
      korvelith_core::process::Command("pacat")
          .args({"--playback", "--device=spk", "--latency-msec=20", "--raw", "/dev/zero"})
          .env("PULSE_SERVER", server.address())
          .std_in(korvelith_core::process::Stdio::Null)
          .kill_on_drop(true));
  // /dev/zero never runs out, so the player goes on until the test ends and dropping its handle
  // kills it.
  ASSERT_TRUE(player);
  // Once a recorder of the monitor hears it, the output renders in small blocks.
  ASSERT_EQ(server.tool("sh", {"-c", "parec --device=spk.monitor --latency-msec=20 --raw | head -c 64 >/dev/null"})
                .status,
            0);
  ctl.send("system_audio_access_status");
  EXPECT_EQ(ctl.reply(), kTrue) << err.text();
  EXPECT_EQ(probes(err), 1u) << err.text();
  EXPECT_EQ(flag(home), "true");
  EXPECT_TRUE(server.recording_pids().empty()) << "the probe's stream is gone";
  ctl.send("system_audio_access_status");
  EXPECT_EQ(ctl.reply(), kTrue);
  EXPECT_EQ(probes(err), 1u) << "answered from this run's memory";
  EXPECT_EQ(ctl.end(), 0);
}

TEST(SystemAudioPermission, ARequestHearsAnIdleOutputButNotASuspendedOne) {
  PulseTestServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  TempDir home;
  korvelith_testing::StderrToFile err;
  CtlSession ctl(CtlSession::home_env(home.path()));

  ctl.send("system_audio_request_access");
  EXPECT_EQ(ctl.reply(), kTrue);
  EXPECT_EQ(flag(home), "true");
  EXPECT_NE(err.text().find("[system-audio] request: probing (will surface prompt)\n"), std::string::npos);
  EXPECT_NE(err.text().find("[system-audio] request: complete (granted=true)\n"), std::string::npos);

  // A suspended output gives its monitor no sound, so the probe hears nothing and the request
  // saves false over the earlier true. The answer is allowed 90 seconds because the probe has to
  // give up first.
  ASSERT_EQ(server.tool("pactl", {"suspend-sink", "spk", "1"}).status, 0);
  ctl.send("system_audio_request_access");
  EXPECT_EQ(ctl.reply(std::chrono::seconds(90)), kFalse);
  EXPECT_EQ(flag(home), "false");
  EXPECT_NE(err.text().find("[system-audio] request: complete (granted=false)\n"), std::string::npos);

  // The count is taken here and compared afterwards, so the check does not depend on how many
  // workers the two requests built.
  const auto probed = probes(err);
  ctl.send("system_audio_access_status");
  EXPECT_EQ(ctl.reply(), kFalse);
  EXPECT_EQ(probes(err), probed) << "a flag saying false is answered without a probe";
  EXPECT_EQ(ctl.end(), 0);
}

TEST(MicrophonePermission, GrantedWhileTheSoundServerHasARealInput) {
  PulseTestServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  TempDir home;
  {
    CtlSession ctl(CtlSession::home_env(home.path()));
    ctl.send("microphone_access_status");
    EXPECT_EQ(ctl.reply(), kTrue);
    ctl.send("microphone_request_access");
    EXPECT_EQ(ctl.reply(), kTrue);
    EXPECT_EQ(ctl.end(), 0);
  }
  auto env = CtlSession::home_env(home.path());
  // No socket exists at this path, so the second session finds no sound server and both commands
  // must answer false.
  env.push_back("PULSE_SERVER=unix:" + (home / "no-server").string());
  CtlSession ctl(env);
  ctl.send("microphone_access_status");
  EXPECT_EQ(ctl.reply(), kFalse);
  ctl.send("microphone_request_access");
  EXPECT_EQ(ctl.reply(), kFalse);
  EXPECT_EQ(ctl.end(), 0);
}

// True once /proc has no entry for pid. A process that has exited but was not waited for still has
// one, so this tells reaped from merely finished.
bool gone_or_zombie_free(int pid) {
  // A child nobody reaped stays as a zombie in /proc until its parent waits for it.
  std::error_code ec;
  return !fs::exists("/proc/" + std::to_string(pid), ec);
}

TEST(CaptureSettings, StartTheSoundSettingsAndReapThem) {
  TempDir home;
  const fs::path bin = home / "bin", started = home / "started";
  // The script writes its own process id and exits at once. PATH holds just this folder, so the
  // commands cannot start a real pavucontrol in its place.
  korvelith_testing::write_file(bin / "pavucontrol", "#!/bin/sh\necho $$ >> " + started.string() + "\n");
  ASSERT_EQ(::chmod((bin / "pavucontrol").c_str(), 0755), 0);
  auto env = CtlSession::home_env(home.path());
  env.push_back("PATH=" + bin.string());
  CtlSession ctl(env);

  for (const char* command : {"microphone_open_settings", "system_audio_open_settings"}) {
    std::error_code ec;
    // The script appends, so without this the second command would find the first one's process id
    // and pass without having started anything.
    fs::remove(started, ec);
    ctl.send(command);
    EXPECT_EQ(ctl.reply(), Json({{"ok", nullptr}})) << command;
    // The shell creates the file before echo writes to it, and stoi throws on an empty text, so
    // existence alone is not enough to go on.
    ASSERT_TRUE(eventually([&] { return fs::exists(started, ec) && fs::file_size(started, ec) > 0; })) << command;
    const int pid = std::stoi(korvelith_testing::read_file(started));
    EXPECT_TRUE(eventually([&] { return gone_or_zombie_free(pid); })) << command << ": pid " << pid << " not reaped";
  }
  EXPECT_EQ(ctl.end(), 0);
}

TEST(CaptureSettings, WithoutASoundSettingsProgramTheCommandsSaySo) {
  TempDir home;
  fs::create_directories(home / "empty");
  auto env = CtlSession::home_env(home.path());
  // With an empty folder as the whole PATH no program can be found. The two commands word this
  // differently: the microphone one adds the system's reason, the system audio one does not.
  env.push_back("PATH=" + (home / "empty").string());
  CtlSession ctl(env);
  ctl.send("microphone_open_settings");
  EXPECT_EQ(ctl.reply(), Json({{"err", "failed to open the sound settings: No such file or directory"}}));
  ctl.send("system_audio_open_settings");
  EXPECT_EQ(ctl.reply(), Json({{"err", "failed to open the sound settings"}}));
  EXPECT_EQ(ctl.end(), 0);
}

TEST(CaptureSettings, TheCalendarFolderThatCannotBeMadeIsSaid) {
  TempDir home;
  // A folder cannot be made beneath a regular file, so creating taken/calendars fails whatever
  // rights the test runs with. The error has to name the path as well as the reason.
  korvelith_testing::write_file(home / "taken", "a file where the folder must go");
  korvelith_testing::ScopedEnv folders("KORVELITH_LOCAL_CALENDARS", (home / "taken/calendars").string());
  auto opened = korvelith_lib::recording::open_privacy_pane("Privacy_Calendars");
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().starts_with("failed to open the calendar folder: ")) << opened.error();
  EXPECT_NE(opened.error().find("taken/calendars"), std::string::npos) << opened.error();
}

}  // namespace
