#include "korvelith_lib/recording/mic_hold.hpp"

#include "korvelith_lib/core/app_state.hpp"

namespace korvelith_lib::recording {

// The recorder's state is not part of the app yet: until it is, no recording can hold
// the microphone.
bool holds_mic(const AppState&) { return false; }

}  // namespace korvelith_lib::recording
