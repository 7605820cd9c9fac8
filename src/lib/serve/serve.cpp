#include "korvelith_lib/serve/serve.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include "korvelith_core/fsguard.hpp"
#include "korvelith_core/log.hpp"
#include "korvelith_core/paths.hpp"
#include "korvelith_core/secret.hpp"
#include "korvelith_lib/assistant/assistant.hpp"
#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_lib/core/event_bridge.hpp"
#include "korvelith_lib/core/event_names.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"
#include "korvelith_lib/remote_link/remote_link.hpp"
#include "korvelith_lib/serve/api_key.hpp"
#include "korvelithd/config.hpp"
#include "korvelithd/identity.hpp"
#include "korvelithd/speech.hpp"
#include "korvelithd/sync/sync_store.hpp"
#include "korvelithd/tls.hpp"

namespace korvelith_lib::serve {

namespace fs = std::filesystem;
namespace rt = korvelith_core::rt;
namespace embed = korvelithd::embed;
using korvelith_core::json::OrderedJson;

std::string_view state_name(ServeStatus::State state) {
  switch (state) {
    case ServeStatus::State::Off: return "off";
    case ServeStatus::State::Starting: return "starting";
    case ServeStatus::State::On: return "on";
    case ServeStatus::State::Error: return "error";
  }
  return "off";
}

OrderedJson to_json(const ServeStatus& s) {
  auto text = [](const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); };
  OrderedJson out = OrderedJson::object();
  out["state"] = state_name(s.state);
  out["error"] = text(s.error);
  out["port"] = s.port ? OrderedJson(*s.port) : OrderedJson(nullptr);
  out["addresses"] = OrderedJson::array();
  for (const auto& a : s.addresses) out["addresses"].push_back(to_json(a));
  out["api_key"] = text(s.api_key);
  out["daemon_id"] = text(s.daemon_id);
  out["name"] = text(s.name);
  out["assistant"] = s.assistant;
  out["sync_error"] = text(s.sync_error);
  out["push"] = s.push;
  out["tls_pin"] = text(s.tls_pin);
  return out;
}

ServeStatus ServeState::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

std::optional<Switches> ServeState::switches() const {
  std::lock_guard lock(switches_mutex_);
  return switches_;
}

void ServeState::set_switches(Switches switches) {
  std::lock_guard lock(switches_mutex_);
  switches_ = switches;
}

std::optional<Running>& ServeState::running(const korvelith_core::AsyncMutex::Guard&) { return running_; }

std::shared_ptr<ServeState> new_state(std::shared_ptr<EventGate> events) {
  return std::make_shared<ServeState>(std::move(events));
}

void install_state(AppState& app) {
  app.manage(new_state(EventGate::open(app)));
  app.on_shutdown(ShutdownStep::Serve, [&app] { shutdown(app); });
}

void set_status(ServeState& state, ServeStatus status) {
  OrderedJson payload = to_json(status);
  {
    std::lock_guard lock(state.status_mutex_);
    state.status_ = std::move(status);
  }
  if (state.events_) (void)state.events_->emit(event_names::kServeStatus, std::move(payload));
}

Host host_of(AppState& app) {
  return Host{app.state<ServeState>(),
              app.state<korvelith_core::llama::LlamaServer>(),
              app.state<assistant::AssistantState>(),
              app.state<korvelith_speech::whisper::WhisperServer>(),
              app.state<korvelith_speech::tts::TtsServers>(),
              app.state<korvelith_speech::granite::GraniteMlx>(),
              app.state<dictation::DictationState>()};
}

std::expected<std::shared_ptr<korvelith_core::llama::LlamaServer>, std::string> AppEmbedServers::get() {
  if (!assistant_) return std::unexpected(std::string("the assistant is not available"));
  return assistant_->embed_server();
}

std::shared_ptr<korvelith_core::llama::LlamaServer> AppEmbedServers::current() {
  return assistant_ ? assistant_->embed_slot()->current() : nullptr;
}

namespace {

// What the start gathers off the runtime before the daemon starts.
struct Prepared {
  fs::path models;
  std::string key;
  std::string daemon_id;
  std::string name;
  korvelithd::config::FileConfig file;
  HostList hosts;
  std::shared_ptr<const korvelithd::tls::Identity> identity;
  fs::path sync_dir;

