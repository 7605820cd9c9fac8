/*
 * Keeps what requests share: the model servers, the settings, and per-slot counts of work in
 * progress. Starting a request or a watch hands out a guard that holds the state alive and undoes
 * its count when destroyed, so early returns and exceptions are covered. The idle unloader and the
 * shutdown methods read those counts and the last-use stamps. Counts are atomics, while stamps,
 * watchers and connection details each have a mutex. The state must be owned by a shared pointer,
 * which `create` sees to, because the guards are made from `shared_from_this`.
 */
#include "korvelithd/state.hpp"

#include "korvelithd/speech.hpp"

#include "korvelithd/resolve.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

namespace korvelithd::state {

namespace rt = korvelith_core::rt;

std::string_view label(Slot slot) {
  switch (slot) {
    case Slot::Chat:
      return "chat";
    case Slot::Embeddings:
      return "embeddings";
    case Slot::Transcription:
      return "transcription";
    case Slot::Speech:
      return "speech";
  }
  // Reached for a value that no case names; it keeps every path returning a valid view.
  return "chat";
}

// The two structured kinds are tried first and what remains is taken as a ready message. Another
// kind added to the variant needs its own branch here, or `std::get` throws.
std::string LoadError::text() const {
  if (const auto* busy = std::get_if<Busy>(&value))
    return fmt::format(
        "no room beside {}, which is answering a request on the {} slot right now; try again when it is idle ({})",
        busy->model, label(busy->slot), busy->reason);
  if (const auto* in_use = std::get_if<InUse>(&value))
    return fmt::format(
        "{} is answering another request on the {} slot with other settings right now; try again when it is idle",
        in_use->model, label(in_use->slot));
  return std::get<std::string>(value);
}

// ---- guards ----------------------------------------------------------------------------

InFlight::InFlight(std::shared_ptr<const AppState> state, Slot slot) : state_(std::move(state)), slot_(slot) {
  // Relaxed order is enough, since the counter is read as a plain number and publishes no other
  // data.
  state_->in_flight_[static_cast<std::size_t>(slot_)].fetch_add(1, std::memory_order_relaxed);
  state_->stamp(slot_);
}

// The source is left with a null state, and its destructor then does nothing. Without that, one
// request would be subtracted twice and the unsigned counter could wrap.
InFlight::InFlight(InFlight&& other) noexcept
    : state_(std::move(other.state_)),
      slot_(other.slot_),
      serving_(std::exchange(other.serving_, false)),
      answer_(std::move(other.answer_)) {}

// Moves a request from merely begun to being answered. Repeated calls count once, and a moved-from
// guard is ignored.
void InFlight::serving() {
  if (!state_ || serving_) return;
  serving_ = true;
  state_->serving_[static_cast<std::size_t>(slot_)].fetch_add(1, std::memory_order_relaxed);
  // Counted by the server itself too, so that the window and the assistant see it.
  if (slot_ != Slot::Speech)
    if (auto server = state_->supervisor(slot_)) answer_ = (*server)->answering();
}

// Undoes just what this guard added: a request that never reached `serving` lowers the in-flight
// count alone.
InFlight::~InFlight() {
  if (!state_) return;
  if (serving_) state_->serving_[static_cast<std::size_t>(slot_)].fetch_sub(1, std::memory_order_relaxed);
  state_->in_flight_[static_cast<std::size_t>(slot_)].fetch_sub(1, std::memory_order_relaxed);
  // Stamped again at the end, so idle time runs from the finish. With a 10 minute timeout, a
  // request that took 20 minutes still leaves the model loaded for another 10.
  state_->stamp(slot_);
}

// Does not count by itself: `AppState::watch` has raised the entry before building the guard. One
// built elsewhere would take away somebody else's watch.
WatchGuard::WatchGuard(std::shared_ptr<const AppState> state, std::string key)
    : state_(std::move(state)), key_(std::move(key)) {}

// Leaves the source without a state, so the watch is given back once, by the new owner.
WatchGuard::WatchGuard(WatchGuard&& other) noexcept : state_(std::move(other.state_)), key_(std::move(other.key_)) {}

WatchGuard::~WatchGuard() {
  if (!state_) return;
  std::lock_guard lock(state_->watchers_mutex_);
  auto it = state_->watchers_.find(key_);
  if (it == state_->watchers_.end()) return;
  // The last watcher removes the entry, which keeps the map from growing with every key ever
  // watched. Two watchers go from 2 to 1, then the key is gone.
  if (it->second <= 1) state_->watchers_.erase(it);
  else --it->second;
}

// ---- the state -------------------------------------------------------------------------

std::shared_ptr<AppState> AppState::create(std::shared_ptr<LlamaServer> chat, std::shared_ptr<EmbedServers> embed,
                                           std::filesystem::path models_dir, config::Cli cli,
                                           config::FileConfig file, std::optional<std::string> api_key,
                                           korvelith_core::http::Options client) {
  auto state = std::make_shared<AppState>(Private{}, std::move(chat), std::move(embed), std::move(models_dir),
                                          std::move(cli), std::move(file), std::move(api_key), std::move(client));
  // Reads the folder from the state, because the parameter has been moved from by now.
  state->catalog = std::make_shared<resolve::Catalog>(state->models_dir);
  // Pulls land where the catalog looks. Links resolved: the download paths are checked
  // against the folder's real place.
  std::error_code ec;
  auto root = std::filesystem::weakly_canonical(std::filesystem::absolute(state->models_dir, ec), ec);
  // If the path cannot be resolved, the folder is used as it was given. The weakly canonical form
  // also accepts a folder that does not exist yet.
  state->hf->root = ec ? state->models_dir : root;
  return state;
}

namespace {
// A moved-from string can still hold its characters, since short ones are typically copied and not
// handed over, so the source is wiped explicitly.
std::optional<korvelith_core::SecretString> keep_secret(std::optional<std::string> key) {
  if (!key) return std::nullopt;
  korvelith_core::SecretString secret(std::move(*key));
  korvelith_core::secure_zero(*key);
  return secret;
}

}  // namespace

// Works on its own copy, so the options passed in stay as they were. Only the low-speed wait is
// stretched; the connect timeout is untouched.
korvelith_core::http::Options whole_answer_options(korvelith_core::http::Options options) {
  options.low_speed_time *= kWholeAnswerWaits;
  return options;
}

// Members are initialised in the order the class declares them, not the order written here.
// `runtime` reads `models_dir`, and `whole_client` and `upstream` read `client`, so those two must
// stay declared ahead of their readers.
AppState::AppState(Private, std::shared_ptr<LlamaServer> chat_server, std::shared_ptr<EmbedServers> embed_servers,
                   std::filesystem::path models, config::Cli options, config::FileConfig file_config,
                   std::optional<std::string> key, korvelith_core::http::Options client_options)
    : cli(std::move(options)),
      file(std::move(file_config)),
      models_dir(std::move(models)),
      runtime(runtime_config::RuntimeConfig::load(models_dir)),
      api_key(keep_secret(std::move(key))),
      chat(std::move(chat_server)),
      embed(std::move(embed_servers)),
      client(std::move(client_options)),
      whole_client(whole_answer_options(client)),
      upstream(std::make_shared<upstream::Pool>(client.connect_timeout, client.low_speed_time)),
      hf(korvelith_core::hf::new_state()),
      progress(korvelith_core::hf::new_progress_sink()) {}

// Asking for the embeddings slot goes through `get`, which may create the server. Code that only
// wants to look at what exists should use `supervisors`.
std::expected<std::shared_ptr<LlamaServer>, std::string> AppState::supervisor(Slot slot) const {
  switch (slot) {
    case Slot::Chat:
      return chat;
    case Slot::Embeddings:
      if (!embed) return std::unexpected(std::string("this server runs no embedding llama-server"));
      return embed->get();
    case Slot::Transcription:
      if (!transcription) return std::unexpected(std::string("this server runs no transcription llama-server"));
      return transcription;
    case Slot::Speech:
      break;
  }
  return std::unexpected(std::string("the speech sidecars are not llama-servers"));
}

// Lists only servers that exist already, without null entries and without creating the embedding
// one. The order matters to the lookups below, which take the first answer: chat, then embeddings,
// then transcription.
std::vector<std::shared_ptr<LlamaServer>> AppState::supervisors() const {
  std::vector<std::shared_ptr<LlamaServer>> out;
  if (chat) out.push_back(chat);
  if (embed)
    if (auto current = embed->current()) out.push_back(std::move(current));
  if (transcription) out.push_back(transcription);
  return out;
}

// Const because taking a request changes only the bookkeeping. Keep the returned guard for the
// whole request; dropping it at once ends the count.
InFlight AppState::begin_request(Slot slot) const { return InFlight(shared_from_this(), slot); }

// A momentary value: another request may begin or end right after the load.
std::uint64_t AppState::in_flight(Slot slot) const {
  return in_flight_[static_cast<std::size_t>(slot)].load(std::memory_order_relaxed);
}

// Counts only requests whose guard has reported `serving`, so those still waiting or loading show
// up in `in_flight` alone.
std::uint64_t AppState::serving(Slot slot) const {
  return serving_[static_cast<std::size_t>(slot)].load(std::memory_order_relaxed);
}

void AppState::stamp(Slot slot) const {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(last_use_mutex_);
  last_use_[static_cast<std::size_t>(slot)] = now;
}

// Empty for a slot that has not been stamped, which callers must tell apart from one used long
// ago.
std::optional<std::chrono::steady_clock::time_point> AppState::last_use(Slot slot) const {
  std::lock_guard lock(last_use_mutex_);
  return last_use_[static_cast<std::size_t>(slot)];
}

// Asks each existing server in turn; empty means that none of them gave a value for this model.
std::optional<std::uint32_t> AppState::running_n_ctx(std::string_view model) const {
  for (const auto& server : supervisors())
    if (auto n = server->running_n_ctx(model)) return n;
  return std::nullopt;
}

std::optional<std::uint16_t> AppState::running_port_for(std::string_view model) const {
  for (const auto& server : supervisors())
    if (auto port = server->running_port_for(model)) return port;
  return std::nullopt;
}

std::optional<std::vector<std::string>> AppState::running_effort_levels(std::string_view model) const {
  for (const auto& server : supervisors())
    if (auto levels = server->running_effort_levels(model)) return levels;
  return std::nullopt;
}

bool AppState::is_using(std::string_view model) const {
  for (const auto& server : supervisors())
    if (server->is_using(model)) return true;
  return false;
}

// Stops every server using the model, whether or not it is answering. Callers that must spare
// running requests have to check the counts first.
void AppState::shutdown_using(std::string_view model) const {
  for (const auto& server : supervisors())
    if (server->is_using(model)) server->shutdown();
}

// Also acts regardless of requests in flight. The embedding server is reached through `current`,
// so an unused one is not created here.
void AppState::shutdown_slot(Slot slot) const {
  switch (slot) {
    case Slot::Chat:
      if (chat) chat->shutdown();
      return;
    case Slot::Embeddings:
      if (embed)
        if (auto current = embed->current()) current->shutdown();
      return;
    case Slot::Transcription:
      if (transcription) transcription->shutdown();
      return;
    case Slot::Speech:
      if (speech) speech::shutdown(*speech);
      return;
  }
}

// Stops what is idle and returns the names of what was left running. With a chat request in flight
// on a loaded model and all else idle, the result holds just "chat".
std::vector<std::string> AppState::shutdown_servers() const {
  std::vector<std::string> kept;
  for (Slot slot : {Slot::Chat, Slot::Embeddings, Slot::Transcription}) {
    std::shared_ptr<LlamaServer> server;
    if (slot == Slot::Chat) server = chat;
    if (slot == Slot::Embeddings && embed) server = embed->current();
    if (slot == Slot::Transcription) server = transcription;
    if (!server) continue;
    // Both conditions are needed: a request in flight on a server with no model in use does not
    // keep that server.
    if (in_flight(slot) > 0 && server->model_in_use()) {
      kept.emplace_back(label(slot));
      continue;
    }
    server->shutdown();
  }
  // The speech engines are judged one by one from their own serving counts, not the slot counters,
  // so one busy engine does not keep the others running.
  if (!speech) return kept;
  if (speech->whisper) {
    if (speech->whisper->serving() > 0) kept.emplace_back("whisper");
    else speech->whisper->shutdown();
  }
  if (speech->tts) {
    if (speech->tts->serving() > 0) kept.emplace_back("tts");
    else speech->tts->stop_all();
  }
  if (speech->granite) {
    if (speech->granite->serving() > 0) kept.emplace_back("granite");
    else speech->granite->stop();
  }
  return kept;
}

korvelith_core::llama::LaunchParams AppState::launch_params(std::string_view id,
                                                            const config::RequestOverrides& request) const {
  auto stored = runtime.get(id);
  // Declared outside the branch because `resolve_params` is given a pointer to it, which must
  // remain valid during the call.
  std::optional<config::ModelParams> as_params;
  if (stored) as_params = stored->as_model_params();
  auto params = config::resolve_params(cli, file, as_params ? &*as_params : nullptr, id, request);
  // A stored layer count takes precedence over the file's entry for the model. With neither
  // present, the value from `resolve_params` stands.
  if (stored && stored->ngl) {
    params.n_gpu_layers = stored->ngl;
  } else if (const auto* entry = file.per_model(id)) {
    params.n_gpu_layers = entry->ngl;
  }
  // An empty list and no list mean the same to a launch, so they are reduced to one form.
  if (params.extra_args && params.extra_args->empty()) params.extra_args.reset();
  return params;
}

namespace {
template <class T>
void install_once(Installed<T>& cell, std::shared_ptr<T> value, const char* what) {
  // The cell refuses a second value, and a repeated install is treated as a programming error, not
  // a condition to recover from.
  if (!cell.install(std::move(value))) throw std::logic_error(what);
}
}  // namespace

void AppState::set_assistant(std::shared_ptr<korvelith_agent::agent::Agent> agent) {
  install_once(agent_, std::move(agent), "assistant installed twice");
}
void AppState::set_sync(std::shared_ptr<sync::SyncStore> store) {
  install_once(sync_, std::move(store), "sync store installed twice");
}
void AppState::set_devices(std::shared_ptr<korvelith_agent::channels::devices::DeviceRegistry> devices) {
  install_once(devices_, std::move(devices), "device registry installed twice");
}
void AppState::set_apns(std::shared_ptr<korvelith_agent::channels::apns::ApnsChannel> channel) {
  install_once(apns_, std::move(channel), "apns channel installed twice");
}

namespace {
// The token is the frame's own copy, so the wait outlives the state that handed it out.
rt::Task<void> wait_for_stop(korvelith_core::CancelToken token) {
  for (;;) {
    // The length of the sleep has no meaning of its own: a full day just starts the next round,
    // and cancelling the token ends the wait.
    auto slept = korvelith_core::sleep_for(token, std::chrono::hours(24));
    if (!co_await std::move(slept)) co_return;
  }
}
}  // namespace

// Not a coroutine itself: it passes a copy of the token on, so the returned task holds no pointer
// to this object.
rt::Task<void> AppState::stopped() const { return wait_for_stop(stop_); }

WatchGuard AppState::watch(std::string_view key) const {
  {
    // The lock covers lookup and increment together, so a guard being destroyed cannot erase the
    // entry in between. It is released before the new guard is built.
    std::lock_guard lock(watchers_mutex_);
    auto it = watchers_.find(key);
    // The key is copied into a string for the map only when it is new.
    if (it == watchers_.end()) it = watchers_.emplace(std::string(key), 0).first;
    ++it->second;
  }
  return WatchGuard(shared_from_this(), std::string(key));
}

bool AppState::watching(std::string_view key) const {
  std::lock_guard lock(watchers_mutex_);
  auto it = watchers_.find(key);
  return it != watchers_.end() && it->second > 0;
}

// Returns a copy made under the lock, so a caller never sees the addresses half replaced.
routes::ConnectionInfo AppState::connection() const {
  std::lock_guard lock(connection_mutex_);
  return connection_;
}

// Replaces the whole list and leaves the pin alone; the two are set independently.
void AppState::set_addresses(std::vector<routes::AdvertisedAddress> addresses) const {
  std::lock_guard lock(connection_mutex_);
  connection_.addresses = std::move(addresses);
}

// Passing no value clears a pin set earlier.
void AppState::set_tls_pin(std::optional<std::string> pin) const {
  std::lock_guard lock(connection_mutex_);
  connection_.tls_pin = std::move(pin);
}

}  // namespace korvelithd::state
