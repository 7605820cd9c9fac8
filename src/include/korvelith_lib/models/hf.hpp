#pragma once

// The hub commands of the app: the owner's access token (kept in the vault, namespace
// "huggingface", name "token"), repository search, GGUF builds, file lists, gated
// repositories, pasted hub addresses and the models folder.

#include "korvelith_core/hf/download.hpp"
#include "korvelith_core/runtime.hpp"

#include <string_view>

namespace korvelith_lib {
class AppState;
}
namespace korvelith_lib::ipc {
class Dispatcher;
}

namespace korvelith_lib::hf {

// Loads the saved token into the hub client once per process. Callers that come while
// the load runs wait for it; later calls return at once; a failed load is logged and
// never repeated. Every hub command awaits it before its first request.
korvelith_core::rt::Task<void> ensure_token_loaded();

// "That doesn't look like a HuggingFace access token" unless `token` (already trimmed)
// is 1 to 1024 bytes without white space or control characters.
bool plausible_token(std::string_view token);

// Forwards download progress to the pages as "hf:progress" until the app shuts down.
void spawn_progress_bridge(korvelith_core::Subscriber<korvelith_core::hf::ProgressPayload> progress, AppState& app);

void install_hf_commands(ipc::Dispatcher& dispatcher, AppState& app);

// The app's download registry and its progress channel: registered once at start-up as
// shared state (`korvelith_core::hf::HfState`, `korvelith_core::hf::ProgressSender`).
void install_download_state(AppState& app);

// The download commands: start, pause, cancel, discard, and the running and interrupted
// lists.
void install_download_commands(ipc::Dispatcher& dispatcher, AppState& app);

}  // namespace korvelith_lib::hf
