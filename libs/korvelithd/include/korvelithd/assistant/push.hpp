#pragma once

// The push set-up of a daemon instance that hosts the agent, and the watcher that pushes
// the owner's replies and approval outcomes as runs and decisions finish.

#include <korvelith_agent/state/approvals.hpp>
#include <korvelith_agent/channels/apns.hpp>
#include <korvelith_agent/state/events.hpp>
#include <korvelith_core/broadcast.hpp>
#include <korvelith_core/cancel.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

namespace korvelith_agent::agent {
class Agent;
}
namespace korvelith_agent::channels::apns {
class ApnsChannel;
}
namespace korvelithd::state {
class AppState;
}

namespace korvelithd::assistant::push {

// Opens the device registry (`devices.json` in the agent's state folder) and installs it
// in the state, whether or not push is configured, so devices can register while push is
// off. With `[assistant.apns]` complete and a key (the key file, else the secret
// `apns-key`), builds the push channel, registers it with the agent's delivery router,
// installs it and starts the watcher. Blocking: it reads files and the secret store.
std::expected<void, std::string> start_with(state::AppState& state, const std::shared_ptr<korvelith_agent::agent::Agent>& agent,
                                            const korvelith_agent::channels::apns::ApnsConfig& config);

// Follows `events` until `stop` is cancelled or the broadcast closes; every push is a task
// of its own, and each failure one line "[korvelithd] apns: {}".
void spawn_watcher(korvelith_core::Subscriber<korvelith_agent::events::AgentEvent> events, korvelith_core::CancelToken stop,
                   std::shared_ptr<korvelith_agent::channels::apns::ApnsChannel> channel,
                   std::shared_ptr<const state::AppState> state);

// ---- what the watcher pushes ----

struct ReplyPush {
  std::string session;
  std::string text;
  bool operator==(const ReplyPush&) const = default;
};
struct OutcomePush {
  std::string approval_id;
  korvelith_agent::approvals::Outcome outcome;
  bool operator==(const OutcomePush&) const = default;
};
using WatcherPush = std::variant<ReplyPush, OutcomePush>;

// The runs the watcher has seen start and not yet end: the latest non-blank assistant
// message of each, and whether the owner started it from the app or a device.
class RunTable {
 public:
  // The oldest runs are forgotten beyond this many, so a run whose end never comes cannot
  // grow the table, and the runs in flight keep their replies.
  static constexpr std::size_t kMaxRuns = 256;

  // The push an event calls for, if any. `watching` tells whether a device follows a
  // session live (no reply push then).
  std::optional<WatcherPush> handle(const korvelith_agent::events::AgentEvent& event,
                                    const std::function<bool(std::string_view)>& watching);
  std::size_t size() const { return runs_.size(); }

 private:
  struct Pending {
    bool from_app = false;
    std::string text;
    std::uint64_t order = 0;  // when it started; the smallest goes first
  };
  std::unordered_map<std::string, Pending> runs_;
  std::map<std::uint64_t, std::string> by_age_;
  std::uint64_t next_ = 0;
};

}  // namespace korvelithd::assistant::push
