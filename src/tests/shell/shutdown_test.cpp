// The app's end is bounded: a termination request while a keyring call never answers
// (a stand-in Secret Service on a private bus that takes calls and never replies, as a
// keyring does while its password prompt is open), or while a shut-down step never
// returns, still ends the process within seconds, naming what was stuck, and the model
// server it started goes with it.

#include "korvelith_core/http_client.hpp"
#include "korvelith_core/json.hpp"
#include "korvelith_core/process.hpp"
#include "korvelith_testing/testing.hpp"
#include "tiny_gguf/tiny_model.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace process = korvelith_core::process;
namespace http = korvelith_core::http;
using Json = korvelith_core::json::Json;
using namespace std::chrono_literals;

// One line from a pipe (the first the program prints), or "" once it closes.
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// The app without windows, its output in `log`, and the bridge's file once it has written it.
std::optional<process::Child> start_app(const fs::path& info, const fs::path& log, process::Command& cmd) {
  cmd.args({"-c", "exec \"$0\" \"$@\" >\"$LOG\" 2>&1", (korvelith_testing::binary_dir() / "src/korvelith").string(),
            "--no-windows", "--ipc-bridge", info.string()})
      .env("LOG", log.string())
      .std_in(process::Stdio::Null)
      .kill_on_drop(true);
  auto app = process::Child::spawn(cmd);
  if (!app) return std::nullopt;
  for (int i = 0; i < 600 && !fs::exists(info); ++i) std::this_thread::sleep_for(100ms);
  if (!fs::exists(info)) return std::nullopt;
  return std::move(*app);
}

