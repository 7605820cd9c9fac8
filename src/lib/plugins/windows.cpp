#include "korvelith_lib/plugins/windows.hpp"

#include <chrono>
#include <future>
#include <stdexcept>

namespace korvelith_lib::desktop {

namespace {

using korvelith_native::WebShell;

class ShellWindows final : public plugins::WindowHost {
 public:
  explicit ShellWindows(WebShell& shell) : shell_(shell) {}

  std::vector<std::string> labels() override {
    return on_main<std::vector<std::string>>([](WebShell& s) { return s.labels(); });
  }

  std::optional<State> state(const std::string& window) override {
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

  std::vector<std::string> file_dialog(const std::string& window, const FileDialog& dialog) override {
    WebShell::FileChooser chooser;
    chooser.title = dialog.title;
    chooser.folder_or_file = dialog.default_path;
    for (const auto& f : dialog.filters) chooser.filters.emplace_back(f.name, f.extensions);
    chooser.directory = dialog.directory;
    chooser.multiple = dialog.multiple;
    chooser.save = dialog.save;
    // The owner takes their time: no time limit.
    return on_main<std::vector<std::string>>([window, chooser](WebShell& s) { return s.choose_files(window, chooser); },
                                             std::nullopt);
  }

  std::optional<std::string> message_dialog(const std::string& window, const std::string& title,
                                            const std::string& message, const std::string& kind,
                                            const std::vector<std::string>& buttons) override {
    return on_main<std::optional<std::string>>(
        [=](WebShell& s) { return s.message_box(window, title, message, kind, buttons); }, std::nullopt);
  }

 private:
  // Runs `fn` on the main thread and waits for its answer. A main loop that has ended
  // drops the job, which reads as an error rather than a hang.
  template <typename R, typename F>
  R on_main(F fn, std::optional<std::chrono::seconds> limit = std::chrono::seconds(10)) {
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    WebShell* shell = &shell_;
    shell_.post([promise, fn = std::move(fn), shell]() mutable { promise->set_value(fn(*shell)); });
    if (limit && future.wait_for(*limit) != std::future_status::ready)
      throw std::runtime_error("the window did not answer");
    return future.get();
  }

  WebShell& shell_;
};

}  // namespace

std::shared_ptr<plugins::WindowHost> plugin_windows(korvelith_native::WebShell& shell) {
  return std::make_shared<ShellWindows>(shell);
}

}  // namespace korvelith_lib::desktop
