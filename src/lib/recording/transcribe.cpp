#include "korvelith_lib/recording/transcribe.hpp"

#include "korvelith_core/log.hpp"

namespace korvelith_lib::recording {

void spawn_transcription(AppState&, std::string id, std::vector<float>, std::vector<float>,
                         std::optional<TranscriptionGuard>) {
  // The tracks and the guard go when this returns, which ends the session's mark.
  korvelith_core::log::info("recording", "id={} saved; transcription is not built yet", id);
}

}  // namespace korvelith_lib::recording
