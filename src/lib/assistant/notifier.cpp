#include "korvelith_lib/assistant/notifier.hpp"

#include "korvelith_core/log.hpp"
#include "korvelith_lib/shell/manifest.hpp"
#include "korvelith_native/desktop_services.hpp"

namespace korvelith_lib::assistant::notifier {

void PluginNotifier::notify(const std::string& title, const std::string& body) {
  auto shown = korvelith_native::show_notification(std::string(manifest::kProductName), title, body);
  if (!shown) korvelith_core::log::line("assistant", "notification failed: " + shown.error());
}

}  // namespace korvelith_lib::assistant::notifier
