/*
 * Shows desktop notifications without holding up the async runtime: show wraps the notifier's
 * blocking call in a job that runs off the runtime's threads, and awaits it.
 */
#include "korvelith_lib/assistant/notifier.hpp"

#include <functional>
#include <utility>

#include "korvelith_core/log.hpp"
#include "korvelith_lib/shell/manifest.hpp"
#include "korvelith_native/desktop_services.hpp"

namespace korvelith_lib::assistant::notifier {

void PluginNotifier::notify(const std::string& title, const std::string& body) {
  // A failed notification is logged and goes no further, as notify returns nothing.
  auto shown = korvelith_native::show_notification(std::string(manifest::kProductName), title, body);
  if (!shown) korvelith_core::log::line("assistant", "notification failed: " + shown.error());
}

korvelith_core::rt::Task<void> show(std::shared_ptr<Notifier> notifier, std::string title, std::string body) {
  if (!notifier) co_return;
  // The job holds its own share of the notifier and both texts, so they live until it has run.
  std::function<bool()> job = [notifier, title = std::move(title), body = std::move(body)] {
    notifier->notify(title, body);
    return true;
  };
  auto shown = korvelith_core::rt::off_runtime(std::move(job));
  (void)co_await std::move(shown);
}

}  // namespace korvelith_lib::assistant::notifier
