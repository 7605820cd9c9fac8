/*
 * Answers the health and connection queries with JSON built from the shared application state. The
 * health handler first decides how much the caller may see, then gathers the loaded models, the
 * waiting approvals, the speech status and the memory totals; the two lookups that touch the disk
 * run through rt::blocking and are awaited in turn. The memory totals come from a process-wide
 * value that the first measurement fills and health requests read under a mutex.
 */
#include <korvelith_agent/agent.hpp>
#include <korvelith_core/procmem.hpp>
#include <korvelith_core/utf8.hpp>

#include <mutex>

#include "korvelithd/auth.hpp"
#include "korvelithd/routes.hpp"
#include "korvelithd/speech.hpp"
#include "korvelithd/state.hpp"

namespace korvelithd::routes {

namespace {

namespace rt = korvelith_core::rt;
using korvelith_core::json::Json;

std::mutex hardware_mutex;
// Stays empty until measure_hardware has run; both functions that touch it take hardware_mutex
// first.
std::optional<Hardware> measured;

Json optional_number(const std::optional<std::uint64_t>& n) { return n ? Json(*n) : Json(nullptr); }
Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// Whether the request may see the whole health object: it carries the configured key,
// or the daemon serves without one and this request passes its loopback rules.
bool sees_everything(const state::AppState& state, const http::Message& request) {
  // A configured key decides alone: allow_unauthenticated and the loopback rules are not consulted
  // then. An empty result from either check means that the request passes.
  if (state.api_key) return !auth::check(request, state.api_key->view());
  return state.cli.allow_unauthenticated || !auth::check_loopback_request(request);
}

}  // namespace

Hardware hardware() {
  std::lock_guard lock(hardware_mutex);
  return measured.value_or(Hardware{});
}

// The probe runs before the lock is taken. Only the first result is kept for hardware(), yet each
// caller gets its own fresh reading.
Hardware measure_hardware() {
  Hardware now{korvelith_core::procmem::total_system_bytes(), std::nullopt};
  std::lock_guard lock(hardware_mutex);
  if (!measured) measured = now;
  return now;
}

rt::Task<http::Response> healthz(http::Request& request) {
  const auto& state = *request.state;
  if (!sees_everything(state, request.message))
    co_return http::json(http::Status::ok, Json{{"daemon_id", state.daemon_id}, {"status", "ok"}});

  auto loaded = state.chat ? state.chat->loaded_model() : std::nullopt;
  std::optional<std::uint16_t> port;
  if (loaded) port = state.chat->running_port_for(*loaded);
  std::optional<std::string> embedding;
  if (state.embed)
    if (auto current = state.embed->current()) embedding = current->loaded_model();
  // Stays 0 when there is no assistant, so a reader needs assistant_enabled to tell "none waiting"
  // from "no assistant".
  std::size_t pending = 0;
  if (auto agent = state.assistant()) {
    // The approval store reads its folder.
    auto count = rt::blocking([agent] { return agent->approvals().pending().size(); });
    pending = co_await std::move(count);
  }
  // Whether each engine's sidecar is found is a look on disk.
  auto speaking = rt::blocking([state = request.state] { return speech::health(*state); });
  Json speech_value = co_await std::move(speaking);
  const auto hw = hardware();
  Json body = {
      {"assistant_enabled", state.assistant() != nullptr},
      {"config_path", korvelith_core::utf8::lossy(state.runtime.path().native())},
      {"daemon_id", state.daemon_id},
      {"host", state.in_app ? "app" : "daemon"},
      {"loaded_embedding_model", optional_text(embedding)},
      {"loaded_model", optional_text(loaded)},
      {"models_dir", korvelith_core::utf8::lossy(state.models_dir.native())},
      {"name", state.name},
      {"pending_approvals", pending},
      {"pull_enabled", state.cli.enable_pull},
      {"speech", std::move(speech_value)},
      {"status", "ok"},
      {"sync_enabled", state.sync() != nullptr},
      {"total_ram_bytes", optional_number(hw.total_ram)},
      {"total_vram_bytes", optional_number(hw.total_vram)},
      {"upstream_port", port ? Json(*port) : Json(nullptr)},
  };
  co_return http::json(http::Status::ok, body);
}

rt::Task<http::Response> connection(http::Request& request) {
  auto info = request.state->connection();
  // Starting from an explicit array makes an empty address list serialize as [] and not as null.
  Json addresses = Json::array();
  for (const auto& a : info.addresses) addresses.push_back({{"ip_url", a.ip_url}, {"kind", a.kind}, {"url", a.url}});
  Json body = {{"addresses", std::move(addresses)},
               {"daemon_id", request.state->daemon_id},
               {"name", request.state->name},
               {"tls_pin", optional_text(info.tls_pin)}};
  co_return http::json(http::Status::ok, body);
}

}  // namespace korvelithd::routes
