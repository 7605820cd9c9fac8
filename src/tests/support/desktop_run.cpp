/*
 * Runs a test body inside the desktop app's own loop and checks what its windows paint.
 * with_desktop() blocks in run() while the posted body works, and the body ends the loop through
 * quit(). snapshot() is meant for such a body: it pumps the loop itself while it waits for the
 * script and the picture.
 */
#include "support/desktop_run.hpp"

#include "korvelith_lib/shell/context.hpp"
#include "korvelith_lib/core/core_host.hpp"
#include "korvelith_lib/plugins/windows.hpp"
#include "korvelith_testing/testing.hpp"
#include "support/page_script.hpp"
#include "korvelith_native/web_shell_testing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace korvelith_lib::desktop_run {

using namespace std::chrono_literals;

void with_desktop(Core& core, desktop::Options options, std::function<void(korvelith_native::WebShell&)> body,
                  WindowPlugin windows) {
  CoreHost host(core);
  bool ran = false;
  options.unique = false;
  options.test_hooks = true;
  options.on_ready = [&](korvelith_native::WebShell& shell) {
    if (windows == WindowPlugin::On) core.plugins().set_window_host(desktop::plugin_windows(shell, core.app()));
    // The references captured here stay valid because run() keeps this frame alive.
    shell.post([&] {
      body(shell);
      // An ASSERT that fails inside the body only returns from the body, so this is still set and
      // the loop still quits.
      ran = true;
      shell.quit();
    });
  };
  auto app = desktop::Desktop::create(context::build(), host, std::move(options));
  ASSERT_TRUE(app) << "no display; run under xvfb-run";
  app->run();
  // The core belongs to the caller and outlives the app, so the host made from this shell must not
  // stay in it.
  if (windows == WindowPlugin::On) core.plugins().set_window_host(nullptr);
  EXPECT_TRUE(ran);
}

void skip_welcome_tour(const std::filesystem::path& home) {
  korvelith_testing::write_file(home / ".config" / "korvelith" / "prefs.json", R"({"onboarding_done": true})");
}

void snapshot(korvelith_native::WebShell& shell, std::string_view file, std::string_view window,
              std::uintmax_t min_bytes) {
  // The second callback is requested from within the first, so it runs a frame later and the page
  // has had a frame to paint in.
  auto painted = page_script::eval(
      shell, "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return true;", window);
  ASSERT_TRUE(painted) << painted.error();
  auto png = korvelith_testing::binary_dir() / "gui" / file;
  std::filesystem::create_directories(png.parent_path());
  // Without this, a picture left by an earlier run could pass the checks below.
  std::filesystem::remove(png);
  // Empty means the callback has not come yet; the inner value tells whether the snapshot worked.
  std::optional<std::expected<void, std::string>> shot;
  korvelith_native::testing(shell).snapshot_png(window, png.string(), [&](std::expected<void, std::string> r) { shot = r; });
  ASSERT_TRUE(korvelith_native::testing(shell).pump_until([&] { return shot.has_value(); }, 60s));
  ASSERT_TRUE(*shot) << shot->error();
  std::ifstream in(png, std::ios::binary);
  char magic[8] = {};
  in.read(magic, 8);
  // The PNG signature has one byte before its letters, so they are at positions 1 to 3.
  EXPECT_EQ(std::string(magic + 1, 3), "PNG");
  EXPECT_GT(std::filesystem::file_size(png), min_bytes) << "the snapshot looks blank";
}

}  // namespace korvelith_lib::desktop_run
