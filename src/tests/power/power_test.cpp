// The battery/lid pause against a mock power daemon on a private system bus, pausing and
// resuming a real llama-server; the owner's power settings through their commands.

#include "korvelith_core/llama.hpp"
#include "korvelith_core/power.hpp"
#include "korvelith_core/sidecar.hpp"
#include "korvelith_lib/core/core.hpp"
#include "korvelith_core/process.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_lib/models/llama_server.hpp"
#include "korvelith_lib/power/power.hpp"
#include "korvelith_speech/whisper.hpp"
#include "korvelith_testing/dbus.hpp"
#include "korvelith_testing/testing.hpp"
#include "tiny_gguf/tiny_model.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace process = korvelith_core::process;
using namespace std::chrono_literals;
using korvelith_testing::eventually;

// The state letter of /proc/<pid>/stat ("T" while stopped), empty when it is gone.
std::string proc_state(std::uint32_t pid) {
  std::string stat;
  try {
    stat = korvelith_testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  } catch (...) {
    return {};
  }
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? std::string() : stat.substr(close + 2, 1);
}

// The lines of `log` that begin with `prefix`: the model server writes lines of its own.
std::string lines_of(const std::string& log, std::string_view prefix) {
  std::string out;
  std::size_t at = 0;
  while (at < log.size()) {
    auto end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string_view line(log.data() + at, end - at);
    if (line.starts_with(prefix)) out.append(line).append("\n");
    at = end + 1;
  }
  return out;
}

// A private bus standing in for the system bus, with the power daemon's mock on it.
class MockPowerDaemon {
 public:
  explicit MockPowerDaemon(const fs::path& dir) : bus_(dir), address_(bus_.address()) {
    if (!bus_.ready()) return;
    process::Command mock("/usr/bin/python3");
    mock.args({"-m", "dbusmock", "--template", "upower", "-p", R"({"OnBattery": true, "LidIsClosed": false})"})
        .env("DBUS_SYSTEM_BUS_ADDRESS", address_)
        .std_out(process::Stdio::Null)
        .kill_on_drop(true);
    mock_ = start(mock);
    ready_ = eventually([&] { return send("Get string:org.freedesktop.UPower string:OnBattery"); });
  }

  bool ready() const { return ready_; }
  const std::string& address() const { return address_; }

  bool set(const std::string& property, bool value) {
    return send("Set string:org.freedesktop.UPower string:" + property + " variant:boolean:" +
                (value ? "true" : "false"));
  }

 private:
  static std::optional<process::Child> start(const process::Command& command) {
    auto child = process::Child::spawn(command);
    if (!child) return std::nullopt;
    return std::move(*child);
  }

  bool send(const std::string& call) {
    std::string line = "dbus-send --bus=" + address_ +
                       " --print-reply --dest=org.freedesktop.UPower /org/freedesktop/UPower "
                       "org.freedesktop.DBus.Properties." +
                       call + " >/dev/null 2>&1";
    return std::system(line.c_str()) == 0;
  }

  korvelith_testing::PrivateBus bus_;
  std::string address_;
  std::optional<process::Child> mock_;
  bool ready_ = false;
};

TEST(BatteryLidPause, StopsTheRunningModelServerOnBatteryWithTheLidClosedAndContinuesItWhenOpened) {
  korvelith_testing::TempDir dir;
  MockPowerDaemon daemon(dir.path());
  ASSERT_TRUE(daemon.ready()) << "the mock power daemon never answered";
  korvelith_testing::ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", daemon.address());

  auto made = korvelith_lib::llama_server::new_state();
  ASSERT_TRUE(made) << made.error();
  auto server = *made;
  tiny_gguf::make_tiny_model(dir / "tiny.gguf");
  korvelith_core::llama::LaunchParams params;
  params.n_ctx = 256;
  auto loaded = korvelith_core::rt::block_on(server->load((dir / "tiny.gguf").string(), params));
  ASSERT_TRUE(loaded) << loaded.error();
  auto rows = server->sidecar_rows();
  ASSERT_EQ(rows.size(), 1u);
  const std::uint32_t pid = rows[0].first;
  ASSERT_NE(proc_state(pid), "T");

  testing::internal::CaptureStderr();
  korvelith_lib::power::start();  // on battery, lid open: nothing to do
  ASSERT_TRUE(daemon.set("LidIsClosed", true));
  bool stopped = eventually([&] { return proc_state(pid) == "T"; });
  // The same state again changes nothing and logs nothing.
  ASSERT_TRUE(daemon.set("LidIsClosed", true));
  ASSERT_TRUE(daemon.set("LidIsClosed", false));
  bool continued = eventually([&] { return proc_state(pid) != "T" && !proc_state(pid).empty(); });
  // Closed again, then the owner switches the pause off: it resumes at once.
  ASSERT_TRUE(daemon.set("LidIsClosed", true));
  bool stopped_again = eventually([&] { return proc_state(pid) == "T"; });
  korvelith_lib::power::set_pause_option(false);
  bool resumed_by_option = proc_state(pid) != "T";
  korvelith_lib::power::stop();
  std::string log = testing::internal::GetCapturedStderr();

  EXPECT_TRUE(stopped) << "the server was never stopped";
  EXPECT_TRUE(continued) << "the server was never continued";
  EXPECT_TRUE(stopped_again);
  EXPECT_TRUE(resumed_by_option);
  EXPECT_EQ(lines_of(log, "[power]"),
            "[power] inference paused: on battery with the lid closed\n"
            "[power] inference resumed\n"
            "[power] inference paused: on battery with the lid closed\n"
            "[power] inference resumed\n");
  server->shutdown();
}

