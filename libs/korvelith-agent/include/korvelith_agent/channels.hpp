#pragma once

// The owner's outbound channels (today the push channel to the owner's devices), the one
// message they all understand, and the agent's fan-out of a message to every channel.

#include <korvelith_core/runtime.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "korvelith_agent/state/approvals.hpp"

namespace korvelith_agent::channels {

// One message to the owner. Its kind follows from its fields: an approval request when
// `approval` is present, else a notice when `title` is, else a reply.
struct Outbound {
  enum class Kind { ApprovalRequest, Notice, Reply };

  std::string session;  // the session key it belongs to ("main" for notices)
  std::string text;     // may be Markdown; a channel renders it as it needs
  std::optional<std::string> title;
  std::optional<approvals::PendingApproval> approval;  // the call waiting for the owner

  static Outbound notice(std::string session, std::string_view title, std::string_view text);
  static Outbound reply(std::string session, std::string text);
  Kind kind() const;
};

// An outbound channel, shared by the router and the deliveries running over it.
class Channel {
 public:
  virtual ~Channel() = default;
  // Stable for the channel's life: the router keeps one channel per id, and the owner's
  // status and failure texts name it.
  virtual std::string id() const = 0;
  // The failure text when the message could not be delivered.
  virtual korvelith_core::rt::Task<std::expected<void, std::string>> deliver(const Outbound& message) = 0;
};

// What one fan-out achieved: how many channels took the message, and "{id}: {error}" for
// each that did not.
struct Delivery {
  size_t delivered = 0;
  std::vector<std::string> errors;
};

class DeliveryRouter {
 public:
  // Registers the channel at the end, replacing any channel of the same id.
  void register_owner(std::shared_ptr<Channel> channel);
  // Removes the channels of that id; an unknown id changes nothing.
  void unregister_owner(std::string_view id);
  // The ids of the registered channels, in registration order.
  std::vector<std::string> owner_channel_ids() const;
  // Hands the message to every channel registered now, one after another, each awaited
  // before the next; a failure never stops the others. The lock only guards the copy of
  // the list, so channels come and go freely while deliveries run.
  korvelith_core::rt::Task<Delivery> deliver_owner(Outbound message) const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<Channel>> channels_;
};

}  // namespace korvelith_agent::channels
