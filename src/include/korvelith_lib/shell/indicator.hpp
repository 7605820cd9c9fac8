#pragma once

// The dictation indicator: a small window at the top of the primary screen that shows the
// owner the microphone is in use, for one owner at a time (a held dictation key or a
// running recording). Its page follows the dictation and recording events by itself.
//
// warm() runs on the main thread; show() and hide() may be called from any thread and
// queue the window work to it.

#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_native/web_shell.hpp"

#include <chrono>
#include <string>

namespace korvelith_lib::indicator {

// 160 x 44 at the top centre of the primary monitor (x = 640 when there is none), y = 30;
// hidden, without frame or shadow, transparent, above other windows, never focused, on
// every workspace.
korvelith_native::WindowSpec window_spec(std::optional<int> primary_monitor_width);

// Builds the window; false when the shell refused it.
bool build_window(korvelith_native::WebShell& shell);

// Pre-builds the window at launch and listens for the page's "indicator:ready"; when the
// page has not reported after `watchdog`, writes one warning line.
void warm(korvelith_native::WebShell& shell, AppState& app,
          std::chrono::milliseconds watchdog = std::chrono::seconds(5));

// Shows the window for dictation (clicks pass through it) or for a recording (it takes
// clicks), taking it over from the other owner.
void show(korvelith_native::WebShell& shell, bool recording);
// Hides the window if it is showing for this owner; otherwise leaves it alone.
void hide(korvelith_native::WebShell& shell, bool recording);

// The same for code that has only the app: the owner is recorded as above, and the window
// is shown or hidden once the desktop shell has warmed the indicator for `app` (never
// without windows, as in korvelithctl).
void show(AppState& app, bool recording);
void hide(AppState& app, bool recording);
// The shell is going away: later shows and hides only record the owner.
void release(AppState& app);

// Who the window shows for: 0 nobody, 1 dictation, 2 recording.
int current_owner();
// The indicator page warmed for `app` has reported ready to it.
bool page_ready(AppState& app);

}  // namespace korvelith_lib::indicator
