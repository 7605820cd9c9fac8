#pragma once

// What tests drive the desktop shell with: running the event loop until a condition
// holds, scripts in a page, snapshots of a view and synthetic key presses. Kept apart
// from web_shell.hpp so that the app itself never waits on its own loop or pokes pages.
// Main thread only, like the shell.

#include "korvelith_native/web_shell.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace korvelith_native {

class WebShellTesting {
 public:
  virtual ~WebShellTesting() = default;

  // Runs the event loop's pending work until `done` answers true (then true) or `timeout`
  // has passed (then false).
  virtual bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) = 0;

  // Runs `body` as the body of an async JavaScript function in the window's page and
  // hands over the JSON text of its result, or the script's error.
  virtual void evaluate(std::string_view label, std::string body,
                        std::function<void(std::expected<std::string, std::string>)> done) = 0;

  // Writes what the window's web view shows to a PNG file.
  virtual void snapshot_png(std::string_view label, std::string path,
                            std::function<void(std::expected<void, std::string>)> done) = 0;

  // Delivers a key press to the window as the keyboard would ("CmdOrCtrl+N"); false when
  // there is no such window or the accelerator does not parse.
  virtual bool press_key(std::string_view label, std::string_view accelerator) = 0;
};

// The test operations of a shell made by make_web_shell.
WebShellTesting& testing(WebShell& shell);

}  // namespace korvelith_native