// SIGTERM, then the exit status within `limit`, or nothing.
std::optional<process::ExitStatus> terminate(process::Child& app, std::chrono::seconds limit) {
  const auto asked = std::chrono::steady_clock::now();
  if (::kill(app.pid(), SIGTERM) != 0) return std::nullopt;
  while (std::chrono::steady_clock::now() - asked < limit) {
    auto st = app.try_wait();
    if (!st) return std::nullopt;
    if (*st) return **st;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

TEST(ShutDown, AStepThatNeverReturnsIsNamedAndTheAppEndsAnyway) {
  korvelith_testing::TempDir dir;
  const fs::path home = dir / "home";
  fs::create_directories(home);
  const fs::path info = dir / "bridge.json";
  const fs::path log = dir / "app.log";
  process::Command cmd("/bin/sh");
  cmd.env("HOME", home.string()).env("KORVELITH_STUCK_SHUTDOWN_STEP", "speech recognition");
  auto app = start_app(info, log, cmd);
  ASSERT_TRUE(app) << korvelith_testing::read_file(log);

  // Seconds, not forever: generous for a loaded machine.
  auto ended = terminate(*app, 30s);
  ASSERT_TRUE(ended) << "still running 30 s after SIGTERM:\n" << korvelith_testing::read_file(log);
  EXPECT_EQ(ended->code(), 0) << ended->describe();
  EXPECT_NE(korvelith_testing::read_file(log).find(
                "shut-down step \"speech recognition\" still running after 5 s"),
            std::string::npos)
      << korvelith_testing::read_file(log);
}

TEST(ShutDown, EndsWithinSecondsWhileAKeyringCallNeverAnswers) {
  const fs::path llama = korvelith_testing::sidecar_dir() / "llama-server";
  if (!fs::exists(llama) || !fs::exists("/usr/bin/dbus-daemon") || !fs::exists("/usr/bin/python3"))
    GTEST_SKIP() << "needs llama-server, dbus-daemon and python3-dbus";
  korvelith_testing::TempDir dir;
  const fs::path home = dir / "home";
  const fs::path model = home / ".config/korvelith/models/tiny-owner/tiny-chat/tiny.gguf";
  fs::create_directories(model.parent_path());
  tiny_gguf::make_tiny_model(model);

  process::Command bus_cmd("/usr/bin/dbus-daemon");
  bus_cmd.args({"--session", "--nofork", "--print-address=1"}).std_out(process::Stdio::Piped).kill_on_drop(true);
  auto bus = process::Child::spawn(bus_cmd);
  ASSERT_TRUE(bus) << bus.error().message();
  auto bus_out = bus->take_stdout();
  const std::string address = read_line(bus_out.get());
  ASSERT_FALSE(address.empty());

  process::Command keyring_cmd("/usr/bin/python3");
  keyring_cmd
      .args({"-c",
             "import dbus, sys, time\n"
             "bus = dbus.bus.BusConnection(sys.argv[1])\n"
             "bus.request_name('org.freedesktop.secrets')\n"
             "print('ready', flush=True)\n"
             "time.sleep(600)\n",
             address})
      .std_out(process::Stdio::Piped)
      .kill_on_drop(true);
  auto keyring = process::Child::spawn(keyring_cmd);
  ASSERT_TRUE(keyring) << keyring.error().message();
  auto keyring_out = keyring->take_stdout();
  ASSERT_EQ(read_line(keyring_out.get()), "ready");

  const fs::path info = dir / "bridge.json";
  const fs::path log = dir / "app.log";
  process::Command app_cmd("/bin/sh");
  app_cmd.env("HOME", home.string())
      .env("DBUS_SESSION_BUS_ADDRESS", address)
      .env("KORVELITH_LLAMA_SERVER", llama.string())
      .env_remove("KORVELITH_VAULT_KEY_STORE");
  auto app = start_app(info, log, app_cmd);
  ASSERT_TRUE(app) << korvelith_testing::read_file(log);
  const Json bridge = Json::parse(korvelith_testing::read_file(info));
  const std::string base = "http://127.0.0.1:" + std::to_string(bridge["port"].get<int>());
  const http::Headers headers{{"Authorization", "Bearer " + bridge["token"].get<std::string>()},
                              {"Content-Type", "application/json"}};
  auto invoke = [&](const std::string& cmd, Json args, std::chrono::seconds limit) {
    Json message = {{"kind", "invoke"}, {"cmd", cmd}, {"args", std::move(args)}, {"window", "main"}};
    http::Options options;
    options.timeout = limit;
    return http::fetch_blocking(http::Request("POST", base + "/__ipc", headers, message.dump()), options);
  };

  // A model server of the app's, loaded for real.
  auto loaded = invoke("llama_load", {{"path", model.string()}, {"nCtx", 256}}, 240s);
  ASSERT_TRUE(loaded && loaded->status == 200) << korvelith_testing::read_file(log);
  ASSERT_TRUE(Json::parse(loaded->body).contains("ok")) << loaded->body;
  const auto servers = korvelith_testing::processes_naming(model.string());
  ASSERT_EQ(servers.size(), 1u) << "one llama-server runs the model";
  const int server = servers.front();

  // The first secret makes the vault key: a keyring call that never returns. Joined on
  // every way out of the test: a failed assertion below must report, not end the process
  // with the bus, the keyring stand-in and the app left holding the test's output open.
  std::jthread stuck([&] { (void)invoke("secrets_set", {{"store", "provider-keys"}, {"id", "k"}, {"value", "v"}}, 60s); });
  std::this_thread::sleep_for(1s);

  // Seconds, not the minute the keyring call could take: generous for a loaded machine.
  auto ended = terminate(*app, 30s);
  ASSERT_TRUE(ended) << "still running 30 s after SIGTERM:\n" << korvelith_testing::read_file(log);
  EXPECT_EQ(ended->code(), 0) << ended->describe();
  EXPECT_NE(korvelith_testing::read_file(log).find("shut-down step \"runtime\" still running after 5 s"),
            std::string::npos)
      << korvelith_testing::read_file(log);
  for (int i = 0; i < 100 && !korvelith_testing::processes_naming(model.string()).empty(); ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(korvelith_testing::processes_naming(model.string()).empty()) << "the model server " << server
                                                                             << " outlived the app";
}

}  // namespace
