// Who records, attributed through the windows of a real (virtual) X display: a recorder
// started by a GTK window is listed under the window's class, and Debian's Chromium,
// recording in a loopback page, under its own id and the pid of its audio process.

#include "korvelith_native/meetings.hpp"

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "korvelith_core/process.hpp"
#include "korvelith_testing/http_server.hpp"
#include "korvelith_testing/pulse.hpp"
#include "korvelith_testing/testing.hpp"

namespace {

namespace m = korvelith_native::meetings;
namespace proc = korvelith_core::process;
using korvelith_testing::eventually;
using korvelith_testing::PulseTestServer;
using korvelith_testing::TempDir;
using Json = nlohmann::json;


Json users() {
  auto text = m::mic_users_json();
  return text ? Json::parse(*text) : Json::array();
}

std::optional<Json> user_where(const Json& list, const std::function<bool(const Json&)>& want) {
  for (const auto& u : list)
    if (want(u)) return u;
  return std::nullopt;
}

void pump() {
  while (gtk_events_pending()) gtk_main_iteration();
}

TEST(MicUsersOnX11, ARecorderStartedByAWindowIsListedUnderItsClass) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  PulseTestServer server;
  ASSERT_TRUE(server.ready()) << server.log();

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_window_set_wmclass(GTK_WINDOW(window), "korvelith-probe", "KorvelithProbe");
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_window_set_title(GTK_WINDOW(window), "Recorder");
  gtk_widget_show_all(window);
  ASSERT_TRUE(eventually([] {
    pump();
    return m::window_owners().contains(getpid());
  }));

  // The window's process starts the recorder, as a call client starts a helper.
  proc::Command cmd("parecord");
  cmd.arg("--raw").std_in(proc::Stdio::Null).std_out(proc::Stdio::Null).std_err(proc::Stdio::Null).kill_on_drop(true);
  auto rec = proc::Child::spawn(cmd);
  ASSERT_TRUE(rec);
  const int pid = rec->pid();
  ASSERT_TRUE(eventually([&] {
    auto pids = server.recording_pids();
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
  })) << server.log();
  auto listed = user_where(users(), [&](const Json& u) { return u.at("pid") == pid; });
  ASSERT_TRUE(listed) << users();
  EXPECT_EQ(listed->at("bundle_id"), "KorvelithProbe");
  EXPECT_EQ(listed->at("name"), "parecord");
  EXPECT_EQ(listed->at("is_app"), true);
  gtk_widget_destroy(window);
  pump();
}

// A page on loopback (a secure context) that holds the microphone once it has it.
void serve_page(const korvelith_testing::HttpRequest&, korvelith_testing::HttpExchange& ex) {
  ex.respond(200,
             "<!doctype html><title>call</title><script>"
             "navigator.mediaDevices.getUserMedia({audio: true})"
             ".then(s => { window.held = s; document.title = 'recording'; })"
             ".catch(e => { document.title = 'failed ' + e; });"
             "</script>",
             {{"Content-Type", "text/html"}});
}

TEST(MicUsersOnX11, ChromiumIsListedUnderItsIdWithItsAudioProcess) {
  PulseTestServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  korvelith_testing::HttpTestServer page(serve_page);
  TempDir profile;

  proc::Command cmd("chromium");
  cmd.args({"--no-sandbox", "--user-data-dir=" + profile.path().string(), "--no-first-run",
            "--no-default-browser-check", "--disable-gpu", "--password-store=basic",
            "--use-fake-ui-for-media-stream", page.url("/call")})
      .std_in(proc::Stdio::Null)
      .std_out(proc::Stdio::Null)
      .std_err(proc::Stdio::Null)
      .process_group(0);
  auto browser = proc::Child::spawn(cmd);
  ASSERT_TRUE(browser);
  struct Reaper {
    proc::Child& child;
    ~Reaper() {
      proc::kill_group(child.pid(), SIGKILL);
      (void)child.wait();
      korvelith_testing::process_group_gone(child.pid());
    }
  } reaper{*browser};

  std::optional<Json> listed;
  ASSERT_TRUE(eventually(
      [&] {
        listed = user_where(users(), [](const Json& u) { return u.at("bundle_id") == "org.chromium.Chromium"; });
        return listed.has_value();
      },
      std::chrono::seconds(120)))
      << users() << "\n" << server.tool("pactl", {"list", "source-outputs"}).out;
  EXPECT_EQ(listed->at("name"), "Chromium");
  EXPECT_EQ(listed->at("is_app"), true);
  const int pid = listed->at("pid").get<int>();
  auto pids = server.recording_pids();
  EXPECT_NE(std::find(pids.begin(), pids.end(), pid), pids.end()) << "the pid the server shows";
  EXPECT_TRUE(m::window_owners().contains(browser->pid())) << "the browser owns the window";
  EXPECT_NE(pid, browser->pid()) << "listed under the audio process, not the window's";
}

}  // namespace
