#include "korvelith_lib/dictation/dictation.hpp"

#include "korvelith_lib/core/app_state.hpp"

namespace korvelith_lib::dictation {

std::shared_ptr<DictationState> new_state() { return std::make_shared<DictationState>(); }

void install_state(AppState& app) { app.manage(new_state()); }

bool active_flash_attn(const AppState& app) {
  auto state = app.state<DictationState>();
  if (!state) return DictationInner{}.flash_attn;
  std::lock_guard lock(state->mutex);
  return state->inner.flash_attn;
}

}  // namespace korvelith_lib::dictation
