// The composer under real key presses in the WebKitGTK window: xdotool types on the X
// display and the engine turns the presses into edits. After a select-all and delete the
// engine leaves empty text nodes behind, and a line break typed then must still show
// ("alpha", Shift+Enter, "beta" reads as two lines); Tab leaves the composer for Send.

#include "korvelith_lib/core/core.hpp"
#include "korvelith_lib/shell/desktop.hpp"
#include "korvelith_testing/command.hpp"
#include "korvelith_testing/testing.hpp"
#include "support/desktop_run.hpp"
#include "support/page_script.hpp"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using korvelith_lib::page_script::eval;
using korvelith_lib::page_script::wait_for;

// Runs xdotool while the window's loop goes on, so each press reaches the page as it is
// made, then lets the page take what is still queued.
void xdotool(const std::vector<std::string>& args) {
  std::atomic<bool> done = false;
  korvelith_testing::CommandRun run;
  std::thread presser([&] {
    run = korvelith_testing::run_program("/usr/bin/xdotool", args);
    done = true;
  });
  while (!done) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1'000);
  }
  presser.join();
  const gint64 until = g_get_monotonic_time() + 300'000;
  while (g_get_monotonic_time() < until) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1'000);
  }
  ASSERT_EQ(run.status, 0) << run.err;
}

void type_in_the_window(korvelith_native::WebShell& shell) {
  ASSERT_TRUE(wait_for(shell, "return !!document.querySelector('[data-booted=true]');")) << "the shell never booted";
  auto window = korvelith_testing::run_program("/usr/bin/xdotool", {"search", "--name", "^Korvelith$"});
  ASSERT_EQ(window.status, 0) << window.err;
  std::string id = window.out.substr(0, window.out.find('\n'));
  xdotool({"windowfocus", "--sync", id});
  ASSERT_TRUE(eval(shell, "document.querySelector('[aria-label=Message]').focus(); return true;"));
  xdotool({"sleep", "0"});  // lets the focus land
  const std::string editor = "document.querySelector('[aria-label=Message]')";
  // What the composer would send, as the page reads it.
  auto typed = [&] {
    auto text = eval(shell, "return " + editor + ".innerText.replace(/\\n+$/, '');");
    return text ? text->get<std::string>() : "(" + text.error() + ")";
  };
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> before;  // presses before the select-all
  } cases[] = {
      {"one word", {{"type", "alpha"}}},
      {"two lines", {{"type", "alpha"}, {"key", "shift+Return"}, {"type", "x"}}},
      {"a line break at the end", {{"type", "alpha"}, {"key", "shift+Return"}}},
  };
  for (const auto& c : cases) {
    for (const auto& press : c.before) xdotool(press);
    xdotool({"key", "ctrl+a"});
    xdotool({"key", "Delete"});
    EXPECT_EQ(typed(), "") << c.name;
    xdotool({"type", "alpha"});
    xdotool({"key", "shift+Return"});
    xdotool({"type", "beta"});
    auto html = eval(shell, "return " + editor + ".innerHTML;");
    EXPECT_EQ(typed(), "alpha\nbeta") << c.name << ": " << (html ? html->dump() : html.error());
    xdotool({"key", "ctrl+a"});
    xdotool({"key", "Delete"});
  }
  xdotool({"type", "hello"});
  xdotool({"key", "Tab"});
  auto active = eval(shell, "return document.activeElement?.getAttribute('aria-label') ?? null;");
  ASSERT_TRUE(active) << active.error();
  EXPECT_EQ(*active, "Send");
}

TEST(ComposerKeys, RealPressesKeepLineBreaksAfterSelectAllAndTabReachesSend) {
  korvelith_testing::TempDir home;
  korvelith_testing::ScopedEnv home_env("HOME", home.path().string());
  korvelith_testing::ScopedEnv config_env("XDG_CONFIG_HOME", (home / ".config").string());
  korvelith_lib::desktop_run::skip_welcome_tour(home.path());
  korvelith_lib::Core core;
  korvelith_lib::desktop_run::with_desktop(core, {}, type_in_the_window, korvelith_lib::desktop_run::WindowPlugin::On);
}

}  // namespace
