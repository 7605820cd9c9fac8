/*
 * Connects the native shell to the page host: the constructor fills in a table of handlers, and
 * the shell calls them once it runs. Page requests and messages go in through the handlers, while
 * events from the host go out through a subscription that lasts from ready to exiting. Closing,
 * navigation and repeated launches are decided here, with the caller's options consulted for what
 * varies.
 */
#include "korvelith_lib/shell/desktop.hpp"

#include "korvelith_core/json.hpp"
#include "korvelith_core/log.hpp"
#include "korvelith_lib/shell/manifest.hpp"
#include "korvelith_lib/shell/nav_guard.hpp"
#include "korvelith_native/desktop_services.hpp"

namespace korvelith_lib::desktop {

using korvelith_native::WebShell;

// Returns null when no shell could be made. The handlers capture this, so the object stays at one
// heap address and only the pointer to it moves.
std::unique_ptr<Desktop> Desktop::create(context::AppContext context, page_ipc::Host& host, Options options) {
  std::unique_ptr<Desktop> d(new Desktop(std::move(context), host, std::move(options)));
  return d->shell_ ? std::move(d) : nullptr;
}

Desktop::Desktop(context::AppContext context, page_ipc::Host& host, Options options)
    : context_(std::move(context)), host_(host), options_(std::move(options)) {
  WebShell::Options so;
  so.app_id = context_.identifier;
  so.unique = options_.unique;
  so.test_hooks = options_.test_hooks;
  auto& h = so.handlers;

  h.serve = [this](std::string_view path) {
    auto res = pages::serve(*context_.assets, path, context_.content_security_policy);
    return korvelith_native::SchemeResponse{res.status, std::move(res.content_type), std::move(res.body),
                                            std::move(res.headers)};
  };

  h.message = [this](std::string window, std::string message, std::function<void(std::string)> reply) {
    page_ipc::handle_message(host_, std::move(window), message, std::move(reply));
  };

  // Returns true only after hiding the main window in place of closing it. Other windows, and a
  // main window with no keep_running callback or one that answers false, get false.
  h.close_requested = [this](std::string_view window) {
    if (window != manifest::kMainWindow) return false;
    if (!options_.keep_running || !options_.keep_running()) return false;
    shell_->hide(window);
    return true;
  };

  // Without a tray to bring it back, a closed main window ends the app even when other
  // (hidden) windows still exist.
  h.closed = [this](std::string_view window) {
    // The host is told to reset the page before a possible quit, for whichever window has closed.
    host_.page_reset(std::string(window));
    if (window == manifest::kMainWindow) shell_->quit();
  };

  // Filled in only when the caller gave none, so the navigation handler can call it without a
  // check.
  if (!options_.open_in_browser)
    options_.open_in_browser = [](const std::string& url) { (void)korvelith_native::open_uri(url); };
  h.navigation = [this](std::string_view, std::string_view url) {
    switch (nav_guard::decide(url)) {
      case nav_guard::Decision::Allow:
        return true;
      case nav_guard::Decision::OpenInBrowser:
        options_.open_in_browser(std::string(url));
        return false;
      case nav_guard::Decision::Refuse:
        return false;
    }
    return false;
  };

  h.page_loading = [this](std::string_view window) { host_.page_reset(std::string(window)); };

  h.ready = [this] {
    // Subscribed before the windows open, so events raised while they are being opened are already
    // forwarded.
    unsubscribe_ = host_.subscribe([this](const page_ipc::PageEvent& e) {
      if (e.channel) {
        // Channel data belongs to one window, so without a target it is dropped; an ordinary event
        // without a target goes on with an empty label.
        if (e.target) shell_->send_channel(*e.target, *e.channel, korvelith_core::json::dump(e.payload));
        return;
      }
      shell_->send_event(e.target.value_or(""), e.name, korvelith_core::json::dump(e.payload));
    });
    for (const auto& spec : context_.windows) {
      if (shell_->open_window(spec)) {
        korvelith_core::log::info("shell", "window {} open", spec.label);
      } else {
        korvelith_core::log::info("shell", "window {} exists already", spec.label);
      }
    }
    // Runs after the window loop, so the callback can count on the configured windows having been
    // requested.
    if (options_.on_ready) options_.on_ready(*shell_);
  };

  h.activated_again = [this] {
    korvelith_core::log::line("shell", "launched again");
    // One visible window of any kind is enough to leave things as they are; otherwise the main
    // window is created or shown again.
    if (shell_->any_visible()) return;
    if (!shell_->has_window(manifest::kMainWindow)) {
      shell_->open_window(manifest::main_window());
    } else {
      shell_->show(manifest::kMainWindow);
    }
  };

  h.exiting = [this] {
    // Forwarding stops before on_exit, so events raised by the shut-down steps no longer reach the
    // shell. Clearing the function keeps the destructor from calling it a second time.
    if (unsubscribe_) {
      unsubscribe_();
      unsubscribe_ = nullptr;
    }
    if (options_.on_exit) options_.on_exit();
  };

  // Assigned last: the handlers above use shell_, which is null until this returns.
  shell_ = korvelith_native::make_web_shell(std::move(so));
}

Desktop::~Desktop() {
  if (unsubscribe_) unsubscribe_();
}

int Desktop::run() { return shell_->run(); }

}  // namespace korvelith_lib::desktop