TEST(BatteryLidPause, WithoutAPowerDaemonSaysSoOnceAndNeverPauses) {
  korvelith_testing::TempDir dir;
  korvelith_testing::ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS",
                                          "unix:path=" + (dir / "no-such-socket").string());
  testing::internal::CaptureStderr();
  korvelith_lib::power::start();
  korvelith_lib::power::start();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "[power] could not watch battery/lid state; inference will not pause\n");
}

}  // namespace

namespace {

TEST(PowerCommands, TheOwnersSettingsTakeEffectAtOnce) {
  korvelith_lib::Core core;
  auto& d = core.dispatcher();
  // Turning background priority on with nothing running only sets the flag.
  ASSERT_EQ(d.call_blocking("set_sidecar_yield_to_foreground", {{"enabled", true}}), korvelith_lib::ipc::Reply(nullptr));
  EXPECT_TRUE(korvelith_core::sidecar::yield_to_foreground());
  ASSERT_TRUE(d.call_blocking("set_sidecar_yield_to_foreground", {{"enabled", false}}));
  EXPECT_FALSE(korvelith_core::sidecar::yield_to_foreground());

  // On battery with the lid closed: paused; the owner switching the option off resumes at
  // once, and switching it on pauses again.
  korvelith_lib::power::on_power(true, true);
  EXPECT_TRUE(korvelith_core::power::inference_paused());
  ASSERT_TRUE(d.call_blocking("set_pause_inference_on_battery_lid_closed", {{"enabled", false}}));
  EXPECT_FALSE(korvelith_core::power::inference_paused());
  ASSERT_TRUE(d.call_blocking("set_pause_inference_on_battery_lid_closed", {{"enabled", true}}));
  EXPECT_TRUE(korvelith_core::power::inference_paused());
  // On AC power the option changes nothing.
  korvelith_lib::power::on_power(false, true);
  EXPECT_FALSE(korvelith_core::power::inference_paused());
  ASSERT_TRUE(d.call_blocking("set_pause_inference_on_battery_lid_closed", {{"enabled", true}}));
  EXPECT_FALSE(korvelith_core::power::inference_paused());
  EXPECT_FALSE(d.call_blocking("set_pause_inference_on_battery_lid_closed", korvelith_lib::ipc::Json::object()));
}

}  // namespace

namespace {

// A speech server that has exited and been reaped while the manager still holds it: its
// output stays open in a grandchild, so the supervisor waits for the drain before it tells
// the manager. Its pid may belong to another process by then; background priority must
// not touch it, nor log a failure for it.
TEST(PowerCommands, BackgroundPriorityLeavesAReapedSpeechServerAlone) {
  korvelith_testing::TempDir dir;
  const fs::path grandchild = dir / "grandchild.pid";
  const fs::path server = korvelith_testing::write_file(
      dir / "whisper-server", "#!/bin/sh\nsleep 30 &\necho $! >'" + grandchild.string() + "'\nexit 0\n");
  fs::permissions(server, fs::perms::owner_all);
  const fs::path model = korvelith_testing::write_file(dir / "ggml-tiny.bin", "not a model");

  korvelith_lib::AppState app;
  auto whisper = korvelith_speech::whisper::WhisperServer::create(
      [server](std::string_view) -> std::expected<fs::path, std::string> { return server; });
  app.manage(whisper);
  korvelith_lib::ipc::Dispatcher d(app);
  korvelith_lib::power::install_power_commands(d, app);

  auto start = boost::asio::co_spawn(korvelith_core::rt::io(), whisper->ensure_running(model.string(), false),
                                     boost::asio::use_future);
  std::uint32_t pid = 0;
  ASSERT_TRUE(eventually([&] {
    auto rows = whisper->sidecar_rows();
    if (!rows.empty()) pid = rows[0].first;
    return pid != 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
  })) << "the server was never started and reaped";

  testing::internal::CaptureStderr();
  auto set = d.call_blocking("set_sidecar_yield_to_foreground", {{"enabled", true}});
  std::string log = testing::internal::GetCapturedStderr();
  const auto rows = whisper->sidecar_rows();
  EXPECT_TRUE(set) << log;
  ASSERT_TRUE(!rows.empty() && rows[0].first == pid) << "the manager let the process go first: nothing was tested";
  EXPECT_EQ(log.find("could not set background priority"), std::string::npos) << log;

  ASSERT_TRUE(d.call_blocking("set_sidecar_yield_to_foreground", {{"enabled", false}}));
  if (eventually([&] { return fs::exists(grandchild); }))
    ::kill(std::stoi(korvelith_testing::read_file(grandchild)), SIGKILL);
  EXPECT_FALSE(start.get()) << "a server that exited was published";
  whisper->shutdown();
}

}  // namespace
