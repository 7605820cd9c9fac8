#pragma once

// The local-models commands of the app: listing a models folder, reading one model's
// chat template, and loading a model into (and unloading it from) the one shared chat
// server; paths are confined to the models folder and the owner's granted model folders.

#include "korvelith_core/llama.hpp"
#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace korvelith_lib::llama_server {

// The shared chat manager: the resolved llama-server, no extra arguments, chat mode, 999
// GPU layers (a load may ask for fewer). Starts no process. Error: "llama-server sidecar:
// {resolution error}", on which start-up stops.
std::expected<std::shared_ptr<korvelith_core::llama::LlamaServer>, std::string> new_state();

// From `folder` upwards, moves each folder that is empty to the Trash, stopping at `root`
// (never moved), outside it, at a folder that is not empty or cannot be listed, or at a
// failed move. Reports nothing.
void trash_empty_dirs_up_to(const std::filesystem::path& folder, const std::filesystem::path& root);

// Ends the app's downloads whose destination lies in `folder` and waits briefly for
// them, so that none writes into what is about to be moved to the Trash. Never call it
// from a runtime thread.
void cancel_downloads_under(AppState& app, const std::filesystem::path& folder);

// Installs `llama_list_models`, `llama_chat_template`, `llama_load`, `llama_unload` and
// `llama_delete_model`.
void install_model_commands(ipc::Dispatcher& dispatcher, AppState& app);

// Forwards the shared chat manager's load progress to the pages as
// "llama:load-progress" until the app shuts down.
void spawn_load_progress_bridge(korvelith_core::Subscriber<korvelith_core::llama::LoadProgress> progress,
                                AppState& app);

}  // namespace korvelith_lib::llama_server
