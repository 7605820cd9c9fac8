#pragma once

// Running a test's body inside the real desktop app's windows, and keeping a snapshot of
// what the owner would see.

#include "korvelith_lib/core/core.hpp"
#include "korvelith_lib/shell/desktop.hpp"
#include "korvelith_native/web_shell.hpp"
#include "korvelith_testing/testing.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace korvelith_lib::desktop_run {

enum class WindowPlugin { Off, On };

// Runs `body` on the main thread once the app's windows exist, then ends the loop. With
// WindowPlugin::On the page's window commands reach those windows.
void with_desktop(Core& core, desktop::Options options, std::function<void(korvelith_native::WebShell&)> body,
                  WindowPlugin windows = WindowPlugin::Off);

// Records in the preferences under `home` that the welcome tour was seen, so the main
// window opens on the shell itself. Call before the page loads.
void skip_welcome_tour(const std::filesystem::path& home);

// A home of the test's own for the app's windows, with the owner's configuration folder in
// it and the welcome tour marked seen. Make it before the core.
struct DesktopHome {
  korvelith_testing::TempDir home;
  korvelith_testing::ScopedEnv home_env{"HOME", home.path().string()};
  korvelith_testing::ScopedEnv config_env{"XDG_CONFIG_HOME", (home / ".config").string()};
  DesktopHome() { skip_welcome_tour(home.path()); }
};

// Lets the window paint, saves it as `gui/<file>` in the build folder and checks the file
// is a PNG that is not blank (at least `min_bytes` long: a small window compresses well).
void snapshot(korvelith_native::WebShell& shell, std::string_view file, std::string_view window = "main",
              std::uintmax_t min_bytes = 10'000);

}  // namespace korvelith_lib::desktop_run
