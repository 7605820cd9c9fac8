// Desktop services against stand-ins (python3-dbusmock) on a private session bus: showing
// a file in the file manager that takes its time to answer, as a file manager that is
// starting does, and the fall-back to the folder's default handler once no file manager
// answers; notifications whose body a markup-reading service gets escaped.

#include "korvelith_native/desktop_services.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "korvelith_core/process.hpp"
#include "korvelith_testing/command.hpp"
#include "korvelith_testing/dbus.hpp"
#include "korvelith_testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
namespace process = korvelith_core::process;
using korvelith_testing::eventually;
using korvelith_testing::ScopedEnv;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;
using namespace std::chrono_literals;

std::string contents(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return "";
  return korvelith_testing::read_file(path);
}

std::optional<process::Child> start(process::Command command) {
  auto child = process::Child::spawn(command.kill_on_drop(true));
  if (!child) return std::nullopt;
  return std::move(*child);
}

// One private session bus for every test of the process. GLib reads the bus address once,
// at first use, and ends a process whose session bus goes away (it raises SIGTERM); it
// holds the shared connection only weakly, so once its last reference goes the next use
// makes a new one with the default again. The reference kept here keeps the connection
// every call uses this bus's, and the bus outlives the tests.
struct TestBus {
  TempDir dir;
  korvelith_testing::PrivateBus bus{dir.path()};
  ScopedEnv session{"DBUS_SESSION_BUS_ADDRESS", bus.address()};
  GDBusConnection* shared = nullptr;

  TestBus() {
    if (!bus.ready()) return;
    shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (shared) g_dbus_connection_set_exit_on_close(shared, FALSE);
  }
};

TestBus& test_bus() {
  static TestBus bus;
  return bus;
}

