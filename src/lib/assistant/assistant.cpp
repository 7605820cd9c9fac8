#include "korvelith_lib/assistant/assistant.hpp"

#include <cstdlib>
#include <utility>

#include "korvelith_core/fsguard.hpp"
#include "korvelith_core/log.hpp"
#include "korvelith_agent/tools/google/endpoints.hpp"
#include "korvelith_lib/assistant/lifecycle.hpp"
#include "korvelith_lib/google/gmail.hpp"
#include "korvelith_lib/core/app_state.hpp"

namespace korvelith_lib::assistant {

namespace config = korvelith_agent::config;
namespace fs = std::filesystem;

AssistantState::AssistantState()
    : prefs_(std::make_shared<host::SharedPrefs>()),
      embed_(std::make_shared<host::EmbedSlot>()),
      decide_(std::make_shared<host::DecideSlot>()),
      workspaces_(std::make_shared<host::SharedWorkspaces>()) {}

std::shared_ptr<AssistantState> new_state() { return std::make_shared<AssistantState>(); }

std::shared_ptr<korvelith_agent::agent::Agent> AssistantState::agent() const {
  std::lock_guard lock(open_mutex_);
  return open_ ? open_->agent : nullptr;
}

namespace {

// The prefs' run-time switches on an agent, the mail index's last: its trouble does not
// stop the others.
struct Applied {
  std::optional<std::string> switched;  // switching the index off could not clear it
  std::optional<std::string> limited;  // the new limit could not be saved
  // Both texts, when both failed.
  std::expected<void, std::string> outcome() const {
    if (switched && limited) return std::unexpected(*switched + "; " + *limited);
    if (switched) return std::unexpected(*switched);
    if (limited) return std::unexpected(*limited);
    return {};
  }
};

Applied apply_switches(korvelith_agent::agent::Agent& agent, const AssistantPrefs& prefs) {
  agent.detection().set_decision_screen(prefs.decision_screen.value_or(false));
  // Absent counts as on, as at open.
  agent.detection().set_orders_enabled(prefs.orders.value_or(true));
  agent.detection().set_follow_ups_enabled(prefs.follow_ups.value_or(true));
  auto& mail = agent.mail_work();
  // Switching off empties the index and deletes its file; a new limit rewrites it.
  Applied applied;
  if (auto switched = mail.set_mail_enabled(prefs.mail.value_or(true)); !switched)
    applied.switched = std::move(switched.error());
  if (auto limited = mail.set_mail_limit(prefs.mail_limit.value_or(config::MailConfig{}.limit)); !limited)
    applied.limited = std::move(limited.error());
  return applied;
}

}  // namespace

std::expected<std::optional<Open>, NotInstalled> AssistantState::install_open(std::uint64_t closes_seen, Open open) {
  // The agent was made from the prefs read before its open: the ones saved since reach it
  // here, in the one order of the pushes, before a push can find it installed.
  std::lock_guard switching(switches_mutex_);
  // An agent that is not installed still holds the folder until its tasks end: the next
  // open waits for it as for a closed one, also when a close came while it opened.
  auto not_installed = [&](NotInstalled why) {
    set_closed_agent(open.agent);
    return std::unexpected(std::move(why));
  };
  if (closes_.load() != closes_seen) return not_installed(NotInstalled{});
  if (open.agent) {
    // Only an index that was to be switched off and still holds its mail keeps the agent
    // out; a limit not saved yet is saved again by the index's next change.
    auto applied = apply_switches(*open.agent, prefs_->get());
    if (applied.switched) return not_installed(NotInstalled{applied.outcome().error()});
    if (applied.limited) korvelith_core::log::line("assistant", *applied.limited);
  }
  std::lock_guard lock(open_mutex_);
  if (closes_.load() != closes_seen) {
    if (open.agent) closed_agent_ = open.agent;
    return std::unexpected(NotInstalled{});
  }
  return std::exchange(open_, std::move(open));
}

std::optional<Open> AssistantState::take_open() {
  std::lock_guard lock(open_mutex_);
  closes_.fetch_add(1);
  if (open_) closed_agent_ = open_->agent;
  return std::exchange(open_, std::nullopt);
}

void AssistantState::set_closed_agent(const std::shared_ptr<korvelith_agent::agent::Agent>& agent) {
  std::lock_guard lock(open_mutex_);
  if (agent) closed_agent_ = agent;
}

void AssistantState::on_not_installed_for_testing(
    std::function<void(std::shared_ptr<korvelith_agent::agent::Agent>)> hook) {
  std::lock_guard lock(open_mutex_);
  not_installed_hook_ = std::move(hook);
}

void AssistantState::not_installed(const std::shared_ptr<korvelith_agent::agent::Agent>& agent) const {
  std::function<void(std::shared_ptr<korvelith_agent::agent::Agent>)> hook;
  {
    std::lock_guard lock(open_mutex_);
    hook = not_installed_hook_;
  }
  if (hook && agent) hook(agent);
}

bool AssistantState::closed_agent_alive() const {
  std::lock_guard lock(open_mutex_);
  return !closed_agent_.expired();
}

std::expected<void, std::string> AssistantState::configure(AssistantPrefs prefs) {
  // One push at a time, whole: saved, then applied to the agent installed now, in one step
  // against an install. An open under way applies the saved prefs when it installs its
  // agent, so a push that finds no agent yet is not lost.
  std::lock_guard switching(switches_mutex_);
  keep_running_.store(prefs.keep_running);

  // A dedicated decision server is worth keeping only for a local decision model that
  // is not the chat model's file; anything else is served by the shared server or the
  // provider.
  const auto* decision = prefs.decision ? prefs.decision->local() : nullptr;
  const auto* chat = prefs.model ? prefs.model->local() : nullptr;
  if (!decision || (chat && chat->path == decision->path)) decide_->stop();

  prefs_->set(std::move(prefs));
  if (auto agent = this->agent()) return apply_switches(*agent, prefs_->get()).outcome();
  return {};
}

void AssistantState::set_workspaces(
    std::optional<std::vector<korvelith_agent::workspace_scope::WorkspaceSnapshot>> workspaces) {
  workspaces_->set(std::move(workspaces));
}

std::expected<std::shared_ptr<korvelith_core::llama::LlamaServer>, std::string> AssistantState::embed_server() {
  auto embedding = prefs_->get().embedding;
  if (const auto* local = embedding ? embedding->local() : nullptr)
    return embed_->get_or_create(local->pooling, local->ubatch.value_or(kDefaultUbatch));
  return embed_->get_or_create(std::nullopt, kDefaultUbatch);
}

std::vector<korvelith_core::llama::SidecarRow> AssistantState::sidecar_rows() const {
  std::vector<korvelith_core::llama::SidecarRow> rows;
  for (const auto& server : {embed_->current(), decide_->current()}) {
    if (!server) continue;
    auto own = server->sidecar_rows();
    rows.insert(rows.end(), own.begin(), own.end());
  }
  return rows;
}

std::expected<fs::path, std::string> AssistantState::state_dir() const {
  if (const char* set = std::getenv(kStateDirSetting)) return fs::path(set);
  auto root = korvelith_core::fsguard::config_root();
  if (!root) return std::unexpected(root.error().message());
  return *root / "assistant";
}

std::shared_ptr<host::AppHost> AssistantState::make_host(AppState& app, fs::path state_dir,
                                                         std::shared_ptr<notifier::Notifier> notifier) const {
  return std::make_shared<host::AppHost>(app, std::move(state_dir), prefs_, embed_, decide_, workspaces_,
                                         std::move(notifier));
}

void AssistantState::stop_servers() {
  embed_->stop();
  decide_->stop();
}

std::expected<config::AssistantConfig, std::string> config_from(const AssistantPrefs& prefs) {
  config::AssistantConfig c;
  if (prefs.model) c.model = prefs.model->label();
  if (prefs.max_iterations) c.max_iterations = *prefs.max_iterations;
  if (prefs.heartbeat_every) c.heartbeat.every = *prefs.heartbeat_every;
  if (prefs.active_hours) c.heartbeat.active_hours = *prefs.active_hours;
  if (prefs.may_request_writes) c.may_request_writes = *prefs.may_request_writes;
  c.orders.enabled = prefs.orders.value_or(true);
  c.follow_ups.enabled = prefs.follow_ups.value_or(true);
  c.decision_screen = prefs.decision_screen.value_or(false);
  c.mail.enabled = prefs.mail.value_or(true);
  if (prefs.mail_limit) c.mail.limit = *prefs.mail_limit;
  c.reasoning_effort = prefs.reasoning_effort;
  c.enable_thinking = prefs.enable_thinking;
  if (prefs.embedding) {
    if (const auto* local = prefs.embedding->local()) {
      c.memory.embedding_model = local->path;
      if (local->pooling) c.memory.pooling = local->pooling;
      if (local->ubatch) c.memory.batch_size = *local->ubatch;
    } else {
      // The provider's key is the host's to fetch per request, never part of the settings.
      c.memory.embedding_model = prefs.embedding->remote()->model;
      c.memory.embedding_base_url = prefs.embedding->remote()->base_url;
    }
  }
  // The assistant signs in to Google as the app's own client.
  auto client = gmail::oauth_client();
  if (!client.id.empty()) c.google.client_id_setting = client.id;
  if (!client.secret.view().empty()) c.google.client_secret_setting = client.secret;
  if (const char* base = std::getenv(korvelith_agent::tools::google::kGoogleBaseSetting); base != nullptr && *base != '\0') {
    // A refused base leaves the bare paths, which reach no server: never Google's hosts
    // in its place.
    c.google.api_base = korvelith_agent::tools::google::GoogleEndpoints::under(base) ? std::string(base) : std::string();
  }
  if (auto heartbeat = c.heartbeat.build(); !heartbeat) return std::unexpected(std::move(heartbeat.error()));
  return c;
}

void install_state(AppState& app) {
  auto state = new_state();
  app.manage(state);
  // Its step comes before the chat model server's, so the assistant's own servers end
  // first.
  app.on_shutdown(ShutdownStep::Assistant, [&app] { shutdown(app); });
}

}  // namespace korvelith_lib::assistant
