// The loading policies: a running server for a model (reused when it can serve the
// request, else started in place of whatever ran before), and a load that describes the
// loaded model to the page.

#include <fmt/format.h>

#include "korvelith_core/catalog.hpp"
#include "korvelith_core/llama.hpp"

namespace korvelith_core::llama {

// Effort levels are null when none are known.
void to_json(json::OrderedJson& out, const LoadResult& r) {
  out = json::OrderedJson::object();
  out["base_url"] = r.base_url;
  out["n_ctx"] = r.n_ctx;
  out["template_supports_thinking"] = r.template_supports_thinking;
  out["template_supports_reasoning_effort"] = r.template_supports_reasoning_effort;
  out["template_supports_reasoning_strength"] = r.template_supports_reasoning_strength;
  out["reasoning_effort_levels"] =
      r.reasoning_effort_levels ? json::OrderedJson(*r.reasoning_effort_levels) : json::OrderedJson(nullptr);
  out["supports_vision"] = r.supports_vision;
}

// A caller takes this before it waits and compares it later, to learn whether a shutdown happened
// meanwhile.
std::uint64_t LlamaServer::epoch() const {
  std::lock_guard lock(state_->mutex);
  return state_->inner.epoch;
}

std::string LlamaServer::answering_text(std::string_view model) {
  return fmt::format("the language-model server is answering a request with {}; load another model or other "
                     "settings once it has finished",
                     std::filesystem::path(model).filename().string());
}

// Tries the running process first, without the gate, and queues only when a start seems needed.
// After the wait each condition is tested again, because another request, a pause or a shutdown
// may have changed it.
rt::Task<std::expected<std::uint16_t, std::string>> LlamaServer::ensure_running(std::string model_path,
                                                                               LaunchParams params) {
  // Keeps the manager alive across the suspensions below, even if the caller drops its last
  // reference.
  auto self = shared_from_this();
  if (power::inference_paused()) co_return std::unexpected(std::string(power::PAUSED_TEXT));
  // Read before the first suspension and handed down to the start, so a shutdown at any later
  // point cancels this request instead of being undone by it.
  const std::uint64_t seen_epoch = epoch();
  const std::string model = canonicalize(model_path);
  if (auto port = warm_port(model, params)) co_return *port;
  // A replacement would end the process under the answers it is giving.
  if (auto running = loaded_model(); running && answers() > 0) co_return std::unexpected(answering_text(*running));

  auto acquire = gate_.acquire();
  auto permit = co_await std::move(acquire);
  if (epoch() != seen_epoch) co_return std::unexpected(std::string(kCancelledByShutdown));
  if (power::inference_paused()) co_return std::unexpected(std::string(power::PAUSED_TEXT));
  // Another request may have started this model while this one waited.
  if (auto port = warm_port(model, params)) co_return *port;
  // The running server may have begun an answer while this request stood at the gate.
  if (auto running = loaded_model(); running && answers() > 0) co_return std::unexpected(answering_text(*running));

  auto start = spawn(model, model_path, params, seen_epoch);
  auto port = co_await std::move(start);
  // The permit is held until the start has succeeded or failed, so the next in line tests the
  // outcome and not a half-started server.
  permit.release();
  co_return port;
}

// Describes the server only once ensure_running has given a port, since the template and context
// size come from the live process.
rt::Task<std::expected<LoadResult, std::string>> LlamaServer::load(std::string model_path, LaunchParams params) {
  auto self = shared_from_this();
  auto ensure = ensure_running(model_path, params);
  auto port = co_await std::move(ensure);
  if (!port) co_return std::unexpected(std::move(port.error()));

  LoadResult result;
  // An empty projector list means no vision; ArgPlan::build uses the same catalog call to choose
  // --mmproj.
  auto projectors = rt::blocking([model_path] { return !catalog::model_mmprojs(std::filesystem::path(model_path)).empty(); });
  result.supports_vision = co_await std::move(projectors);

  auto props_task = fetch_props(*port);
  auto props = co_await std::move(props_task);
  // Returning here does not stop the server: the load fails, but the process remains for a later
  // request.
  if (!props) co_return std::unexpected(std::move(props.error()));

  const TemplateAbilities abilities = template_abilities(props->chat_template);
  result.template_supports_thinking = abilities.thinking;
  result.template_supports_reasoning_effort = abilities.reasoning_effort;
  result.template_supports_reasoning_strength = abilities.reasoning_strength;
  std::optional<std::uint32_t> reported;
  if (props->default_generation_settings) reported = props->default_generation_settings->n_ctx;
  // The size the server reports wins over the one asked for: 4096 reported for 8192 requested
  // gives 4096. Zero means that neither is known.
  result.n_ctx = reported.value_or(params.n_ctx.value_or(0));
  result.base_url = fmt::format("http://127.0.0.1:{}/v1", *port);
  // Reads the levels stored when the server was published, so nothing is probed again. They are
  // absent if another model has taken its place since.
  result.reasoning_effort_levels = running_effort_levels(model_path);
  co_return result;
}

}  // namespace korvelith_core::llama
