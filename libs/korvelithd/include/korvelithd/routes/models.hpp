#pragma once

// The model management routes: the listing in the shape of the OpenAI model list with
// what the daemon knows of each model, warming a model into its slot's server and
// stopping servers again, and the launch settings the daemon keeps for one model.

#include <korvelith_core/catalog.hpp>
#include <korvelith_core/decode.hpp>
#include <korvelith_core/json.hpp>
#include <korvelith_core/runtime.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvelithd/config.hpp"
#include "korvelithd/http.hpp"

namespace korvelithd::state {
class AppState;
}

namespace korvelithd::routes {

// ---- listing ---------------------------------------------------------------------------

// What the daemon adds to an OpenAI model row, under "korvelith".
struct ModelExtras {
  std::string canonical_id;  // the model id: the relative name without ".gguf"
  std::string path;
  std::uint64_t size_bytes = 0;
  std::optional<bool> supports_vision;
  std::optional<bool> supports_audio;
  std::optional<bool> supports_thinking;
  std::optional<bool> supports_reasoning_effort;
  std::optional<bool> supports_reasoning_strength;
  std::optional<std::vector<std::string>> reasoning_effort_levels;  // only from a running server
  std::optional<bool> supports_tools;
  std::optional<bool> is_embedding;
  std::optional<std::string> arch;
  std::optional<std::string> size_label;
  std::optional<std::string> organization;
  bool ready = false;
  bool loaded = false;  // a server's process runs it now (not one still starting)
};

struct ModelMeta {
  std::optional<std::uint32_t> n_ctx_train;  // written as null when the header has none
  std::optional<std::uint32_t> n_ctx;        // left out when there is no effective size
};

struct ModelRow {
  std::string id;  // the public id
  std::optional<std::uint32_t> context_length;
  ModelMeta meta;
  ModelExtras korvelith;
};

// Sorted keys, as every answer the daemon builds itself.
void to_json(korvelith_core::json::Json& out, const ModelExtras& extras);
void to_json(korvelith_core::json::Json& out, const ModelMeta& meta);
void to_json(korvelith_core::json::Json& out, const ModelRow& row);

// The context size a start of `model` has or would have now: the running server's, else
// the launch parameters' (0 standing for the trained length); none when neither says.
std::optional<std::uint32_t> effective_context(const state::AppState& state,
                                               const korvelith_core::catalog::ModelInfo& model);

// GET /models
korvelith_core::rt::Task<http::Response> list_models(http::Request& request);

// ---- load and unload -------------------------------------------------------------------

struct LoadRequest {
  std::string model;
  std::optional<std::uint32_t> n_ctx;           // this load only; above every stored value
  std::optional<config::FlashAttn> flash_attn;  // likewise
};

// POST /models/load
korvelith_core::rt::Task<http::Response> load_model(http::Request& request);
// POST /models/unload: a body whose "model" is a string stops that model's servers;
// any other body, readable or not, stops every server.
korvelith_core::rt::Task<http::Response> unload_model(http::Request& request);

// ---- per-model settings ----------------------------------------------------------------

struct ModelConfigRequest {
  std::string model;
  std::optional<std::uint32_t> n_ctx;
  std::optional<config::FlashAttn> flash_attn;
  std::optional<std::uint32_t> ngl;
};

// POST /models/config: what is stored and what a start would use now.
korvelith_core::rt::Task<http::Response> get_model_config(http::Request& request);
// PUT /models/config: replaces the model's stored entry; a change stops its running
// server so that the next request starts it with the new settings.
korvelith_core::rt::Task<http::Response> set_model_config(http::Request& request);

}  // namespace korvelithd::routes

template <>
struct korvelith_core::decode::Record<korvelithd::routes::LoadRequest> {
  using R = korvelithd::routes::LoadRequest;
  static constexpr std::string_view expecting = "struct LoadRequest";
  static constexpr auto fields = std::tuple{korvelith_core::decode::required("model", &R::model),
                                            korvelith_core::decode::field("n_ctx", &R::n_ctx),
                                            korvelith_core::decode::field("flash_attn", &R::flash_attn)};
};

template <>
struct korvelith_core::decode::Record<korvelithd::routes::ModelConfigRequest> {
  using R = korvelithd::routes::ModelConfigRequest;
  static constexpr std::string_view expecting = "struct ModelConfigRequest";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{korvelith_core::decode::required("model", &R::model),
                                            korvelith_core::decode::field("n_ctx", &R::n_ctx),
                                            korvelith_core::decode::field("flash_attn", &R::flash_attn),
                                            korvelith_core::decode::field("ngl", &R::ngl)};
};
