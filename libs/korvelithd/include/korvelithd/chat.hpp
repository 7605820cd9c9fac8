#pragma once

// The OpenAI-compatible inference routes: chat, text completion and embeddings name a
// local model, the daemon makes sure the right model server runs it (making room by
// stopping idle residents when a start fails), and the request is passed through. Any
// route the daemon does not know goes to the running chat server.

#include <korvelith_core/catalog.hpp>
#include <korvelith_core/json.hpp>
#include <korvelith_core/llama.hpp>
#include <korvelith_core/runtime.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "korvelithd/config.hpp"
#include "korvelithd/http.hpp"
#include "korvelithd/state.hpp"

namespace korvelithd::chat {

korvelith_core::rt::Task<http::Response> chat_endpoint(http::Request& request);
korvelith_core::rt::Task<http::Response> embeddings_endpoint(http::Request& request);
korvelith_core::rt::Task<http::Response> model_endpoint(http::Request& request, state::Slot slot);
korvelith_core::rt::Task<http::Response> catch_all(http::Request& request);

// Removes the body's "korvelith" member and reads the per-request launch settings from it
// and from the "x-korvelith-n-ctx" / "x-korvelith-flash-attn" headers (which win).
config::RequestOverrides extract_overrides(korvelith_core::json::Json& body, const http::Message& headers);
// "1"/"on"/"true", "0"/"off"/"false", "auto", any case, trimmed; nothing otherwise.
std::optional<config::FlashAttn> parse_flash_attn(std::string_view text);
// The refusal of a model of the wrong kind for the slot's endpoint.
std::optional<http::Response> refuse_slot(const korvelith_core::catalog::ModelInfo& model, state::Slot slot,
                                          std::string_view public_id);

struct Running {
  // The slot's start lock, for a caller that asks more of the server before another
  // request may restart it; released at once by one that only forwards. First, so that
  // it goes after the mark.
  korvelith_core::AsyncMutex::Guard start;
  state::InFlight mark;  // counted as served by the running server
  std::uint16_t port;
};
// The slot's server made ready for the model; when the start fails, idle residents of the
// other slots are stopped and the start is tried once more. A server that must start
// again with other settings while it answers another request is not: that is InUse.
korvelith_core::rt::Task<std::expected<Running, state::LoadError>> ensure_running(
    std::shared_ptr<state::AppState> state, korvelith_core::catalog::ModelInfo model,
    korvelith_core::llama::LaunchParams params, state::Slot slot);
http::Response load_error_response(std::string_view public_id, const state::LoadError& error);

// The slot a model is started in when the request does not name one: transcription for a
// speech recognition model, else embeddings for an embedding model, else chat.
state::Slot slot_for(const korvelith_core::catalog::ModelInfo& model);

}  // namespace korvelithd::chat

namespace korvelithd::routes {
// 503 `inference_paused` with "retry-after: 60" while local inference is paused.
std::optional<http::Response> paused_response();
}  // namespace korvelithd::routes
