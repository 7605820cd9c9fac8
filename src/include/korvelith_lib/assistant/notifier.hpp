#pragma once

// How the assistant shows a desktop notification: the agent through its host, and the
// event bridge for approvals and notices. A notification that cannot be shown is logged,
// never reported to the caller.

#include <memory>
#include <string>

#include "korvelith_core/runtime.hpp"

namespace korvelith_lib::assistant::notifier {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // May block briefly (a call on the session bus): not on the runtime's threads.
  virtual void notify(const std::string& title, const std::string& body) = 0;
};

// Through the desktop's notification service, under the product's name, as the
// notification plugin shows the pages' notifications.
class PluginNotifier final : public Notifier {
 public:
  void notify(const std::string& title, const std::string& body) override;
};

// `notifier->notify` on the blocking pool, awaited: the way runtime tasks show one.
korvelith_core::rt::Task<void> show(std::shared_ptr<Notifier> notifier, std::string title, std::string body);

}  // namespace korvelith_lib::assistant::notifier
