#pragma once

// The push set-up of a daemon instance that hosts the agent.

#include <korvelith_agent/channels/apns.hpp>

#include <expected>
#include <memory>
#include <string>

namespace korvelith_agent::agent {
class Agent;
}
namespace korvelithd::state {
class AppState;
}

namespace korvelithd::assistant::push {

// Opens the device registry (`devices.json` in the agent's state folder) and installs it
// in the state, whether or not push is configured, so devices can register while push is
// off. The push channel and its watcher join once they exist. Blocking: it reads the file.
std::expected<void, std::string> start_with(state::AppState& state, const std::shared_ptr<korvelith_agent::agent::Agent>& agent,
                                            const korvelith_agent::channels::apns::ApnsConfig& config);

}  // namespace korvelithd::assistant::push
