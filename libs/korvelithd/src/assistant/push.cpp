#include "korvelithd/assistant/push.hpp"

#include <korvelith_agent/agent.hpp>
#include <korvelith_agent/channels/devices.hpp>

#include "korvelithd/state.hpp"

namespace korvelithd::assistant::push {

std::expected<void, std::string> start_with(state::AppState& state, const std::shared_ptr<korvelith_agent::agent::Agent>& agent,
                                            const korvelith_agent::channels::apns::ApnsConfig& config) {
  (void)config;  // read by the push channel's set-up
  namespace devices = korvelith_agent::channels::devices;
  state.set_devices(devices::DeviceRegistry::open(agent->host().state_dir() / "devices.json"));
  return {};
}

}  // namespace korvelithd::assistant::push