TEST(RevealInFileManager, AsksTheFileManagerAndFallsBackToTheFolderWhenNoneAnswers) {
  TempDir dir;
  ASSERT_NE(test_bus().shared, nullptr) << "no connection to the test's bus";
  const std::string address = test_bus().bus.address();
  // Read by GLib once, at first use: set before any call.
  ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
  ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
  // The folder handler of this test writes down what it was given.
  const fs::path opened = dir / "opened";
  write_file(dir / "data/applications/folder-probe.desktop",
             "[Desktop Entry]\nType=Application\nName=Folder probe\nMimeType=inode/directory;\n"
             "Exec=sh -c 'echo \"$1\" >> " + opened.string() + "' sh %u\n");
  write_file(dir / "config/mimeapps.list", "[Default Applications]\ninode/directory=folder-probe.desktop\n");
  const fs::path item = write_file(dir / "files/report.txt", "x");

  const fs::path log = dir / "file-manager.log";
  const fs::path answered = dir / "answered";
  auto manager = start(process::Command("/usr/bin/python3")
                           .args({"-m", "dbusmock", "-l", log.string(), "org.freedesktop.FileManager1",
                                  "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1"})
                           .std_out(process::Stdio::Null));
  ASSERT_TRUE(manager);
  const std::vector<std::string> add_method = {
      "call", "--address", address, "--dest", "org.freedesktop.FileManager1", "--object-path",
      "/org/freedesktop/FileManager1", "--method", "org.freedesktop.DBus.Mock.AddMethod",
      "org.freedesktop.FileManager1", "ShowItems", "ass", "",
      "__import__('time').sleep(3); open('" + answered.string() + "', 'w').close()"};
  ASSERT_TRUE(eventually([&] { return korvelith_testing::run_program("gdbus", add_method).status == 0; }))
      << "the stand-in file manager never answered";

  // Asked from a main loop: the call returns at once and the loop's timer keeps firing
  // for the three seconds the file manager takes.
  struct Loop {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::string item;
    fs::path answered;
    std::expected<void, std::string> revealed = std::unexpected(std::string("not asked"));
    std::chrono::steady_clock::duration took{};
    int ticks_while_waiting = 0;
  } run{.item = item.string(), .answered = answered};
  g_idle_add(
      +[](gpointer data) -> gboolean {
        auto* r = static_cast<Loop*>(data);
        const auto asked = std::chrono::steady_clock::now();
        r->revealed = korvelith_native::reveal_in_file_manager(r->item);
        r->took = std::chrono::steady_clock::now() - asked;
        return G_SOURCE_REMOVE;
      },
      &run);
  g_timeout_add(
      10,
      +[](gpointer data) -> gboolean {
        auto* r = static_cast<Loop*>(data);
        if (fs::exists(r->answered)) {
          g_main_loop_quit(r->loop);
          return G_SOURCE_REMOVE;
        }
        ++r->ticks_while_waiting;
        return G_SOURCE_CONTINUE;
      },
      &run);
  GSource* guard = g_timeout_source_new_seconds(30);
  g_source_set_callback(
      guard,
      +[](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      run.loop, nullptr);
  g_source_attach(guard, nullptr);
  g_main_loop_run(run.loop);
  g_source_destroy(guard);
  g_source_unref(guard);
  g_main_loop_unref(run.loop);
  ASSERT_TRUE(run.revealed) << run.revealed.error();
  EXPECT_LT(run.took, 100ms) << std::chrono::duration_cast<std::chrono::milliseconds>(run.took).count() << " ms";
  ASSERT_TRUE(fs::exists(answered)) << "the file manager never answered: " << contents(log);
  // Ticks every 10 ms for 3 s: a loop held by the call would have seen one or two.
  EXPECT_GE(run.ticks_while_waiting, 30);
  EXPECT_NE(contents(log).find("ShowItems"), std::string::npos) << contents(log);
  EXPECT_NE(contents(log).find("file://" + item.string()), std::string::npos) << contents(log);
  EXPECT_EQ(contents(opened), "") << "the file manager answered: no fall-back";

  // The file manager gone, the item's folder opens in its default handler. A call
  // answered first: the stand-in answers one call at a time, so the reply to ShowItems
  // has left before it goes.
  const std::vector<std::string> ping = {"call", "--address", address, "--dest", "org.freedesktop.FileManager1",
                                         "--object-path", "/org/freedesktop/FileManager1", "--method",
                                         "org.freedesktop.DBus.Peer.Ping"};
  ASSERT_EQ(korvelith_testing::run_program("gdbus", ping).status, 0);
  manager.reset();
  ASSERT_TRUE(eventually([&] { return korvelith_testing::run_program("gdbus", ping).status != 0; }));
  ASSERT_TRUE(korvelith_native::reveal_in_file_manager(item.string()));
  EXPECT_TRUE(eventually([&] { return !contents(opened).empty(); }));
  // GLib hands a local folder to the handler as its path.
  EXPECT_EQ(contents(opened), (dir / "files").string() + "\n");
}

TEST(Notifications, ABodyIsEscapedForAServiceThatReadsMarkupWhichIsAskedOnce) {
  TempDir dir;
  ASSERT_NE(test_bus().shared, nullptr) << "no connection to the test's bus";
  const std::string address = test_bus().bus.address();
  const fs::path log = dir / "notifications.log";
  // The template's service lists "body-markup" among its capabilities.
  auto service = start(process::Command("/usr/bin/python3")
                           .args({"-m", "dbusmock", "--template", "notification_daemon", "-l", log.string()})
                           .std_out(process::Stdio::Null));
  ASSERT_TRUE(service);
  const std::vector<std::string> info = {"call", "--address", address, "--dest", "org.freedesktop.Notifications",
                                         "--object-path", "/org/freedesktop/Notifications", "--method",
                                         "org.freedesktop.Notifications.GetServerInformation"};
  ASSERT_TRUE(eventually([&] { return korvelith_testing::run_program("gdbus", info).status == 0; }))
      << "the stand-in notification service never answered";

  ASSERT_TRUE(korvelith_native::show_notification("Korvelith", "Run failed", "Run failed: <b>&amp; 1 > 0</b>"));
  ASSERT_TRUE(korvelith_native::show_notification("Korvelith", "Mail", "From <a@example.org>"));
  ASSERT_TRUE(eventually([&] { return contents(log).find("From &lt;a@example.org&gt;") != std::string::npos; }))
      << contents(log);
  const std::string calls = contents(log);
  EXPECT_NE(calls.find("\"Run failed: &lt;b&gt;&amp;amp; 1 &gt; 0&lt;/b&gt;\""), std::string::npos) << calls;
  EXPECT_EQ(calls.find("<b>"), std::string::npos) << calls;
  std::size_t asked = 0;
  for (auto at = calls.find("GetCapabilities"); at != std::string::npos; at = calls.find("GetCapabilities", at + 1))
    ++asked;
  EXPECT_EQ(asked, 1u) << calls;
}

}  // namespace
