#pragma once

// The manager of one llama-server child process: its fixed configuration, the state of
// the process that is starting or running, the start gate, and the broadcast of load
// progress; and the command line of one start.
//
// The manager never starts a process by itself; the start sequence and the loading
// policies do, and everything else reads or ends the process through the accessors here.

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

// The path resolved by the system (absolute, links followed) as text with invalid UTF-8
// replaced; the given text unchanged when it cannot be resolved. Model paths are compared
// in this form.
std::string canonicalize(std::string_view path);

// (process id, label) of one server process, for the memory breakdown and priorities.
using SidecarRow = std::pair<std::uint32_t, std::string>;

inline constexpr std::size_t kProgressCapacity = 64;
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
  const std::shared_ptr<SharedState>& state() const { return state_; }
  sidecar::SpawnGate& gate() { return gate_; }
  // The sending side (a handle on the one stream); the start sequence is its only sender.
  Broadcast<LoadProgress> progress() const { return progress_; }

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

  // The last step of a start: moves `starting` to `running` with its facts, or fails with
  // "llama-server load cancelled or process exited before publication" and changes nothing.
  std::expected<void, std::string> publish_ready(std::uint64_t generation, const sidecar::SidecarLife& life,
                                                 std::uint16_t port, std::string model, LaunchParams launch,
                                                 std::optional<std::uint32_t> n_ctx,
                                                 std::optional<std::vector<std::string>> effort_levels);

  // Called when a process has exited: clears the state unless a newer start or a shutdown
  // owns it by now.
  static void clear_if_current(const std::shared_ptr<SharedState>& state, std::uint64_t generation);

  // The locked part of a start: refuses with "llama-server load cancelled by shutdown"
  // when the epoch is no longer `epoch`; otherwise raises the generation, ends the
  // running and starting processes, starts `command` supervised as "llama-server" (its
  // exit clears the state through clear_if_current) and records it as `starting` for
  // `model`. Gives the new generation and the child's process id, or the start error
  // "{error} ({executable})". Call on the runtime.
  struct Started {
    std::uint64_t generation;
    std::uint32_t pid;
  };
  std::expected<Started, std::string> begin_start(std::string model, std::uint64_t epoch, process::Command command,
                                                  std::shared_ptr<sidecar::SidecarLife> life);

  // Of the inference pause: the running, then the starting process, under the lock.
  void for_each_server_process(const std::function<void(const sidecar::ChildHandle&)>& visit) override;

 private:
  ServerConfig config_;
  std::shared_ptr<SharedState> state_;
  Broadcast<LoadProgress> progress_;
  sidecar::SpawnGate gate_;
};

}  // namespace korvelith_core::llama
