#pragma once

// The shared dictation state: one lock over the record that dictation, push-to-talk and
// voice chat share. Today it holds the whisper engine's flash-attention setting; the
// model choice, the takes and the microphone join it with dictation itself.

#include <memory>
#include <mutex>

namespace korvelith_lib {
class AppState;
}

namespace korvelith_lib::dictation {

struct DictationInner {
  // Every whisper start of the app uses it, until the owner's choice replaces it.
  bool flash_attn = true;
};

struct DictationState {
  mutable std::mutex mutex;  // short sections only
  DictationInner inner;
};

std::shared_ptr<DictationState> new_state();
// Registers the process's one `DictationState`.
void install_state(AppState& app);

// The flash-attention flag, read under the state's lock; true when no state is registered.
bool active_flash_attn(const AppState& app);

}  // namespace korvelith_lib::dictation
