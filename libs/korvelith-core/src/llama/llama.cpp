/*
 * Turns a server configuration, one launch's parameters and the model's GGUF header into a
 * llama-server command line, and keeps the state of the one process that is starting or running. A
 * start goes through begin_start, which ends the former process and records the new child as
 * starting, then publish_ready, which moves that child to running. Both touch the shared state
 * only under its mutex. The generation number ties a start and its exit callback to one process;
 * the epoch, raised by shutdown, cancels starts requested before it.
 */
#include "korvelith_core/llama.hpp"

#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "korvelith_core/catalog.hpp"
#include "korvelith_core/gguf.hpp"
#include "korvelith_core/log.hpp"
#include "korvelith_core/utf8.hpp"

namespace korvelith_core::llama {

namespace fs = std::filesystem;

namespace {


// A 32-bit float as the number its own shortest text names (0.4f as 0.4, not as
// 0.4000000059604645).
json::OrderedJson f32_json(float value) { return std::strtod(fmt::format("{}", value).c_str(), nullptr); }

// The head sizes of the KV cache, when the header tells them.
struct Heads {
  std::uint64_t key = 0, value = 0;
};

// Lengths named in the header win over the quotient: an embedding length of 4096 with 32 heads
// gives 128 for a half whose own length is absent. When either half stays unknown or zero there is
// no result, and the caller then adds no cache type flags.
std::optional<Heads> head_sizes(const gguf::GgufMeta& meta) {
  std::optional<std::uint64_t> quotient;
  // A head count of zero would make the division below undefined.
  if (meta.embedding_length && meta.head_count && *meta.head_count != 0)
    quotient = *meta.embedding_length / *meta.head_count;
  // Each half falls back by itself, so a header naming only the key length still gets its value
  // size from the quotient.
  auto key = meta.key_length ? meta.key_length : quotient;
  auto value = meta.value_length ? meta.value_length : quotient;
  // Zero has to be refused here because 0 % 32 is 0, which would pass the caller's test for
  // quantising.
  if (!key || !value || *key == 0 || *value == 0) return std::nullopt;
  return Heads{*key, *value};
}

// The launch's layer count replaces the configured one. Zero is a set value and is passed as "-ngl
// 0"; the option is left out only when neither side names a count.
void add_gpu_layers(std::vector<std::string>& args, const ServerConfig& config, const LaunchParams& params) {
  auto layers = params.n_gpu_layers ? params.n_gpu_layers : config.n_gpu_layers;
  if (layers) {
    args.emplace_back("-ngl");
    args.push_back(std::to_string(*layers));
  }
}

// The two lists add up rather than replace each other, configuration first. Both branches of build
// call this last, so the extra arguments follow the built ones.
void add_extra(std::vector<std::string>& args, const ServerConfig& config, const LaunchParams& params) {
  args.insert(args.end(), config.extra_args.begin(), config.extra_args.end());
  if (params.extra_args) args.insert(args.end(), params.extra_args->begin(), params.extra_args->end());
}

}  // namespace

// Absent optionals are written as null, so the object has the same keys in each state of a load.
void to_json(json::OrderedJson& out, const LoadProgress& p) {
  out = json::OrderedJson::object();
  out["model_path"] = p.model_path;
  out["requested_path"] = p.requested_path;
  out["generation"] = p.generation;
  out["progress"] = p.progress ? f32_json(*p.progress) : json::OrderedJson(nullptr);
  out["done"] = p.done;
  out["error"] = p.error ? json::OrderedJson(*p.error) : json::OrderedJson(nullptr);
}

// Makes different spellings of one file, such as a symlink and its target, compare equal. realpath
// fails for a path that does not exist; the text then comes back as given.
std::string canonicalize(std::string_view path) {
  std::string text(path);
  char* resolved = ::realpath(text.c_str(), nullptr);
  if (!resolved) return text;
  std::string out = utf8::lossy(resolved);
  // realpath allocated this buffer because its second argument was null, so it is the caller's to
  // free.
  std::free(resolved);
  return out;
}

// ---------------------------------------------------------------------------------------
// Command line

ArgPlan ArgPlan::build(const ServerConfig& config, std::string_view model, std::uint16_t port,
                       const LaunchParams& params) {
  ArgPlan plan;
  auto projectors = catalog::model_mmprojs(fs::path(std::string(model)));
  // Only the first projector in the list is used, even when the catalog finds several.
  if (!projectors.empty()) plan.mmproj = utf8::lossy(projectors.front().string());

  auto& args = plan.args;
  args = {"-m", std::string(model), "--host", "127.0.0.1", "--port", std::to_string(port), "--no-webui"};

  // Embedding servers get their whole command line in this branch. It returns before the chat
  // options, so params.flash_attn has no effect here and no cache type is chosen.
  if (config.embedding) {
    args.emplace_back("--embeddings");
    if (config.embedding->pooling) {
      args.emplace_back("--pooling");
      args.push_back(*config.embedding->pooling);
    }
    // The server refuses micro-batches below 32 for embeddings; batch = micro-batch so a
    // whole input is embedded in one pass.
    const std::string batch = std::to_string(std::max<std::uint32_t>(config.ubatch, 32));
    // A configured ubatch of 8 becomes 32 for both options; one of 512 stays 512 for both.
    args.insert(args.end(), {"-ub", batch, "-b", batch});
    add_gpu_layers(args, config, params);
    if (params.n_ctx) args.insert(args.end(), {"-c", std::to_string(*params.n_ctx)});
    if (plan.mmproj) args.insert(args.end(), {"--mmproj", *plan.mmproj});
    add_extra(args, config, params);
    plan.kv = "f16";
    return plan;
  }

  args.emplace_back("--jinja");
  add_gpu_layers(args, config, params);
  if (params.n_ctx) args.insert(args.end(), {"-c", std::to_string(*params.n_ctx)});
  // An unset choice adds no option, while an explicit false is passed on as "off".
  if (params.flash_attn) args.insert(args.end(), {"-fa", *params.flash_attn ? "on" : "off"});

  // q8_0 blocks are 32 wide: a half is quantised only when its head size is a multiple
  // of 32, and the value half only with flash attention (which the server needs for it).
  auto meta = gguf::read_meta(fs::path(std::string(model)));
  // This stands when the header cannot be read, gives no head sizes, or neither half can be
  // quantised.
  plan.kv = "f16";
  if (meta) {
    if (auto heads = head_sizes(*meta)) {
      // A head size of 128 leaves no remainder and is quantised; one of 80 leaves 16, so that half
      // stays f16.
      const bool quant_k = heads->key % 32 == 0;
      // Comparing an empty optional with false yields "not equal", so an open flash attention
      // choice still allows quantising the value half. Only an explicit off prevents it.
      const bool quant_v = heads->value % 32 == 0 && params.flash_attn != false;
      if (quant_k) args.insert(args.end(), {"-ctk", "q8_0"});
      if (quant_v) args.insert(args.end(), {"-ctv", "q8_0"});
      if (quant_k && quant_v) plan.kv = "q8_0";
      else if (quant_k) plan.kv = "k=q8_0 v=f16";
      else if (quant_v) plan.kv = "k=f16 v=q8_0";
    }
    // Per-layer token embeddings are large and read once per token: keeping them in host
    // memory costs little speed and saves most of the offloaded size.
    if (meta->embedding_length_per_layer_input.value_or(0) != 0)
      args.insert(args.end(), {"-ot", "per_layer_token_embd=CPU"});
  }
  if (plan.mmproj) args.insert(args.end(), {"--mmproj", *plan.mmproj});
  add_extra(args, config, params);
  return plan;
}

ArgPlan ArgPlan::build(const LlamaServer& server, std::string_view model, std::uint16_t port,
                       const LaunchParams& params) {
  return build(server.config(), model, port, params);
}

// ---------------------------------------------------------------------------------------
// Manager

std::shared_ptr<LlamaServer> LlamaServer::create(ServerConfig config) {
  // Registration takes a shared_ptr to the server, which cannot exist yet inside the constructor.
  // ensure_running and load also rely on shared ownership, through shared_from_this.
  auto server = std::make_shared<LlamaServer>(Private{}, std::move(config));
  power::register_server(server);
  return server;
}

// The state has its own shared_ptr so that the exit callback made in begin_start can hold it
// without keeping the manager alive.
LlamaServer::LlamaServer(Private, ServerConfig config)
    : config_(std::move(config)), state_(std::make_shared<SharedState>()), progress_(kProgressCapacity) {}

// The state outlives the manager in its supervising tasks; without this a dropped
// manager's server would run on with nobody to end it.
LlamaServer::~LlamaServer() { shutdown(); }

// A model that is still starting does not count here; model_in_use includes it.
std::optional<std::string> LlamaServer::loaded_model() const {
  std::lock_guard lock(state_->mutex);
  const Inner& s = state_->inner;
  return s.running ? s.loaded_model : std::nullopt;
}

std::optional<std::string> LlamaServer::model_in_use() const {
  std::lock_guard lock(state_->mutex);
  const Inner& s = state_->inner;
  if (s.running) return s.loaded_model;
  // starting_model is not cleared when a start ends, so it means something only while starting is
  // set.
  if (s.starting) return s.starting_model;
  return std::nullopt;
}

// The path is resolved before the lock is taken, which keeps file system work out of the locked
// section.
bool LlamaServer::is_using(std::string_view model_path) const {
  const std::string model = canonicalize(model_path);
  std::lock_guard lock(state_->mutex);
  const Inner& s = state_->inner;
  return (s.running && s.loaded_model == model) || (s.starting && s.starting_model == model);
}

std::optional<std::uint16_t> LlamaServer::running_port_for(std::string_view model_path) const {
  const std::string model = canonicalize(model_path);
  std::lock_guard lock(state_->mutex);
  const Inner& s = state_->inner;
  return s.running && s.loaded_model == model ? s.port : std::nullopt;
}

// n_ctx keeps its old value after a shutdown, as do launch and effort_levels. The tests for a
// running process and a matching model are what keep a stale value from being returned.
std::optional<std::uint32_t> LlamaServer::running_n_ctx(std::string_view model_path) const {
  const std::string model = canonicalize(model_path);
  std::lock_guard lock(state_->mutex);
  const Inner& s = state_->inner;
  return s.running && s.loaded_model == model ? s.n_ctx : std::nullopt;
}

std::optional<std::vector<std::string>> LlamaServer::running_effort_levels(std::string_view model_path) const {
  const std::string model = canonicalize(model_path);
  std::lock_guard lock(state_->mutex);
  const Inner& s = state_->inner;
  return s.running && s.loaded_model == model ? s.effort_levels : std::nullopt;
}

// Expects a path already passed through canonicalize, since it compares the text as it is.
std::optional<std::uint16_t> LlamaServer::warm_port(std::string_view canonical_model,
                                                    const LaunchParams& r) const {
  std::lock_guard lock(state_->mutex);
  const Inner& s = state_->inner;
  if (!s.running || s.loaded_model != canonical_model) return std::nullopt;
  // The comparison is with what the process was launched with, not what it reported. A request for
  // 8192 tokens misses a process launched with n_ctx open, even if that server settled on 8192.
  const LaunchParams& a = s.launch;
  // A field the request leaves open matches anything; a named one needs a process
  // started with exactly that value (an open stored value matches only an open request).
  if (r.n_ctx && a.n_ctx != r.n_ctx) return std::nullopt;
  if (r.flash_attn && a.flash_attn != r.flash_attn) return std::nullopt;
  if (r.n_gpu_layers && a.n_gpu_layers != r.n_gpu_layers) return std::nullopt;
  if (r.extra_args && a.extra_args != r.extra_args) return std::nullopt;
  return s.port;
}

std::vector<SidecarRow> LlamaServer::sidecar_rows() const {
  std::lock_guard lock(state_->mutex);
  const Inner& s = state_->inner;
  const auto& child = s.running ? s.running : s.starting;
  if (!child) return {};
  return {SidecarRow{child->pid(), std::string(label())}};
}

// Raising the generation makes a pending publish_ready fail and turns the old process's exit
// callback into a no-op. Raising the epoch stops starts that took their epoch earlier and have not
// yet reached begin_start.
void LlamaServer::shutdown() {
  std::lock_guard lock(state_->mutex);
  Inner& s = state_->inner;
  ++s.generation;
  ++s.epoch;
  // Each reset kills its process.
  s.starting.reset();
  s.running.reset();
  s.port.reset();
  s.loaded_model.reset();
}

std::expected<void, std::string> LlamaServer::publish_ready(std::uint64_t generation, const sidecar::SidecarLife& life,
                                                            std::uint16_t port, std::string model, LaunchParams launch,
                                                            std::optional<std::uint32_t> n_ctx,
                                                            std::optional<std::vector<std::string>> effort_levels) {
  std::lock_guard lock(state_->mutex);
  Inner& s = state_->inner;
  // A different generation means a newer start or a shutdown came in between. An empty starting
  // slot means the exit callback already cleared it, and a dead life covers a process that ended
  // before that callback got the mutex.
  if (s.generation != generation || !s.starting || !life.is_alive())
    return std::unexpected(std::string(kNotPublished));
  s.running = std::move(*s.starting);
  // Moving the handle out leaves the optional engaged, so without this reset the moved-from child
  // would still count as starting.
  s.starting.reset();
  s.port = port;
  s.loaded_model = std::move(model);
  s.launch = std::move(launch);
  s.n_ctx = n_ctx;
  s.effort_levels = std::move(effort_levels);
  return {};
}

// Static, and given the state itself, because it may run after the manager is gone. The exit of
// generation 4 arriving after generation 5 has started changes nothing, so a late callback cannot
// end its successor.
void LlamaServer::clear_if_current(const std::shared_ptr<SharedState>& state, std::uint64_t generation) {
  std::lock_guard lock(state->mutex);
  Inner& s = state->inner;
  if (s.generation != generation) return;
  s.running.reset();
  s.starting.reset();
  s.port.reset();
  s.loaded_model.reset();
  log::line("llama-server", "state cleared; next request will respawn");
}

std::expected<LlamaServer::Started, std::string> LlamaServer::begin_start(std::string model, std::uint64_t epoch,
                                                                          process::Command command,
                                                                          std::shared_ptr<sidecar::SidecarLife> life) {
  std::lock_guard lock(state_->mutex);
  Inner& s = state_->inner;
  // The epoch check and the spawn share one lock. A shutdown therefore either comes first and is
  // seen here, or comes later and finds the child recorded, ready to be killed.
  if (s.epoch != epoch) return std::unexpected(std::string(kCancelledByShutdown));
  const std::uint64_t generation = ++s.generation;
  // The former process is dropped before the new one is spawned. If the spawn then fails, no
  // server is left and the next request has to start one.
  s.running.reset();
  s.starting.reset();
  s.port.reset();
  s.loaded_model.reset();
  // Copied now for the error text, because command is moved from in the next call.
  const std::string executable = command.program();
  // The callback needs the mutex held here, so even a process that ends at once is cleared only
  // after it has been recorded below.
  auto child = sidecar::spawn_supervised("llama-server", std::move(command), std::move(life), nullptr,
                                         [state = state_, generation] { clear_if_current(state, generation); });
  if (!child) return std::unexpected(fmt::format("{} ({})", child.error(), executable));
  const std::uint32_t pid = child->pid();
  s.starting.emplace(std::move(*child));
  s.starting_model = std::move(model);
  return Started{generation, pid};
}

// The visitor runs under the state mutex, so no handle can be reset while it looks at it. It
// should be quick and keep no reference to the handle afterwards.
void LlamaServer::for_each_server_process(const std::function<void(const sidecar::ChildHandle&)>& visit) {
  std::lock_guard lock(state_->mutex);
  const Inner& s = state_->inner;
  if (s.running) visit(*s.running);
  if (s.starting) visit(*s.starting);
}

}  // namespace korvelith_core::llama
