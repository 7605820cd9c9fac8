#pragma once

// The app's one assistant object: the owner's assistant preferences as last pushed, the
// open agent with its background tasks, the assistant's own model-server slots, the
// owner's workspaces, the keep-running flag, and what keeps opening and closing apart.
// Registered once at start-up and shared for the life of the process.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "korvelith_agent/agent.hpp"
#include "korvelith_agent/config.hpp"
#include "korvelith_agent/workspace_scope/scope.hpp"
#include "korvelith_core/async_mutex.hpp"
#include "korvelith_core/cancel.hpp"
#include "korvelith_core/llama.hpp"
#include "korvelith_lib/assistant/host.hpp"
#include "korvelith_lib/assistant/prefs.hpp"

namespace korvelith_lib {
class AppState;
}

namespace korvelith_lib::assistant {

// Where the assistant keeps its files, read each time it is asked.
inline constexpr const char* kStateDirSetting = "KORVELITH_ASSISTANT_STATE_DIR";

// An open assistant: the agent and the two tasks started for it, each ended by its token.
struct Open {
  std::shared_ptr<korvelith_agent::agent::Agent> agent;
  korvelith_core::CancelToken scheduler;
  korvelith_core::CancelToken bridge;
};

// Why an open was not installed.
struct NotInstalled {
  std::optional<std::string> failure;  // the saved switches' failure; none: a close came first
};

class AssistantState {
 public:
  AssistantState();
  AssistantState(const AssistantState&) = delete;
  AssistantState& operator=(const AssistantState&) = delete;

  // The open agent, or null while the assistant is closed.
  std::shared_ptr<korvelith_agent::agent::Agent> agent() const;
  AssistantPrefs prefs() const { return prefs_->get(); }
  // Applies new preferences: the keep-running flag, the decision server's fate, the stored
  // value, then the open agent's live switches, the mail index's among them. Blocking
  // (switching the mail index off deletes its file; a new limit rewrites it): on the
  // blocking pool. The prefs stay saved when the mail index fails; its text is the error.
  std::expected<void, std::string> configure(AssistantPrefs prefs);
  void set_workspaces(std::optional<std::vector<korvelith_agent::workspace_scope::WorkspaceSnapshot>> workspaces);
  std::optional<std::vector<korvelith_agent::workspace_scope::WorkspaceSnapshot>> workspaces() const {
    return workspaces_->get();
  }
  // The embedding server of the current embedding choice (or of the default settings when
  // there is no local one), made on first use; shared with the embedded daemon.
  std::expected<std::shared_ptr<korvelith_core::llama::LlamaServer>, std::string> embed_server();
  // The assistant's own server processes: the embedding server's, then the decision
  // server's, each only while it runs.
  std::vector<korvelith_core::llama::SidecarRow> sidecar_rows() const;
  // The state folder: KORVELITH_ASSISTANT_STATE_DIR as it stands, else "assistant" in the
  // configuration folder ("no home directory" without one). Creates nothing.
  std::expected<std::filesystem::path, std::string> state_dir() const;

  bool keep_running() const { return keep_running_.load(); }
  void set_keep_running(bool on) { keep_running_.store(on); }

  // The host of one open: over this state's preferences, slots and workspaces.
  std::shared_ptr<host::AppHost> make_host(AppState& app, std::filesystem::path state_dir,
                                           std::shared_ptr<notifier::Notifier> notifier) const;

  // For the lifecycle. Applies the saved prefs' live switches to `open`'s agent, then
  // installs it, in one step against configure(); not when a close was counted since
  // `closes_seen` or switching the mail index off failed (then `open` is the caller's to end). The record
  // it replaces, if any, is the caller's to end outside the lock. Blocking, as configure().
  std::expected<std::optional<Open>, NotInstalled> install_open(std::uint64_t closes_seen, Open open);
  // Counts a close and takes the record out, in one step under the record's lock.
  std::optional<Open> take_open();
  // Whether the agent of the last close is still alive: its work (a run ending, the daemon
  // restarting without it) lets go of it in its own time, and its folder lock with it.
  bool closed_agent_alive() const;
  // An agent that opened but was not installed: the next open waits for it to go as for
  // a closed one.
  void set_closed_agent(const std::shared_ptr<korvelith_agent::agent::Agent>& agent);
  // Tests only: called with each agent that an open made and did not install, while the
  // open still holds it; an agent the hook keeps stays alive, and holds its folder, for as
  // long as it is kept.
  void on_not_installed_for_testing(std::function<void(std::shared_ptr<korvelith_agent::agent::Agent>)> hook);
  // The lifecycle's call for an agent it did not install: hands it to that hook, if any.
  void not_installed(const std::shared_ptr<korvelith_agent::agent::Agent>& agent) const;
  // Held by an open from its start to its end; a close does not take it.
  korvelith_core::AsyncMutex& lifecycle() { return lifecycle_; }
  std::uint64_t closes() const { return closes_.load(); }

  // Ends both of the assistant's own servers (at the app's shut-down).
  void stop_servers();

  const std::shared_ptr<host::EmbedSlot>& embed_slot() const { return embed_; }
  const std::shared_ptr<host::DecideSlot>& decide_slot() const { return decide_; }

 private:
  std::shared_ptr<host::SharedPrefs> prefs_;
  std::shared_ptr<host::EmbedSlot> embed_;
  std::shared_ptr<host::DecideSlot> decide_;
  std::shared_ptr<host::SharedWorkspaces> workspaces_;
  // Held by configure() and install_open() across saving or reading the prefs and applying
  // them; taken before open_mutex_, never under it.
  std::mutex switches_mutex_;
  mutable std::mutex open_mutex_;  // only to copy or replace `open_`
  std::optional<Open> open_;
  std::weak_ptr<korvelith_agent::agent::Agent> closed_agent_;
  std::function<void(std::shared_ptr<korvelith_agent::agent::Agent>)> not_installed_hook_;  // under open_mutex_
  korvelith_core::AsyncMutex lifecycle_;
  std::atomic<std::uint64_t> closes_{0};
  std::atomic<bool> keep_running_{false};
};

// A fresh state; starts nothing.
std::shared_ptr<AssistantState> new_state();

// The agent's configuration from the preferences, or the heartbeat builder's message when
// the heartbeat settings do not read.
std::expected<korvelith_agent::config::AssistantConfig, std::string> config_from(const AssistantPrefs& prefs);

// Registers the state and closes the assistant at the app's shut-down.
void install_state(AppState& app);

}  // namespace korvelith_lib::assistant
