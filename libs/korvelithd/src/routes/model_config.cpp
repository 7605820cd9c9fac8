/*
 * Reads and changes the launch settings kept for one model. Both handlers resolve the name in the
 * request to a catalog model, then use the id from resolve::model_id as the key into
 * state->runtime, while the running server is looked up by model.path. The read reports stored,
 * effective and running values side by side; the write saves first and then stops a running server
 * if the settings changed, so that it does not go on with the old ones.
 */
#include <korvelith_core/log.hpp>
#include <korvelith_core/utf8.hpp>

#include <fmt/format.h>

#include "korvelithd/resolve.hpp"
#include "korvelithd/routes.hpp"
#include "korvelithd/routes/models.hpp"
#include "korvelithd/state.hpp"

namespace korvelithd::routes {

namespace {

namespace rt = korvelith_core::rt;
namespace json = korvelith_core::json;
using json::Json;

// What a start of the model would be given now, without per-request overrides.
Json effective(const state::AppState& state, std::string_view id) {
  auto p = state.launch_params(id, {});
  return Json{{"extra_args", p.extra_args ? Json(*p.extra_args) : Json(nullptr)},
              {"flash_attn", p.flash_attn ? Json(*p.flash_attn) : Json(nullptr)},
              {"n_ctx", p.n_ctx ? Json(*p.n_ctx) : Json(nullptr)},
              {"ngl", p.n_gpu_layers ? Json(*p.n_gpu_layers) : Json(nullptr)}};
}

std::string config_path(const state::AppState& state) {
  return korvelith_core::utf8::lossy(state.runtime.path().native());
}

}  // namespace

rt::Task<http::Response> get_model_config(http::Request& request) {
  auto body = request.json<Json>();
  if (!body) co_return std::move(body.error());
  const Json* named = nullptr;
  // A body that is not an object, lacks "model" or holds a non-string there leaves named null and
  // gets the same 400. named points into body, which must therefore outlive it.
  if (body->is_object())
    if (auto m = body->find("model"); m != body->end() && m->is_string()) named = &*m;
  if (!named) co_return api_error(http::Status::bad_request, "request has no \"model\"", "model_required");
  auto state = request.state;
  auto resolving =
      resolve::resolve_named(*state->catalog, named->get<std::string>(), state->cli.allow_absolute_model_paths);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return resolved.error().response();
  const auto& [model, public_id] = *resolved;
  const std::string id = resolve::model_id(model);
  // A model without saved settings is reported with an empty StoredParams, which to_json writes as
  // three nulls.
  auto stored = state->runtime.get(id).value_or(runtime_config::StoredParams{});
  auto running = state->running_n_ctx(model.path);
  co_return http::json(http::Status::ok, Json{{"config_path", config_path(*state)},
                                              {"effective", effective(*state, id)},
                                              {"model", public_id},
                                              {"n_ctx_train", model.n_ctx ? Json(*model.n_ctx) : Json(nullptr)},
                                              {"running_n_ctx", running ? Json(*running) : Json(nullptr)},
                                              {"stored", stored}});
}

rt::Task<http::Response> set_model_config(http::Request& request) {
  auto body = request.json<ModelConfigRequest>();
  if (!body) co_return std::move(body.error());
  auto state = request.state;
  auto resolving = resolve::resolve_named(*state->catalog, body->model, state->cli.allow_absolute_model_paths);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return resolved.error().response();
  const auto& [model, public_id] = *resolved;
  const std::string id = resolve::model_id(model);

  // These values replace the whole stored entry: with only n_ctx = 4096 present, a previously
  // saved ngl is dropped. When all three are empty, runtime.set removes the entry.
  runtime_config::StoredParams wanted{body->n_ctx, body->flash_attn, body->ngl};
  // The save writes and renames a file.
  auto saving = rt::blocking([state, id, wanted] { return state->runtime.set(id, wanted); });
  auto changed = co_await std::move(saving);
  // A failed save returns before the shutdown below, so the running server is left as it was.
  if (!changed)
    co_return api_error(http::Status::internal_server_error, "could not save settings: " + changed.error(),
                        "config_write_failed");
  bool restarted = false;
  // *changed is false when the values equal the stored ones, and the server is then left running.
  // restarted tells that a server was told to stop; this handler starts no new one.
  if (*changed && state->running_port_for(model.path)) {
    korvelith_core::log::info("korvelithd", "launch settings changed for {}; stopping its running server", id);
    state->shutdown_using(model.path);
    restarted = true;
  }
  co_return http::json(http::Status::ok, Json{{"changed", *changed},
                                              {"config_path", config_path(*state)},
                                              {"effective", effective(*state, id)},
                                              {"model", public_id},
                                              {"restarted", restarted}});
}

}  // namespace korvelithd::routes
