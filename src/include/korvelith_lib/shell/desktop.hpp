#pragma once

// The desktop shell of the app: the platform's windows and web views wired to the
// embedded pages, the page policy and the IPC host, with the main window's close and
// re-activation rules.

#include "korvelith_lib/shell/context.hpp"
#include "korvelith_lib/ipc/page_ipc.hpp"
#include "korvelith_native/web_shell.hpp"

#include <functional>
#include <memory>

namespace korvelith_lib::desktop {

struct Options {
  // One instance per session; a second launch shows the running one's main window.
  bool unique = true;
  // Tests drive the pages: they may reach each page's module and stores.
  bool test_hooks = false;
  // Closing the main window only hides it while this answers true.
  std::function<bool()> keep_running;
  // Runs on the main thread once the windows of the context exist.
  std::function<void(korvelith_native::WebShell&)> on_ready;
  // Runs on the main thread when the event loop ends.
  std::function<void()> on_exit;
  // Opens a web link that a page tried to navigate to; unset: the owner's default
  // browser. Failures are ignored.
  std::function<void(const std::string& url)> open_in_browser;
};

class Desktop {
 public:
  // Null when no display can be opened.
  static std::unique_ptr<Desktop> create(context::AppContext context, page_ipc::Host& host, Options options);
  ~Desktop();

  korvelith_native::WebShell& shell() { return *shell_; }
  const context::AppContext& context() const { return context_; }

  // Runs the event loop; returns the exit status.
  int run();

 private:
  Desktop(context::AppContext context, page_ipc::Host& host, Options options);

  context::AppContext context_;
  page_ipc::Host& host_;
  Options options_;
  std::unique_ptr<korvelith_native::WebShell> shell_;
  std::function<void()> unsubscribe_;
};

}  // namespace korvelith_lib::desktop
