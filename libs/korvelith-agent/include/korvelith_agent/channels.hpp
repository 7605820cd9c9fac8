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
  // The failure text when the message could not be delivered.
  virtual korvelith_core::rt::Task<std::expected<void, std::string>> send(const Outbound& message) = 0;
};

class DeliveryRouter {
 public:
  void add(std::shared_ptr<OutboundChannel> channel);
  // Delivers to every channel registered for the owner; one failure text per channel
  // that failed, empty when all succeeded or none is registered.
  korvelith_core::rt::Task<std::vector<std::string>> deliver_owner(Outbound message) const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<OutboundChannel>> channels_;
};

}  // namespace korvelith_agent::channels
