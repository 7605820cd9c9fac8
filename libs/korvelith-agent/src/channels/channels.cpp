/*
 * Builds outbound messages and sends each one to the channels registered for the owner.
 * Registration edits the list under an exclusive lock, while delivery works from a copy, so the
 * two can overlap. A channel that fails adds an error line and the rest are still tried.
 */
#include "korvelith_agent/channels.hpp"

#include <algorithm>
#include <mutex>

namespace korvelith_agent::channels {

Outbound Outbound::notice(std::string session, std::string_view title, std::string_view text) {
  return Outbound{std::move(session), std::string(text), std::string(title), std::nullopt};
}

Outbound Outbound::reply(std::string session, std::string text) {
  return Outbound{std::move(session), std::move(text), std::nullopt, std::nullopt};
}

Outbound::Kind Outbound::kind() const {
  // Approval is tested before title, so a message carrying both counts as an approval request.
  if (approval) return Kind::ApprovalRequest;
  if (title) return Kind::Notice;
  return Kind::Reply;
}

void DeliveryRouter::register_owner(std::shared_ptr<Channel> channel) {
  const std::string id = channel->id();
  std::unique_lock lock(mu_);
  std::erase_if(channels_, [&](const std::shared_ptr<Channel>& ch) { return ch->id() == id; });
  channels_.push_back(std::move(channel));
}

void DeliveryRouter::unregister_owner(std::string_view id) {
  std::unique_lock lock(mu_);
  std::erase_if(channels_, [&](const std::shared_ptr<Channel>& ch) { return ch->id() == id; });
}

std::vector<std::string> DeliveryRouter::owner_channel_ids() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& ch : channels_) out.push_back(ch->id());
  return out;
}

korvelith_core::rt::Task<Delivery> DeliveryRouter::deliver_owner(Outbound message) const {
  // The copy lets the lock go before the first co_await, and its shared pointers keep a channel
  // alive if it is unregistered during delivery.
  std::vector<std::shared_ptr<Channel>> snapshot;
  {
    std::shared_lock lock(mu_);
    snapshot = channels_;
  }
  Delivery out;
  for (const auto& ch : snapshot) {
    auto sent = co_await ch->deliver(message);
    if (sent) ++out.delivered;
    else out.errors.push_back(ch->id() + ": " + sent.error());
  }
  co_return out;
}

}  // namespace korvelith_agent::channels
