#pragma once

// The manager of one llama-server child process: its fixed configuration, the state of
// the process that is starting or running, the start gate, and the broadcast of load
// progress; and the command line of one start.
//
// The manager never starts a process by itself; the start sequence and the loading
// policies do, and everything else reads or ends the process through the accessors here.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvelith_core/broadcast.hpp"
#include "korvelith_core/procmem.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_core/json.hpp"
#include "korvelith_core/power.hpp"
#include "korvelith_core/process.hpp"
#include "korvelith_core/sidecar.hpp"

namespace korvelith_core::llama {

// An embedding server, with the pooling mode to pass (the server's own when absent).
struct EmbeddingMode {
  std::optional<std::string> pooling;
  bool operator==(const EmbeddingMode&) const = default;
};

// Fixed for a manager's life.
struct ServerConfig {
  std::filesystem::path executable;
  std::vector<std::string> extra_args;  // after the built arguments of every start
  std::optional<EmbeddingMode> embedding;  // absent: a chat server
  std::uint32_t ubatch = 0;  // micro-batch size of an embedding server
  std::optional<std::uint32_t> n_gpu_layers;
};

// One caller's choices for a start; an absent field is left open.
struct LaunchParams {
  std::optional<std::vector<std::string>> extra_args;
  std::optional<std::uint32_t> n_ctx;
  std::optional<std::uint32_t> n_gpu_layers;
  std::optional<bool> flash_attn;
  bool operator==(const LaunchParams&) const = default;
};

// One event of a start, also the payload of the page event "llama:load-progress".
struct LoadProgress {
  std::string model_path;      // canonical text
  std::string requested_path;  // as the caller gave it
  std::uint64_t generation = 0;
  std::optional<float> progress;  // 0 to 1, unknown when absent
  bool done = false;
  std::optional<std::string> error;
  bool operator==(const LoadProgress&) const = default;
};

void to_json(json::OrderedJson& out, const LoadProgress& p);

// The result of loading a chat model, the reply of the page's load command.
struct LoadResult {
  std::string base_url;  // "http://127.0.0.1:{port}/v1"
  std::uint32_t n_ctx = 0;  // the server's own, else the requested one, else 0
  bool template_supports_thinking = false;
  bool template_supports_reasoning_effort = false;
  bool template_supports_reasoning_strength = false;
  std::optional<std::vector<std::string>> reasoning_effort_levels;  // as probed at start
  bool supports_vision = false;  // a projector file belongs to the model
  bool operator==(const LoadResult&) const = default;
};

void to_json(json::OrderedJson& out, const LoadResult& r);

// The part of a server's /props answer that is read.
struct DefaultGenSettings {
  std::optional<std::uint32_t> n_ctx;
};
struct PropsJson {
  std::string chat_template;  // empty when missing
  std::optional<DefaultGenSettings> default_generation_settings;
  // `chat_template_caps.reasoning_effort_levels`, the levels the server found its template
  // to distinguish, when it reports them: the known ones, in probe order (an empty list
  // when it reports none). Absent on servers that do not report it.
  std::optional<std::vector<std::string>> reasoning_effort_levels;
};

// Case-sensitive substring tests on a chat template.
struct TemplateAbilities {
  bool thinking = false;            // "enable_thinking"
  bool reasoning_effort = false;    // "reasoning_effort"
  bool reasoning_strength = false;  // "reasoning_strength"
};
TemplateAbilities template_abilities(std::string_view chat_template);

// "503 Service Unavailable"; the number alone for a status without a known phrase.
std::string status_text(long status);
// Errors "parse /props: {}".
std::expected<PropsJson, std::string> parse_props(std::string_view body);
// GET /props on 127.0.0.1:port with a 10 s limit. Errors "get /props: {}",
// "read /props: {}", "/props {status}: {trimmed body}", "parse /props: {}".
rt::Task<std::expected<PropsJson, std::string>> fetch_props(std::uint16_t port);
// The reasoning-effort levels, in probe order.
inline constexpr std::string_view kEffortLevels[] = {"low", "medium", "high", "xhigh"};
// The level no template defines: what it renders is what a level the template ignores
// renders.
inline constexpr std::string_view kEffortMarker = "korvelith-probe";
// The reasoning-effort levels (of kEffortLevels, in that order) that the server's
// template distinguishes, asked of /apply-template: those that render otherwise than the
// made-up marker level; on a server that refuses the marker, those it renders, when at
// least two of them render differently. Absent when none qualifies. Never fails.
rt::Task<std::optional<std::vector<std::string>>> probe_effort_levels(std::uint16_t port);
// The effort levels of a start: what /props reports, else the probe's.
rt::Task<std::optional<std::vector<std::string>>> effort_levels_of(std::uint16_t port, const PropsJson& props);

// The context size for the start log: the number, or "from-model".
std::string describe_n_ctx(std::optional<std::uint32_t> n_ctx);
// Bytes the loaded model is expected to occupy: the model file plus the projector; 0
// when the model file's size cannot be read.
std::uint64_t resident_bytes_for(const std::filesystem::path& model, const std::optional<std::filesystem::path>& mmproj);

// The load-progress events of one start: null first, then fractions of the expected
// size rising in steps of at least 0.005 up to 0.99, then the last event.
class LoadReporter {
 public:
  LoadReporter(std::string model_path, std::string requested_path, std::optional<std::uint32_t> pid,
               std::uint64_t generation, std::uint64_t expected, Broadcast<LoadProgress> sender);

