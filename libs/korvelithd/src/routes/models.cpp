/*
 * Lists, loads and unloads models over HTTP. Listing turns each catalog entry that is not filtered
 * out into a ModelRow, whose to_json overloads decide which unknown values appear as null and
 * which are left out. Loading resolves the name, has chat::ensure_running prepare the server for
 * the model's slot, and takes the details of the reply from that slot's supervisor. Unloading acts
 * on the servers using one named model or, with no name given, on those that are not answering.
 * Running servers are looked up by model.path, so names are resolved first.
 */
#include "korvelithd/routes/models.hpp"

#include <korvelith_core/log.hpp>
#include <korvelith_core/utf8.hpp>

#include <fmt/format.h>

#include "korvelithd/chat.hpp"
#include "korvelithd/resolve.hpp"
#include "korvelithd/routes.hpp"
#include "korvelithd/state.hpp"

namespace korvelithd::routes {

namespace {

namespace rt = korvelith_core::rt;
namespace json = korvelith_core::json;
using json::Json;
using korvelith_core::catalog::ModelInfo;
using state::Slot;

// Unload bodies nest no deeper than the other request bodies.
constexpr json::Limits kBodyLimits{127};

template <class T>
Json nullable(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Combines what the catalog knows of the model with live state: the context length, the effort
// levels and loaded are asked for at the time of the call, so two listings can differ with no
// change in the catalog.
ModelRow row_of(const state::AppState& state, const ModelInfo& model, std::string public_id) {
  ModelRow row;
  row.id = std::move(public_id);
  row.context_length = effective_context(state, model);
  row.meta = ModelMeta{model.n_ctx, row.context_length};
  auto& k = row.korvelith;
  k.canonical_id = resolve::model_id(model);
  k.path = model.name;  // relative to the models folder: the owner's home is not the caller's business
  k.size_bytes = model.size_bytes;
  k.supports_vision = model.supports_vision;
  k.supports_audio = model.supports_audio;
  k.supports_thinking = model.template_supports_thinking;
  k.supports_reasoning_effort = model.template_supports_reasoning_effort;
  k.supports_reasoning_strength = model.template_supports_reasoning_strength;
  k.reasoning_effort_levels = state.running_effort_levels(model.path);
  k.supports_tools = model.template_supports_tools;
  k.is_embedding = model.is_embedding;
  k.arch = model.arch;
  k.size_label = model.size_label;
  k.organization = model.organization;
  k.ready = model.ready;
  k.loaded = state.running_port_for(model.path).has_value();
  return row;
}

}  // namespace

void to_json(Json& out, const ModelExtras& e) {
  out = Json{
      {"arch", nullable(e.arch)},
      {"canonical_id", e.canonical_id},
      {"is_embedding", nullable(e.is_embedding)},
      {"loaded", e.loaded},
      {"organization", nullable(e.organization)},
      {"path", e.path},
      {"ready", e.ready},
      {"size_bytes", e.size_bytes},
      {"size_label", nullable(e.size_label)},
      {"supports_audio", nullable(e.supports_audio)},
      {"supports_reasoning_effort", nullable(e.supports_reasoning_effort)},
      {"supports_reasoning_strength", nullable(e.supports_reasoning_strength)},
      {"supports_thinking", nullable(e.supports_thinking)},
      {"supports_tools", nullable(e.supports_tools)},
      {"supports_vision", nullable(e.supports_vision)},
  };
  // Left out, not null, when running_effort_levels gave nothing: the presence of the key alone
  // says that levels are known.
  if (e.reasoning_effort_levels) out["reasoning_effort_levels"] = *e.reasoning_effort_levels;
}

void to_json(Json& out, const ModelMeta& m) {
  out = Json{{"n_ctx_train", nullable(m.n_ctx_train)}};
  if (m.n_ctx) out["n_ctx"] = *m.n_ctx;
}

void to_json(Json& out, const ModelRow& r) {
  out = Json{{"created", 0},         {"id", r.id},          {"korvelith", r.korvelith},
             {"meta", r.meta},       {"object", "model"},   {"owned_by", "korvelith"}};
  // This and meta.n_ctx are filled from the same effective_context result in row_of, so a listed
  // row carries both or neither.
  if (r.context_length) out["context_length"] = *r.context_length;
}

// The running server's value wins over the configured one. A configured 0 stands for the model's
// own size: with 0 configured and a model n_ctx of 32768 the result is 32768, while a configured
// 4096 is returned as it is. With no server running, nothing comes back when no size is
// configured, or when 0 is configured and the model's own size is absent or 0.
std::optional<std::uint32_t> effective_context(const state::AppState& state, const ModelInfo& model) {
  if (auto running = state.running_n_ctx(model.path)) return running;
  auto configured = state.launch_params(resolve::model_id(model), {}).n_ctx;
  if (!configured) return std::nullopt;
  if (*configured != 0) return configured;
  if (model.n_ctx && *model.n_ctx != 0) return model.n_ctx;
  return std::nullopt;
}

rt::Task<http::Response> list_models(http::Request& request) {
  auto listing = request.state->catalog->list();
  auto models = co_await std::move(listing);
  // The servers' questions resolve each model's path on the file system.
  auto building = rt::blocking([state = request.state, models = std::move(models)] {
    // Over the whole list: a hidden model still keeps the others' ids apart from its own.
    auto ids = resolve::public_ids(models);
    Json data = Json::array();
    // ids[i] belongs to models[i], so skipped entries must still advance i; each id is moved out
    // at most once.
    for (std::size_t i = 0; i < models.size(); ++i) {
      const auto& model = models[i];
      if (model.is_transcription) continue;  // the speech routes list those
      if (state->cli.hide_unready && !model.ready) continue;
      data.push_back(row_of(*state, model, std::move(ids[i])));
    }
    return data;
  });
  Json data = co_await std::move(building);
  co_return http::json(http::Status::ok, Json{{"data", std::move(data)}, {"object", "list"}});
}

rt::Task<http::Response> load_model(http::Request& request) {
  auto body = request.json<LoadRequest>();
  if (!body) co_return std::move(body.error());
  // Checked before the name is resolved, so a pause refuses the load without starting anything; a
  // body that fails to decode is still reported first.
  if (auto paused = paused_response()) co_return std::move(*paused);
  auto state = request.state;
  auto resolving = resolve::resolve_named(*state->catalog, body->model, state->cli.allow_absolute_model_paths);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return resolved.error().response();
  auto& [model, public_id] = *resolved;
  // The request's n_ctx and flash_attn go in as overrides for this call; nothing here saves them.
  auto params = state->launch_params(resolve::model_id(model), {body->n_ctx, body->flash_attn});
  const Slot slot = chat::slot_for(model);

  // The mark keeps the slot busy for the whole load, so a failed start elsewhere does not
  // evict it meanwhile.
  auto starting = chat::ensure_running(state, model, params, slot);
  auto running = co_await std::move(starting);
  if (!running) co_return chat::load_error_response(public_id, running.error());
  auto server = state->supervisor(slot);
  if (!server) co_return api_error(http::Status::internal_server_error, server.error(), "load_failed");
  // Uses the same params and slot as ensure_running, while running still holds the mark and the
  // start lock.
  auto loading = (*server)->load(model.path, params);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return api_error(http::Status::internal_server_error, loaded.error(), "load_failed");
  Json answer = {
      {"model", public_id},
      {"n_ctx", loaded->n_ctx},
      {"slot", state::label(slot)},
      {"supports_vision", loaded->supports_vision},
      {"template_supports_reasoning_effort", loaded->template_supports_reasoning_effort},
      {"template_supports_reasoning_strength", loaded->template_supports_reasoning_strength},
      {"template_supports_thinking", loaded->template_supports_thinking},
  };
  // The mark goes before the lock, so that a start waiting for it finds this load done.
  { state::InFlight released = std::move(running->mark); }
  // The block above has already destroyed the mark, since released goes out of scope at its
  // closing brace.
  running->start.release();
  co_return http::json(http::Status::ok, answer);
}

rt::Task<http::Response> unload_model(http::Request& request) {
  auto state = request.state;
  // Only an absent body or {} stops everything: a body that fails to decode, or that holds
  // anything but "model", is refused, or a typo would stop every model server.
  std::optional<std::string> requested;
  // {} takes the same path as no body: it parses to an object with no items, so requested stays
  // empty. {"model": null} is refused by the string test below and not taken as a wish to stop
  // everything.
  if (!request.message.body().empty()) {
    auto parsed = json::parse(request.message.body(), kBodyLimits);
    if (!parsed)
      co_return api_error(http::Status::bad_request, "invalid JSON body: " + parsed.error().message, "invalid_body");
    if (!parsed->is_object())
      co_return api_error(http::Status::bad_request, "the body must be a JSON object", "invalid_body");
    for (const auto& item : parsed->items())
      if (item.key() != "model")
        co_return api_error(http::Status::bad_request,
                            "the body may hold only \"model\"; send no body or {} to unload everything",
                            "invalid_body");
    if (auto m = parsed->find("model"); m != parsed->end()) {
      if (!m->is_string())
        co_return api_error(http::Status::bad_request, "\"model\" must be a string", "invalid_body");
      requested = m->get<std::string>();
    }
  }
  if (!requested) {
    // Another caller's answer, dictation or reading aloud is not cut: a server that is
    // answering now is left running, and named.
    const auto kept = state->shutdown_servers();
    Json answer = {{"status", "unloaded"}};
    // status stays "unloaded" even then, so a caller has to look for left_running to learn that
    // some servers go on.
    if (!kept.empty()) answer["left_running"] = kept;
    co_return http::json(http::Status::ok, answer);
  }
  auto resolving = resolve::resolve_named(*state->catalog, *requested, state->cli.allow_absolute_model_paths);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return resolved.error().response();
  const auto& [model, public_id] = *resolved;
  // Read before the shutdown, because afterwards the port lookup could no longer tell whether the
  // model had been loaded.
  const bool was_loaded = state->running_port_for(model.path).has_value();
  state->shutdown_using(model.path);
  co_return http::json(http::Status::ok,
                       Json{{"model", public_id}, {"status", "unloaded"}, {"was_loaded", was_loaded}});
}

}  // namespace korvelithd::routes
