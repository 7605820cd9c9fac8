#pragma once

// The meeting prompt: a small window near the top-right corner of the screen that offers
// to record a meeting, above other windows and on every workspace, never taking the focus
// when it appears. The core only keeps and shows what the main page's meeting watcher
// asks for; the owner's answer goes from the prompt page straight back to that watcher.
//
// The commands run on the runtime: they change the view under the state's lock and queue
// the window work to the main thread in the same order, so the window follows the last
// command. warm() runs on the main thread.

#include "korvelith_core/json.hpp"
#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_lib/ipc/args.hpp"
#include "korvelith_native/web_shell.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace korvelith_lib::ipc {
class Dispatcher;
}

namespace korvelith_lib::meeting_prompt {

// What the prompt shows. A new `key` is a new offer.
struct PromptView {
  std::string key;
  std::string head;   // the small line at the top: who or what triggered the offer
  std::string title;  // the meeting's title
  std::optional<std::string> never_label;  // a third button that refuses such offers for good
  bool starting = false;                   // a recording is being started
  std::optional<std::string> error;        // a line under the title
  std::optional<std::uint32_t> timeout_ms;  // a countdown bar

  // Keys in the page's order, with null for what is absent.
  korvelith_core::json::OrderedJson to_json() const;
  bool operator==(const PromptView&) const = default;
};

class PromptState {
 public:
  // The view shown now; none while hidden.
  std::optional<PromptView> current() const;
  // Takes `view` as the one shown and calls `then` under the lock with whether it is a new
  // offer (none shown, or another key, byte for byte).
  void replace(PromptView view, const std::function<void(const PromptView&, bool is_new)>& then);
  // Forgets the view and calls `then` under the lock.
  void clear(const std::function<void()>& then);

  // The prompt page has reported ready at least once; never reset.
  bool page_ready() const { return ready_.load(std::memory_order_acquire); }
  void mark_ready() { ready_.store(true, std::memory_order_release); }

  // The desktop shell the window lives in; none without windows (korvelithctl, the
  // bridge-only run) or once the shell is going away.
  void attach(korvelith_native::WebShell* shell) { shell_.store(shell, std::memory_order_release); }
  korvelith_native::WebShell* shell() const { return shell_.load(std::memory_order_acquire); }

  // True only the first time: the ready listener is registered once per app.
  bool start_listening() { return !listening_.exchange(true); }

 private:
  mutable std::mutex mutex_;
  std::optional<PromptView> view_;
  std::atomic<bool> ready_{false};
  std::atomic<korvelith_native::WebShell*> shell_{nullptr};
  std::atomic<bool> listening_{false};
};

inline constexpr int kWidth = 360;
inline constexpr int kHeight = 136;
inline constexpr int kHeightWithError = 176;

// 360 x 136, hidden, without frame, not resizable, transparent, above other windows, on
// every workspace, not focused when shown.
korvelith_native::WindowSpec window_spec();
// Builds the window; false (and a line on standard error) when the shell refused it.
bool build_window(korvelith_native::WebShell& shell);

// Where the window's top-left corner goes, in physical pixels: 6 logical pixels from the
// right edge of the work area and 4 below its top, on the monitor under the pointer,
// else the primary one; none without either.
std::optional<std::pair<int, int>> placement(const std::optional<korvelith_native::MonitorArea>& pointer,
                                             const std::optional<korvelith_native::MonitorArea>& primary);
std::optional<std::pair<int, int>> placement(const korvelith_native::WebShell& shell);

// Pre-builds the window at launch, listening for the page's "meeting-prompt:ready" first;
// when the page has not reported after `watchdog`, writes one warning line.
void warm(korvelith_native::WebShell& shell, AppState& app,
          std::chrono::milliseconds watchdog = std::chrono::seconds(5));
// Lets the commands reach `shell` (warm does it too); null when the shell goes away.
void attach(AppState& app, korvelith_native::WebShell* shell);

std::shared_ptr<PromptState> new_state();
void install_state(AppState& app);

// Installs `meeting_prompt_show`, `meeting_prompt_hide` and `meeting_prompt_current`.
void install_meeting_prompt_commands(ipc::Dispatcher& dispatcher, AppState& app);

}  // namespace korvelith_lib::meeting_prompt

namespace korvelith_lib::ipc {

// Required `key`, `head`, `title` and `starting`; unknown keys are ignored.
template <>
struct Decode<meeting_prompt::PromptView> {
  static std::expected<meeting_prompt::PromptView, std::string> from(const Json& value);
};

}  // namespace korvelith_lib::ipc
