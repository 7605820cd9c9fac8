/*
 * Keeps the owner's outbound channels and sends a message through them in turn; one that fails
 * adds a line to the returned list and does not stop the rest.
 */
#include "korvelith_agent/channels.hpp"

#include <mutex>

namespace korvelith_agent::channels {

void DeliveryRouter::add(std::shared_ptr<OutboundChannel> channel) {
  std::unique_lock lock(mu_);
  channels_.push_back(std::move(channel));
}

std::vector<std::string> DeliveryRouter::owner_channel_ids() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& ch : channels_) out.push_back(ch->id());
  return out;
}

korvelith_core::rt::Task<std::vector<std::string>> DeliveryRouter::deliver_owner(Outbound message) const {
  std::vector<std::shared_ptr<OutboundChannel>> snapshot;
  {
    // Copied under the lock, so that no lock is held across the awaits; a channel added meanwhile
    // does not get this message.
    std::shared_lock lock(mu_);
    snapshot = channels_;
  }
  std::vector<std::string> failures;
  for (const auto& ch : snapshot) {
    auto sent = co_await ch->send(message);
    if (!sent) failures.push_back(ch->id() + ": " + sent.error());
  }
  co_return failures;
}

}  // namespace korvelith_agent::channels
