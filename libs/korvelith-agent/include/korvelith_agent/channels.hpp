#pragma once

// Delivery of messages to the owner's outbound channels (the owner's devices and other
// registered channels).

#include <korvelith_core/runtime.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "korvelith_agent/approvals.hpp"

namespace korvelith_agent::channels {

struct Outbound {
  std::optional<approvals::PendingApproval> approval;
  std::string session;  // session key
  std::string text;
  std::optional<std::string> title;
};

class OutboundChannel {
 public:
  virtual ~OutboundChannel() = default;
  // Names the channel in the owner's status and in failure texts.
  virtual std::string id() const = 0;
  // The failure text when the message could not be delivered.
  virtual korvelith_core::rt::Task<std::expected<void, std::string>> send(const Outbound& message) = 0;
};

class DeliveryRouter {
 public:
  void add(std::shared_ptr<OutboundChannel> channel);
  // The ids of the registered channels, in order.
  std::vector<std::string> owner_channel_ids() const;
  // Delivers to every channel registered for the owner, one after another; one failure
  // text "{id}: {error}" per channel that failed, empty when all succeeded or none is
  // registered.
  korvelith_core::rt::Task<std::vector<std::string>> deliver_owner(Outbound message) const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<OutboundChannel>> channels_;
};

}  // namespace korvelith_agent::channels
