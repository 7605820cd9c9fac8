#pragma once

// The local-models commands of the app: listing a models folder and reading one model's
// chat template, each confined to the models folder and the owner's granted model
// folders.

#include "korvelith_lib/app_state.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"

namespace korvelith_lib::llama_server {

// Installs `llama_list_models` and `llama_chat_template`.
void install_model_commands(ipc::Dispatcher& dispatcher, AppState& app);

}  // namespace korvelith_lib::llama_server
