#pragma once

// Whether a meeting recording holds the microphone (reserved or capturing). Dictation,
// push-to-talk and voice chat ask here before they start the shared microphone, and
// refuse with "meeting recording in progress" while it does.

namespace korvelith_lib {
class AppState;
}

namespace korvelith_lib::recording {

bool holds_mic(const AppState& app);

}  // namespace korvelith_lib::recording
