/*
 * Forwards each download progress record to the pages as JSON under the kHfProgress event name, by
 * handing the subscriber and a converter to spawn_event_bridge.
 */
#include "korvelith_lib/core/event_bridge.hpp"
#include "korvelith_lib/core/event_names.hpp"
#include "korvelith_lib/models/hf.hpp"

namespace korvelith_lib::hf {

void spawn_progress_bridge(korvelith_core::Subscriber<korvelith_core::hf::ProgressPayload> progress, AppState& app) {
  auto to_json = [](const korvelith_core::hf::ProgressPayload& p) { return korvelith_core::hf::to_json(p); };
  spawn_event_bridge(app, std::move(progress), BridgeSpec{std::string(event_names::kHfProgress), "korvelith.hf"}, to_json);
}

}  // namespace korvelith_lib::hf
