// The composer under real key presses in the WebKitGTK window: xdotool types on the X
// display and the engine turns the presses into edits. After a select-all and delete the
// engine leaves empty text nodes behind, and a line break typed then must still show
// ("alpha", Shift+Enter, "beta" reads as two lines); Tab leaves the composer for Send, or
// for "Attach file" once the workspace holds a folder.

#include "korvelith_lib/access/pickers.hpp"
#include "korvelith_lib/core/core.hpp"
#include "korvelith_lib/shell/desktop.hpp"
#include "korvelith_testing/command.hpp"
#include "korvelith_native/dialogs.hpp"
#include "korvelith_testing/testing.hpp"
#include "support/desktop_run.hpp"
#include "support/page_script.hpp"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using korvelith_lib::page_script::eval;
using korvelith_lib::page_script::wait_for;

// Runs xdotool while the window's loop goes on, so each press reaches the page as it is
// made. What the presses do is then waited for by the caller.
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
  ASSERT_EQ(run.status, 0) << run.err;
}

const std::string kEditor = "document.querySelector('[aria-label=Message]')";

// Waits until what the composer would send (as the page reads it) is `expected`; on a
// timeout, the editor's markup shows what the presses left.
void expect_typed(korvelith_native::WebShell& shell, const std::string& expected, const std::string& what) {
  const std::string quoted = korvelith_core::json::Json(expected).dump();
  if (wait_for(shell, "return " + kEditor + ".innerText.replace(/\\n+$/, '') === " + quoted + ";")) return;
  auto html = eval(shell, "return " + kEditor + ".innerHTML;");
  ADD_FAILURE() << what << ": expected " << quoted << ", the editor holds "
                << (html ? html->dump() : "(" + html.error() + ")");
}

// Waits until the focus is on the element labelled `label`.
void expect_focus(korvelith_native::WebShell& shell, const std::string& label, const std::string& what) {
  const std::string quoted = korvelith_core::json::Json(label).dump();
  if (wait_for(shell, "return document.activeElement?.getAttribute('aria-label') === " + quoted + ";")) return;
  auto active = eval(shell, "return document.activeElement?.outerHTML.slice(0, 200) ?? null;");
  ADD_FAILURE() << what << ": expected the focus on " << quoted << ", it is on "
                << (active ? active->dump() : "(" + active.error() + ")");
}

void focus_the_composer(korvelith_native::WebShell& shell) {
  ASSERT_TRUE(eval(shell, "return " + kEditor + ".focus(), true;"));
  ASSERT_TRUE(wait_for(shell, "return document.activeElement === " + kEditor + ";")) << "the composer never took the focus";
}

void type_in_the_window(korvelith_native::WebShell& shell, const std::filesystem::path& folder) {
  ASSERT_TRUE(wait_for(shell, "return !!document.querySelector('[data-booted=true]');")) << "the shell never booted";
  auto window = korvelith_testing::run_program("/usr/bin/xdotool", {"search", "--name", "^Korvelith$"});
  ASSERT_EQ(window.status, 0) << window.err;
  std::string id = window.out.substr(0, window.out.find('\n'));
  xdotool({"windowfocus", "--sync", id});
  focus_the_composer(shell);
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
    expect_typed(shell, "", std::string(c.name) + ", after the select-all and Delete");
    xdotool({"type", "alpha"});
    xdotool({"key", "shift+Return"});
    xdotool({"type", "beta"});
    expect_typed(shell, "alpha\nbeta", c.name);
    xdotool({"key", "ctrl+a"});
    xdotool({"key", "Delete"});
    expect_typed(shell, "", std::string(c.name) + ", cleared");
  }
  // Without a folder "Attach file" is disabled and Tab passes it.
  xdotool({"type", "hello"});
  expect_typed(shell, "hello", "before Tab");
  xdotool({"key", "Tab"});
  expect_focus(shell, "Send", "Tab without a folder");

  // With a folder in the workspace it is the first stop after the composer.
  ASSERT_TRUE(eval(shell, "document.querySelector('[aria-label=\"Toggle file browser\"]').click(); return true;"));
  ASSERT_TRUE(wait_for(shell, "const b = [...document.querySelectorAll('button')].find(b => b.textContent === 'Add folder…');"
                              " if (!b || b.disabled) return false; b.click(); return true;"))
      << "no enabled \"Add folder…\"";
  ASSERT_TRUE(wait_for(shell, "return !!document.querySelector('[aria-label=\"Attach file\"]:not([disabled])');"))
      << "\"Attach file\" stayed disabled after " << folder << " joined the workspace";
  focus_the_composer(shell);
  xdotool({"key", "Tab"});
  expect_focus(shell, "Attach file", "Tab with a folder");
}

TEST(ComposerKeys, RealPressesKeepLineBreaksAfterSelectAllAndTabReachesSendAndAttachFile) {
  korvelith_testing::TempDir home;
  korvelith_testing::ScopedEnv home_env("HOME", home.path().string());
  korvelith_testing::ScopedEnv config_env("XDG_CONFIG_HOME", (home / ".config").string());
  korvelith_lib::desktop_run::skip_welcome_tour(home.path());
  // One workspace, active at start, without folders.
  const auto config = home / ".config" / "korvelith";
  std::filesystem::create_directories(config / "workspaces" / "keys");
  korvelith_testing::write_file(
      config / "workspaces.json",
      R"([{"id":"5f3c2a1e-8b7d-4e6f-9a0b-1c2d3e4f5a6b","name":"Keys","contexts":[],"color":null,"created_at":1,)"
      R"("sort_order":0,"folder_name":"keys","sync_clock":{"name":1,"color":1,"sort_order":1,"archived":1},"folders":[]}])");
  const auto folder = home / "project";
  std::filesystem::create_directories(folder);
  korvelith_lib::Core core;
  auto dialogs = std::make_shared<korvelith_native::ScriptedDialogs>();
  dialogs->answer_folder(folder.string());
  core.app().state<korvelith_lib::access::DialogHost>()->set(dialogs);
  korvelith_lib::desktop_run::with_desktop(
      core, {}, [&](korvelith_native::WebShell& shell) { type_in_the_window(shell, folder); },
      korvelith_lib::desktop_run::WindowPlugin::On);
}

}  // namespace