  void emit(std::optional<float> progress, bool done, std::optional<std::string> error);
  // Measures the process's resident size and offers it.
  void sample();
  // One measurement of `loaded_bytes`; sent only when it moves the progress by 0.005.
  void offer(std::uint64_t loaded_bytes);
  // The last progress sent.
  std::optional<float> last() const { return last_; }

 private:
  std::string model_path_;
  std::string requested_path_;
  procmem::ResidentSampler sampler_;
  std::optional<std::uint32_t> pid_;
  std::optional<float> last_;
  std::uint64_t generation_;
  std::uint64_t expected_;
  Broadcast<LoadProgress> sender_;
};

// The path resolved by the system (absolute, links followed) as text with invalid UTF-8
// replaced; the given text unchanged when it cannot be resolved. Model paths are compared
// in this form.
std::string canonicalize(std::string_view path);

// (process id, label) of one server process, for the memory breakdown and priorities.
using SidecarRow = std::pair<std::uint32_t, std::string>;

inline constexpr std::size_t kProgressCapacity = 64;
// A start that a shutdown (an unload, a deletion, the app's exit) overtook.
inline constexpr std::string_view kCancelledByShutdown = "llama-server load cancelled by shutdown";
inline constexpr std::string_view kNotPublished = "llama-server load cancelled or process exited before publication";
// The longest reply taken from the manager's own server (/props with its chat template,
// /apply-template, /health).
inline constexpr std::size_t kMaxServerReplyBytes = 4u << 20;
inline constexpr std::string_view kChatLabel = "Local LLM (llama-server)";
inline constexpr std::string_view kEmbeddingLabel = "Embeddings (llama-server)";

// The state of the process. `port` and `loaded_model` are present only while `running`
// is; `running` and `starting` never hold the same process.
struct Inner {
  std::optional<std::string> starting_model;  // of the latest start; meaningful while `starting` is set
  std::optional<std::string> loaded_model;    // of the published process
  LaunchParams launch;  // as the running process's caller asked, not as the server resolved them
  std::optional<std::vector<std::string>> effort_levels;
  std::optional<std::uint32_t> n_ctx;  // as the running server reported it
  std::optional<sidecar::ChildHandle> running;
  std::optional<sidecar::ChildHandle> starting;
  std::uint64_t generation = 0;  // raised by every start and every shutdown
  std::uint64_t epoch = 0;       // raised by shutdowns only
  std::optional<std::uint16_t> port;
};

// The state with its lock. The supervising task of each process and each start hold
// their own reference, so they can act on it without the manager.
struct SharedState {
  std::mutex mutex;  // short sections only: nothing waits while holding it
  Inner inner;
};

// Ends the starting process of one start when that start goes away unpublished (failed
// or abandoned), unless a newer start or a shutdown owns the state by then.
class StartupGuard {
 public:
  StartupGuard(std::shared_ptr<SharedState> state, std::uint64_t generation)
      : state_(std::move(state)), generation_(generation) {}
  StartupGuard(const StartupGuard&) = delete;
  StartupGuard& operator=(const StartupGuard&) = delete;
  ~StartupGuard();