  Prepared() = default;
  Prepared(Prepared&&) = default;
  Prepared& operator=(Prepared&&) = default;
  ~Prepared() { korvelith_core::secure_zero(key); }
};

std::string io_failure(const fs::path& path, const std::error_code& ec) {
  return path.string() + ": " + korvelith_core::fsguard::io_text(ec);
}

// The start's steps up to the daemon's own start; blocking (files, the host name command).
std::expected<Prepared, std::string> prepare(bool lan) {
  Prepared p;
  auto config = korvelith_core::fsguard::config_root();
  if (!config) return std::unexpected(config.error().message());
  auto models = korvelith_core::paths::models_root();
  if (!models) return std::unexpected(models.error().display());
  p.models = *models;
  std::error_code ec;
  fs::create_directories(p.models, ec);
  if (ec) return std::unexpected("models dir: " + korvelith_core::fsguard::io_text(ec));

  auto key = api_key();
  if (!key) return std::unexpected(key.error());
  p.key = std::move(*key);

  const fs::path serve_dir = *config / "serve";
  fs::create_directories(serve_dir, ec);
  if (ec) return std::unexpected(io_failure(serve_dir, ec));
  p.daemon_id = korvelithd::identity::daemon_id(serve_dir);
  auto computer = scutil("ComputerName");
  p.name = korvelithd::identity::name(computer ? std::optional<std::string_view>(*computer) : std::nullopt);

  if (auto path = korvelithd::config::FileConfig::default_path()) {
    struct stat st {};
    if (::stat(path->c_str(), &st) == 0) {
      auto loaded = korvelithd::config::FileConfig::load(*path);
      if (!loaded) return std::unexpected(loaded.error());
      p.file = std::move(*loaded);
    }
  }

  p.hosts = hosts(lan);
  auto native = native_dir();
  if (!native) return std::unexpected(native.error());
  auto identity = korvelithd::tls::Identity::load_or_create(*native, "serve-tls");
  if (!identity) return std::unexpected(identity.error());
  p.identity = std::make_shared<const korvelithd::tls::Identity>(std::move(*identity));

  auto sync_dir = korvelithd::sync::default_dir(std::nullopt);
  if (!sync_dir) return std::unexpected(sync_dir.error());
  p.sync_dir = std::move(*sync_dir);
  return p;
}

std::chrono::steady_clock::duration watch_period() {
  if (const char* v = std::getenv(kWatchSetting)) {
    char* end = nullptr;
    long long ms = std::strtoll(v, &end, 10);
    if (end && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
  return kWatchPeriod;
}

rt::Task<void> watch(Host host, std::chrono::steady_clock::duration period) {
  for (;;) {
    if (!co_await korvelith_core::sleep_for(host.serve->closed(), period)) co_return;
    auto wanted = host.serve->switches();
    if (!wanted || !wanted->enabled) continue;
    HostList now = hosts(wanted->lan);
    bool changed = false;
    {
      auto locking = host.serve->restart_lock().acquire();
      auto held = co_await std::move(locking);
      auto& running = host.serve->running(held);
      changed = running && running->hosts != now;
    }
    if (!changed) continue;
    auto restarting = restart(host);
    co_await std::move(restarting);
  }
}

}  // namespace

namespace {

// A fresh record at every start: the flash-attention setting as dictation reads it now,
// Granite only when its sidecar is found now. None while the app has no speech engines.
std::shared_ptr<korvelithd::speech::Speech> speech_record(const Host& host) {
  if (!host.whisper || !host.tts) return nullptr;
  return korvelithd::speech::make_speech(host.whisper, host.tts, host.granite,
                                         dictation::active_flash_attn(host.dictation));
}

}  // namespace

rt::Task<std::expected<std::pair<ServeStatus, Running>, std::string>> start(const Host& host, bool lan) {
  auto preparing = rt::off_runtime_expected([lan] { return prepare(lan); });
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(prepared.error());
  Prepared p = std::move(*prepared);

  embed::EmbedOptions options;
  options.file = p.file;
  options.models_dir = p.models;
  embed::TlsOptions tls;
  tls.identity = p.identity;
  for (const auto& h : p.hosts) {
    options.addresses.emplace_back(h.ip);
    if (h.kind == AddressKind::Lan) tls.addresses.emplace_back(h.ip);
  }
  options.tls = std::move(tls);
  options.api_key = p.key;
  options.daemon_id = p.daemon_id;
  options.name = p.name;
  options.sync_dir = p.sync_dir;
  // The resolver looks for Granite's sidecar on disk: off the runtime's threads.
  auto recording = rt::blocking([&host] { return speech_record(host); });
  options.speech = co_await std::move(recording);
  options.ports = kPorts;

  auto agent = host.assistant ? host.assistant->agent() : nullptr;
  auto lent = std::make_shared<AppEmbedServers>(host.assistant);
  auto starting = embed::Embedded::start(std::move(options), host.chat, std::move(lent), std::move(agent));
  auto daemon = co_await std::move(starting);
  if (!daemon) co_return std::unexpected(daemon.error());

  auto describing = describe(daemon->status().bound, p.hosts);
  auto addresses = co_await std::move(describing);
  daemon->set_addresses(advertised(addresses));
  for (const auto& [ip, message] : daemon->status().skipped)
    korvelith_core::log::line("serve", "not on " + ip.to_string() + ": " + message);

  const auto& reported = daemon->status();
  ServeStatus status = ServeStatus::of(ServeStatus::State::On);
  if (!reported.bound.empty()) status.port = reported.bound.front().addr.port();
  status.addresses = std::move(addresses);
  status.api_key = p.key;
  status.daemon_id = p.daemon_id;
  status.name = p.name;
  status.assistant = reported.assistant;
  status.sync_error = reported.sync_error;
  status.push = reported.push;
  status.tls_pin = p.identity->pin;
  co_return std::pair<ServeStatus, Running>{std::move(status), Running{std::move(*daemon), std::move(p.hosts)}};
}

namespace {

// Takes the running instance (if any) out of its slot, held under the restart lock, and
// stops it, its connections given `grace`; false when none ran.
rt::Task<bool> stop_slot(std::optional<Running>& slot, std::chrono::steady_clock::duration grace) {
  if (!slot) co_return false;
  Running old = std::move(*slot);
  slot.reset();
  auto stopping = old.daemon.stop(grace);
  co_await std::move(stopping);
  co_return true;
}

// The restart itself; the status stored at its end (the old one when nothing changed).
rt::Task<ServeStatus> restart_for(Host host) {
  auto locking = host.serve->restart_lock().acquire();
  auto held = co_await std::move(locking);
  auto& slot = host.serve->running(held);
  // A restart that shut-down waits behind gives the old instance no more than the step does.
  const std::chrono::steady_clock::duration grace =
      host.serve->closed().is_cancelled() ? std::chrono::steady_clock::duration(kShutdownGrace)
                                          : std::chrono::steady_clock::duration(korvelithd::embed::Embedded::kStopGrace);
  auto stopping = stop_slot(slot, grace);
  (void)co_await std::move(stopping);
  auto wanted = host.serve->switches();
  if (!wanted) co_return host.serve->status();
  if (!wanted->enabled || host.serve->closed().is_cancelled()) {
    set_status(*host.serve, ServeStatus::of(ServeStatus::State::Off));
    co_return ServeStatus::of(ServeStatus::State::Off);
  }
  set_status(*host.serve, ServeStatus::of(ServeStatus::State::Starting));
  auto starting = start(host, wanted->lan);
  auto started = co_await std::move(starting);
  if (!started) {
    korvelith_core::log::line("serve", "not serving: " + started.error());
    set_status(*host.serve, ServeStatus::failed(started.error()));
    co_return ServeStatus::failed(started.error());
  }
  if (host.serve->closed().is_cancelled()) {
    // Shut-down began while this start was under way: what it started does not outlive it.
    auto ending = started->second.daemon.stop(kShutdownGrace);
    co_await std::move(ending);
    set_status(*host.serve, ServeStatus::of(ServeStatus::State::Off));
    co_return ServeStatus::of(ServeStatus::State::Off);
  }
  slot = std::move(started->second);
  ServeStatus on = started->first;
  set_status(*host.serve, std::move(started->first));
  co_return on;
}

}  // namespace

rt::Task<void> restart(Host host) {
  if (!host.serve) co_return;
  auto restarting = restart_for(std::move(host));
  (void)co_await std::move(restarting);
}

void agent_changed(AppState& app) { rt::spawn("serve restart", restart(host_of(app))); }

namespace {

// True when an instance was running and has stopped.
rt::Task<bool> stop_running(std::shared_ptr<ServeState> serve) {
  auto locking = serve->restart_lock().acquire();
  auto held = co_await std::move(locking);
  auto stopping = stop_slot(serve->running(held), kShutdownGrace);
  co_return co_await std::move(stopping);
}

}  // namespace

void shutdown(AppState& app) {
  if (auto serve = app.state<ServeState>()) {
    serve->closed().cancel();
    auto stopped = rt::block_on(korvelith_core::within(kShutdownLimit, stop_running(serve)));
    if (stopped && *stopped) korvelith_core::log::line("serve", "shut-down: the local server has stopped");
    else if (!stopped)
      korvelith_core::log::info("serve", "shut-down: the local server still stopping after {:g} s; going on",
                                std::chrono::duration<double>(kShutdownLimit).count());
  }
  if (auto links = app.state<remote_link::RemoteLinks>()) {
    auto stopped = rt::block_on(korvelith_core::within(kShutdownLimit, links->stop_all()));
    if (!stopped)
      korvelith_core::log::info("serve", "shut-down: remote links still stopping after {:g} s; going on",
                                std::chrono::duration<double>(kShutdownLimit).count());
  }
}

void spawn_address_watch(AppState& app) {
  auto host = host_of(app);
  if (!host.serve) return;
  rt::spawn("serve address watch", watch(std::move(host), watch_period()));
}

namespace {

rt::Task<OrderedJson> configure(ipc::Call& call, bool enabled, bool lan) {
  Host host = host_of(call.app);
  if (!host.serve) co_return to_json(ServeStatus{});
  host.serve->set_switches(Switches{enabled, lan});
  auto restarting = restart_for(std::move(host));
  auto status = co_await std::move(restarting);
  co_return to_json(status);
}

OrderedJson status_of(ipc::Call&, std::shared_ptr<ServeState> state) { return to_json(state->status()); }

}  // namespace

void install_serve_commands(ipc::Dispatcher& dispatcher, AppState&) {
  dispatcher.handle("serve_configure", configure, ipc::arg<bool>("enabled"), ipc::arg<bool>("lan"));
  dispatcher.handle("serve_status", status_of, ipc::state<ServeState>("serve"));
}

}  // namespace korvelith_lib::serve
