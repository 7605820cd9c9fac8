#pragma once

// The setup hook: the one place where the running app starts its long-lived background
// work, once, when the event loop is ready. The desktop shell hands in the steps that
// need windows; a run without windows (korvelithctl, the bridge-only run) leaves them out
// and gets the rest in the same order.

#include "korvelith_lib/core/app_state.hpp"

#include <expected>
#include <functional>
#include <string>

namespace korvelith_lib::setup {

struct Steps {
  // Loads the saved hub token in the background (only the app's own runs: a tool that
  // runs one command has the hub commands load it when they need it).
  bool load_token = false;
  // Desktop steps, each skipped when empty. A failing menu or tray is the hook's failure.
  std::function<void()> warm_indicator;
  std::function<void()> warm_meeting_prompt;
  std::function<std::expected<void, std::string>()> install_menu;
  // Gives the menu's items their icons once the menu is up.
  std::function<void()> apply_menu_symbols;
  std::function<std::expected<void, std::string>()> install_tray;
  std::function<void()> install_notification_click;
  // Starts the battery/lid watch.
  std::function<void()> watch_power;
};

// Runs the hook's steps in order; nothing here waits for a task it starts.
std::expected<void, std::string> run(AppState& app, const Steps& steps);

}  // namespace korvelith_lib::setup