 private:
  std::shared_ptr<SharedState> state_;
  std::uint64_t generation_;
};

// Polls /health every 50 to 200 ms until it answers 2xx, sampling load progress between
// polls. Errors: the death report "while loading the model", or "llama-server did not
// finish loading the model within {}s".
rt::Task<std::expected<void, std::string>> wait_for_model_ready(std::uint16_t port,
                                                                std::shared_ptr<sidecar::SidecarLife> life,
                                                                LoadReporter& reporter,
                                                                std::chrono::milliseconds limit);

// How long a start waits for the port and then for the model.
struct StartLimits {
  std::chrono::milliseconds ready{std::chrono::seconds(120)};
  std::chrono::milliseconds load{std::chrono::seconds(900)};
};

class LlamaServer;

// The argument list of one start, with what the start log shows of it.
struct ArgPlan {
  std::vector<std::string> args;  // without the executable
  std::string kv;  // "q8_0", "k=q8_0 v=f16", "k=f16 v=q8_0" or "f16"
  std::optional<std::string> mmproj;

  // Reads the model's projectors and GGUF header; cannot fail.
  static ArgPlan build(const ServerConfig& config, std::string_view model, std::uint16_t port,
                       const LaunchParams& params);
  static ArgPlan build(const LlamaServer& server, std::string_view model, std::uint16_t port,
                       const LaunchParams& params);
};

class LlamaServer final : public power::PausableServer, public std::enable_shared_from_this<LlamaServer> {
  struct Private {};

 public:
  // An idle manager, registered with the inference pause.
  static std::shared_ptr<LlamaServer> create(ServerConfig config);

  LlamaServer(Private, ServerConfig config);
  LlamaServer(const LlamaServer&) = delete;
  LlamaServer& operator=(const LlamaServer&) = delete;
  ~LlamaServer() override;

  const ServerConfig& config() const { return config_; }
  bool is_embedding() const { return config_.embedding.has_value(); }

  // The published model, never one that is still starting.
  std::optional<std::string> loaded_model() const;
  // The published model, else the one being started.
  std::optional<std::string> model_in_use() const;
  bool is_using(std::string_view model_path) const;
  std::optional<std::uint16_t> running_port_for(std::string_view model_path) const;
  std::optional<std::uint32_t> running_n_ctx(std::string_view model_path) const;
  std::optional<std::vector<std::string>> running_effort_levels(std::string_view model_path) const;
  // The running port when it can serve `params` for the canonical model text without a
  // new start: every field the request names must equal the one the process started with.
  std::optional<std::uint16_t> warm_port(std::string_view canonical_model, const LaunchParams& params) const;
  // The running process's row, else the starting one's, else none.
  std::vector<SidecarRow> sidecar_rows() const;
  std::string_view label() const { return is_embedding() ? kEmbeddingLabel : kChatLabel; }
  Subscriber<LoadProgress> subscribe_load_progress() const { return progress_.subscribe(); }

  // Ends both processes; raises the generation (so a pending start cannot publish) and
  // the epoch (so a start waiting at the gate gives up).
  void shutdown();

