/*
 * Keeps the latest meeting prompt in a mutex-guarded state and mirrors it in a small window of its
 * own. The show and hide commands change the state and, while still holding its lock, post the
 * window work to the shell. A page can also ask for the current view by command instead of waiting
 * for the event. A shell has to be attached, by attach or warm, before a show can reach a window;
 * until then the view is only recorded and a line is logged.
 */
#include "korvelith_lib/meeting_prompt/meeting_prompt.hpp"

#include "korvelith_core/log.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_lib/core/event_names.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"
#include "korvelith_lib/shell/manifest.hpp"

#include <cmath>
#include <thread>

namespace korvelith_lib::meeting_prompt {

namespace {

using korvelith_core::json::OrderedJson;
using korvelith_native::MonitorArea;
using korvelith_native::WebShell;

constexpr const char* kRoute = "meeting-prompt/";
constexpr auto kLabel = manifest::kMeetingPromptWindow;

// An absent value is written as an explicit null, so its key is still present in the object.
template <typename T>
OrderedJson or_null(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// The window work of a show, on the main thread.
void show_on_main(WebShell& shell, AppState& app, const PromptView& view, bool is_new) {
  // The window is built here only if warm has not left one. If that fails too, the state still
  // holds the view, but nothing is sent or shown.
  if (!shell.has_window(kLabel) && !build_window(shell)) {
    korvelith_core::log::line("meeting-prompt", "show: window unavailable");
    return;
  }
  // Sized on every show, not just for a new offer, because the same offer can gain or lose its
  // error line.
  shell.set_size(kLabel, kWidth, view.error ? kHeightWithError : kHeight);
  // A repeated show of the same offer (now starting, or with an error) stays put.
  if (is_new) {
    // With no monitor to go by, the window stays where it is and is shown all the same.
    if (auto at = placement(shell)) shell.move_to(kLabel, at->first, at->second);
  }
  app.events().emit_to(kLabel, event_names::kMeetingPromptView, view.to_json());
  shell.show(kLabel);
}

}  // namespace

// Decode at the end of this file reads the same seven keys, so a renamed key has to change in both
// places.
OrderedJson PromptView::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["key"] = key;
  out["head"] = head;
  out["title"] = title;
  out["neverLabel"] = or_null(never_label);
  out["starting"] = starting;
  out["error"] = or_null(error);
  out["timeoutMs"] = or_null(timeout_ms);
  return out;
}

// Hands out a copy taken under the lock, so the caller can use it while another thread replaces
// the view.
std::optional<PromptView> PromptState::current() const {
  std::lock_guard lock(mutex_);
  return view_;
}

// The callback runs with the lock held, which is what ties its work to the order of the changes.
// It must not call current, replace or clear, since they take the same mutex.
void PromptState::replace(PromptView view, const std::function<void(const PromptView&, bool)>& then) {
  std::lock_guard lock(mutex_);
  // Worked out before the move below overwrites the old view. Showing key "a" twice gives true,
  // then false; after a clear, "a" counts as new again.
  const bool is_new = !view_ || view_->key != view.key;
  view_ = std::move(view);
  then(*view_, is_new);
}

void PromptState::clear(const std::function<void()>& then) {
  std::lock_guard lock(mutex_);
  view_.reset();
  then();
}

// Built hidden, so warm can load the page early without anything appearing; show_on_main makes it
// visible later.
korvelith_native::WindowSpec window_spec() {
  korvelith_native::WindowSpec spec;
  spec.label = std::string(kLabel);
  spec.route = kRoute;
  spec.width = kWidth;
  spec.height = kHeight;
  spec.visible = false;
  spec.decorated = false;
  spec.resizable = false;
  spec.transparent = true;
  spec.always_on_top = true;
  spec.all_workspaces = true;
  spec.focus_on_show = false;
  return spec;
}

bool build_window(WebShell& shell) {
  if (shell.open_window(window_spec())) return true;
  korvelith_core::log::line("meeting-prompt", "window build failed: a window with its label exists already");
  return false;
}

// The monitor under the pointer wins over the primary one. Both offsets grow with the scale: on a
// monitor at 0,0 that is 1920 wide with scale 1.5, x is 1920 - 549 = 1371 and y is 6.
std::optional<std::pair<int, int>> placement(const std::optional<MonitorArea>& pointer,
                                             const std::optional<MonitorArea>& primary) {
  const auto& monitor = pointer ? pointer : primary;
  if (!monitor) return std::nullopt;
  const double s = monitor->scale;
  // lround rounds halves away from zero.
  const int x = monitor->x + monitor->width - static_cast<int>(std::lround(366 * s));
  const int y = monitor->y + static_cast<int>(std::lround(4 * s));
  return std::pair{x, y};
}

std::optional<std::pair<int, int>> placement(const WebShell& shell) {
  return placement(shell.pointer_monitor(), shell.primary_monitor());
}

// Does nothing when the prompt state has not been installed.
void attach(AppState& app, WebShell* shell) {
  if (auto state = app.state<PromptState>()) state->attach(shell);
}

// Prepares the hidden window ahead of the first show. It needs install_state to have run, and
// returns early, with no new subscription or watchdog, if the window exists already.
void warm(WebShell& shell, AppState& app, std::chrono::milliseconds watchdog) {
  auto state = app.state<PromptState>();
  if (!state) return;
  state->attach(&shell);
  if (shell.has_window(kLabel)) return;
  // Listening first: a page that reports before the window call returns is still heard.
  if (state->start_listening()) {
    // The subscriber holds the state by shared pointer, so the state lives as long as the
    // subscription. A repeated ready report is not logged again.
    app.events().subscribe([state](const Event& e) {
      if (e.name != event_names::kMeetingPromptReady) return;
      if (!state->page_ready()) korvelith_core::log::line("meeting-prompt", "webview loaded");
      state->mark_ready();
    });
  }
  if (!build_window(shell)) {
    korvelith_core::log::line("meeting-prompt", "warm: window build failed; meeting prompts won't show");
    return;
  }
  // A thread that cannot start ends the process (std::thread throws), as it should:
  // the app is out of threads.
  std::thread([watchdog, state] {
    // The thread copies the duration and the state and touches neither shell nor app, so it may
    // outlive both. It only logs; the seconds in the message are cut to whole ones, so 1500 ms
    // reads as 1.
    std::this_thread::sleep_for(watchdog);
    if (state->page_ready()) return;
    korvelith_core::log::info(
        "meeting-prompt",
        "WARNING: webview did not report ready within {}s. Expected the embedded page {}index.html (requested "
        "path {}, {}); while that asset is missing the meeting prompt is an empty window",
        std::chrono::duration_cast<std::chrono::seconds>(watchdog).count(), kRoute, kRoute,
        korvelith_native::app_url(kRoute));
  }).detach();
}

std::shared_ptr<PromptState> new_state() { return std::make_shared<PromptState>(); }

void install_state(AppState& app) { app.manage(new_state()); }

void install_meeting_prompt_commands(ipc::Dispatcher& dispatcher, AppState&) {
  using Result = korvelith_core::rt::Task<std::expected<OrderedJson, std::string>>;
  // The window work is queued under the state's lock, so the main thread does it in the
  // order the view changed.
  dispatcher.handle(
      "meeting_prompt_show",
      [](ipc::Call& call, std::shared_ptr<PromptState> state, PromptView view) -> Result {
        bool unavailable = false;
        // replace runs this callback before it returns, so capturing the locals by reference is
        // sound.
        state->replace(std::move(view), [&](const PromptView& shown, bool is_new) {
          WebShell* shell = state->shell();
          if (!shell) {
            unavailable = true;
            return;
          }
          // This job runs after the handler may have finished, so it carries copies of the view
          // and the flag. The shell and the app are not copied and must still exist when the main
          // thread gets to it.
          shell->post([shell, &app = call.app, shown, is_new] { show_on_main(*shell, app, shown, is_new); });
        });
        if (unavailable) korvelith_core::log::line("meeting-prompt", "show: window unavailable");
        co_return nullptr;
      },
      ipc::state<PromptState>("state"), ipc::arg<PromptView>("view"));
  dispatcher.handle(
      "meeting_prompt_hide",
      [](ipc::Call& call, std::shared_ptr<PromptState> state) -> Result {
        state->clear([&] {
          WebShell* shell = state->shell();
          if (!shell) {
            // Without a shell there is no window to hide, but listeners are still told that the
            // offer is gone.
            call.app.events().emit_to(kLabel, event_names::kMeetingPromptView, nullptr);
            return;
          }
          shell->post([shell, &app = call.app] {
            app.events().emit_to(kLabel, event_names::kMeetingPromptView, nullptr);
            if (shell->has_window(kLabel)) shell->hide(kLabel);
          });
        });
        co_return nullptr;
      },
      ipc::state<PromptState>("state"));
  dispatcher.handle(
      "meeting_prompt_current",
      [](ipc::Call&, std::shared_ptr<PromptState> state) -> Result {
        auto view = state->current();
        // Null means that no offer is being made.
        co_return view ? view->to_json() : OrderedJson(nullptr);
      },
      ipc::state<PromptState>("state"));
}

}  // namespace korvelith_lib::meeting_prompt

namespace korvelith_lib::ipc {

std::expected<meeting_prompt::PromptView, std::string> Decode<meeting_prompt::PromptView>::from(const Json& value) {
  meeting_prompt::PromptView view;
  auto take = [&]<typename T>(std::string_view key, T& out) -> std::optional<std::string> {
    auto v = field<T>(value, key);
    if (!v) return v.error();
    out = std::move(*v);
    return std::nullopt;
  };
  auto take_optional = [&]<typename T>(std::string_view key, std::optional<T>& out) -> std::optional<std::string> {
    auto v = optional_field<T>(value, key);
    if (!v) return v.error();
    out = std::move(*v);
    return std::nullopt;
  };
  // The braced list runs all seven reads from left to right before the loop starts, and the first
  // failure in that order is the one reported. With both "head" and "starting" bad, the caller
  // sees the error for "head".
  for (auto failed : {take("key", view.key), take("head", view.head), take("title", view.title),
                      take_optional("neverLabel", view.never_label), take("starting", view.starting),
                      take_optional("error", view.error), take_optional("timeoutMs", view.timeout_ms)}) {
    if (failed) return std::unexpected(*failed);
  }
  return view;
}

}  // namespace korvelith_lib::ipc
