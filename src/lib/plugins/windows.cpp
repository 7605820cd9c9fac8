/*
 * Gives the plugins their window operations and dialogs by carrying each request from a worker
 * thread to the shell and waiting for the answer. Window queries and actions go through on_main,
 * which posts a job to the shell and gives up after a time limit. Dialogs go through answer_of,
 * which waits without a limit but turns a dropped callback into the cancelled answer. Both block
 * the calling thread, so they must be called off the main thread.
 */
#include "korvelith_lib/plugins/windows.hpp"

#include "korvelith_lib/access/pickers.hpp"
#include "korvelith_native/dialogs.hpp"

#include <chrono>
#include <atomic>
#include <future>
#include <stdexcept>

namespace korvelith_lib::desktop {

namespace {

using korvelith_native::WebShell;

class ShellWindows final : public plugins::WindowHost {
 public:
  ShellWindows(WebShell& shell, AppState& app) : shell_(shell), app_(app) {}

  std::vector<std::string> labels() override {
    return on_main<std::vector<std::string>>([](WebShell& s) { return s.labels(); });
  }

  std::optional<State> state(const std::string& window) override {
    // All fields are read in one job, so they describe the same moment. Empty means the shell has
    // no state for that label; a shell that does not answer throws instead.
    return on_main<std::optional<State>>([window](WebShell& s) -> std::optional<State> {
      auto st = s.window_state(window);
      if (!st) return std::nullopt;
      State out;
      out.title = st->title;
      out.visible = st->visible;
      out.focused = st->focused;
      out.maximized = st->maximized;
      out.minimized = st->minimized;
      out.fullscreen = st->fullscreen;
      out.decorated = st->decorated;
      out.resizable = st->resizable;
      out.always_on_top = st->always_on_top;
      out.x = st->x;
      out.y = st->y;
      out.width = st->width;
      out.height = st->height;
      out.outer_width = st->outer_width;
      out.outer_height = st->outer_height;
      out.scale_factor = st->scale_factor;
      out.theme = st->dark ? "dark" : "light";
      return out;
    });
  }

  bool set_theme(const std::string& window, std::optional<std::string> theme) override {
    return on_main<bool>([window, theme](WebShell& s) { return s.set_theme(window, theme); });
  }
  bool start_dragging(const std::string& window) override {
    return on_main<bool>([window](WebShell& s) { return s.start_dragging(window); });
  }
  bool toggle_maximize(const std::string& window) override {
    return on_main<bool>([window](WebShell& s) { return s.toggle_maximize(window); });
  }

  // An empty list stands both for a cancelled dialog and for no dialog host being present.
  std::vector<std::string> file_dialog(const std::string& window, const FileDialog& dialog) override {
    korvelith_native::ChooseRequest request;
    request.parent_window = window;
    request.title = dialog.title;
    request.folder_or_file = dialog.default_path;
    for (const auto& f : dialog.filters) request.filters.push_back({f.name, f.extensions});
    request.directory = dialog.directory;
    request.multiple = dialog.multiple;
    request.save = dialog.save;
    auto dialogs = this->dialogs();
    if (!dialogs) return {};
    // Capturing by reference holds here because answer_of calls this lambda before it returns;
    // only `answer` is handed on to the dialog.
    return answer_of<std::vector<std::string>>(
        [&](auto answer) { dialogs->choose(std::move(request), std::move(answer)); }, {});
  }

  std::optional<std::string> message_dialog(const std::string& window, const std::string& title,
                                            const std::string& message, const std::string& kind,
                                            const std::vector<std::string>& buttons) override {
    auto dialogs = this->dialogs();
    if (!dialogs) return std::nullopt;
    korvelith_native::MessageRequest request{window, title, message, kind, buttons};
    return answer_of<std::optional<std::string>>(
        [&](auto answer) { dialogs->message(std::move(request), std::move(answer)); }, std::nullopt);
  }

 private:
  // Runs `fn` on the main thread and waits for its answer. A main loop that has ended
  // drops the job, which reads as an error rather than a hang.
  template <typename R, typename F>
  R on_main(F fn, std::optional<std::chrono::seconds> limit = std::chrono::seconds(10)) {
    // Shared with the job, so a job that runs after the limit has passed still has a promise to
    // fill, and its value is simply discarded.
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    WebShell* shell = &shell_;
    // The job carries the shell pointer and its own copies of the arguments, not `this` or the
    // caller's references: after a timeout the caller's strings may be gone when it runs.
    shell_.post([promise, fn = std::move(fn), shell]() mutable { promise->set_value(fn(*shell)); });
    if (limit && future.wait_for(*limit) != std::future_status::ready)
      throw std::runtime_error("the window did not answer");
    // If the job was dropped, its promise went with it, the wait ended early and this throws a
    // broken-promise error. Under a plugin handler, Plugins::invoke turns either throw into an
    // error reply.
    return future.get();
  }

  std::shared_ptr<korvelith_native::Dialogs> dialogs() const {
    auto host = app_.state<access::DialogHost>();
    return host ? host->get() : nullptr;
  }

  // Waits (the plugins run off the main thread, on the blocking pool) for a dialog's one
  // answer; the dialog itself runs on the main loop and never nests one. An answer dropped
  // without being given (the loop ended first) reads as `cancelled`. The owner takes
  // their time: no time limit.
  template <typename R, typename Show>
  R answer_of(Show show, R cancelled) {
    // Lets the first answer win. Setting a promise twice throws, and both the dialog's callback
    // and ~Answer call give.
    struct Once {
      std::promise<R> promise;
      std::atomic<bool> given{false};
      void give(R value) {
        if (!given.exchange(true)) promise.set_value(std::move(value));
      }
    };
    // Shared by all copies of the callback; when the last copy goes, the destructor offers
    // `cancelled`. After a real answer that offer does nothing, as `given` is already true.
    struct Answer {
      Answer(std::shared_ptr<Once> o, R c) : once(std::move(o)), cancelled(std::move(c)) {}
      Answer(const Answer&) = delete;
      ~Answer() { once->give(std::move(cancelled)); }
      std::shared_ptr<Once> once;
      R cancelled;
    };
    auto once = std::make_shared<Once>();
    auto future = once->promise.get_future();
    auto answer = std::make_shared<Answer>(once, std::move(cancelled));
    show([answer](R value) { answer->once->give(std::move(value)); });
    // Drops this function's own hold, leaving the callback's copies as the only owners. Without
    // it, a callback discarded unanswered would not run ~Answer, and the wait below would never
    // end.
    answer.reset();
    return future.get();
  }

  // Held by reference, so the shell and the app state must both outlive this object.
  WebShell& shell_;
  AppState& app_;
};

}  // namespace

std::shared_ptr<plugins::WindowHost> plugin_windows(korvelith_native::WebShell& shell, AppState& app) {
  return std::make_shared<ShellWindows>(shell, app);
}

}  // namespace korvelith_lib::desktop