  // One answer the running process is giving now, for any caller (a client of the daemon,
  // the window, the assistant), counted until it is dropped. While one is held, a start
  // that would replace the process (another model or other settings) is refused with
  // answering_text() instead of cutting that answer off.
  class Answer {
   public:
    Answer() = default;
    explicit Answer(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) { ++*count_; }
    Answer(Answer&& o) noexcept : count_(std::move(o.count_)) {}
    Answer& operator=(Answer&& o) noexcept {
      if (this != &o) {
        if (count_) --*count_;
        count_ = std::move(o.count_);
      }
      return *this;
    }
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    ~Answer() {
      if (count_) --*count_;
    }

   private:
    std::shared_ptr<std::atomic<std::size_t>> count_;
  };
  Answer answering() const { return Answer(answers_); }
  std::size_t answers() const { return answers_->load(); }
  // Why a start was refused while `model` is answering.
  static std::string answering_text(std::string_view model);

  // The last step of a start: moves `starting` to `running` with its facts, or fails with
  // "llama-server load cancelled or process exited before publication" and changes nothing.
  std::expected<void, std::string> publish_ready(std::uint64_t generation, const sidecar::SidecarLife& life,
                                                 std::uint16_t port, std::string model, LaunchParams launch,
                                                 std::optional<std::uint32_t> n_ctx,
                                                 std::optional<std::vector<std::string>> effort_levels);

  // Called when a process has exited: clears the state unless a newer start or a shutdown
  // owns it by now.
  static void clear_if_current(const std::shared_ptr<SharedState>& state, std::uint64_t generation);

  // One start (the caller holds the gate): probes a port, starts the server for the
  // canonical `model` and publishes it once its model has loaded. `epoch` is the one the
  // caller read before waiting at the gate.
  rt::Task<std::expected<std::uint16_t, std::string>> spawn(std::string model, std::string requested,
                                                            LaunchParams params, std::uint64_t epoch);
  // The port of a server running `model_path` with compatible parameters: the running one
  // when it can serve them, else a new start that replaces it.
  rt::Task<std::expected<std::uint16_t, std::string>> ensure_running(std::string model_path, LaunchParams params);
  // ensure_running, then what the page needs to know of the loaded model.
  rt::Task<std::expected<LoadResult, std::string>> load(std::string model_path, LaunchParams params);

  std::uint64_t epoch() const;

  // Of the inference pause: the running, then the starting process, under the lock.
  void for_each_server_process(const std::function<void(const sidecar::ChildHandle&)>& visit) override;

 private:
  // Tests reach the state, the broadcast's sending side, the locked part of a start and
  // the start's time limits through korvelith_testing's LlamaServerTestAccess.
  friend struct LlamaServerTestAccess;

  // The locked part of a start: refuses with kCancelledByShutdown when the epoch is no
  // longer `epoch`; otherwise raises the generation, ends the running and starting
  // processes, starts `command` supervised as "llama-server" (its exit clears the state
  // through clear_if_current) and records it as `starting` for `model`. Gives the new
  // generation and the child's process id, or the start error "{error} ({executable})".
  // Call on the runtime.
  struct Started {
    std::uint64_t generation;
    std::uint32_t pid;
  };
  std::expected<Started, std::string> begin_start(std::string model, std::uint64_t epoch, process::Command command,
                                                  std::shared_ptr<sidecar::SidecarLife> life);

  ServerConfig config_;
  std::shared_ptr<SharedState> state_;
  Broadcast<LoadProgress> progress_;
  sidecar::SpawnGate gate_;
  std::shared_ptr<std::atomic<std::size_t>> answers_ = std::make_shared<std::atomic<std::size_t>>(0);
  StartLimits start_limits_;

  // SIGSTOPs the starting process of `generation` when inference is paused.
  void stop_starting_if_paused(std::uint64_t generation);
};

}  // namespace korvelith_core::llama
