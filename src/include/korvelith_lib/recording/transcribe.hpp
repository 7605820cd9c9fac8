#pragma once

// Turning a saved session's two tracks into its transcript, in the background.

#include <optional>
#include <string>
#include <vector>

#include "korvelith_lib/recording/state.hpp"

namespace korvelith_lib {
class AppState;
}

namespace korvelith_lib::recording {

// Starts the transcription of session `id` from its microphone and system tracks (mono
// 16 kHz; either may be empty) and returns at once. A caller that already marked the
// session (saving, saving again) hands its guard in; without one the session is marked
// here, and a session already being transcribed is left alone.
void spawn_transcription(AppState& app, std::string id, std::vector<float> mic, std::vector<float> system,
                         std::optional<TranscriptionGuard> guard);

}  // namespace korvelith_lib::recording
