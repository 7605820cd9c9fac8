/*
 * Answers whether the app's RecordingState holds the microphone, and answers false when none is
 * managed.
 */
#include "korvelith_lib/recording/mic_hold.hpp"

#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_lib/recording/state.hpp"

namespace korvelith_lib::recording {

bool holds_mic(const AppState& app) {
  auto state = app.state<RecordingState>();
  return state && state->holds_mic();
}

}  // namespace korvelith_lib::recording
