#pragma once

// Everything the agent needs from the application that hosts it, through one interface:
// model endpoints, the state folder, secrets, the clock, notifications, the Trash, the
// mail and calendar mirrors, the web-search settings and the owner's workspaces.

#include <korvelith_core/runtime.hpp>
#include <korvelith_core/secret.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvelith_agent/clock.hpp"
#include "korvelith_agent/util.hpp"
#include "korvelith_agent/workspace_scope/snapshot.hpp"
#include "korvelith_search/search.hpp"

// Handles of subsystems that hand their objects to the agent through the host.
namespace korvelith_agent::mailbox {
class Mailboxes;
}
namespace korvelith_agent::calendar_store {
class Calendars;
}
namespace korvelith_agent::calendar_view {
class LocalCalendar;
}
namespace korvelith_agent::tools::workspace {
struct Root;
}
namespace korvelith_agent::host {

// How an endpoint is told to think.
enum class ThinkingDialect { None, EnableThinking, ReasoningEffort, ReasoningStrength };

std::string_view to_string(ThinkingDialect dialect);
std::expected<ThinkingDialect, std::string> parse_thinking_dialect(std::string_view text);

// A chat, embedding or decision endpoint as the host hands it out.
struct LlmEndpoint {
  std::string base_url;                          // e.g. http://127.0.0.1:8080/v1
  std::optional<korvelith_core::SecretString> key;  // sent as a bearer token when present, even empty
  std::string model;
  std::optional<uint32_t> context_size;          // tokens; absent when the host does not know
  bool supports_tools = false;
  ThinkingDialect thinking = ThinkingDialect::None;
};

// What the host knows of the chosen models, for display; each absent when none is chosen.
struct ModelFacts {
  std::optional<std::string> model;  // the chat model's label
  std::optional<bool> model_ready;   // its files are complete (a remote model: true)
  std::optional<bool> model_supports_tools;
  std::optional<std::string> embedding_model;
  friend bool operator==(const ModelFacts&, const ModelFacts&) = default;
};

inline constexpr std::size_t kMaxSecretBytes = 65536;

// Short names to secret texts, safe for many callers at once. Every store keeps the
// size rule: `set` refuses a value over 65,536 bytes before anything is stored.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual std::expected<std::optional<korvelith_core::SecretString>, util::IoError> get(std::string_view name) const = 0;
  std::expected<void, util::IoError> set(std::string_view name, const korvelith_core::SecretString& value) const;
  virtual std::expected<void, util::IoError> remove(std::string_view name) const = 0;

 protected:
  // Stores or replaces a value that passed the size rule.
  virtual std::expected<void, util::IoError> store(std::string_view name,
                                                   const korvelith_core::SecretString& value) const = 0;
};

// Secrets kept in memory only, for hosts without a vault (tools, tests).
class MemorySecretStore : public SecretStore {
 public:
  std::expected<std::optional<korvelith_core::SecretString>, util::IoError> get(std::string_view name) const override;
  std::expected<void, util::IoError> remove(std::string_view name) const override;

 protected:
  std::expected<void, util::IoError> store(std::string_view name,
                                           const korvelith_core::SecretString& value) const override;

 private:
  mutable std::mutex mu_;
  mutable std::map<std::string, korvelith_core::SecretString, std::less<>> values_;
};

// "Secure credential storage: credential exceeds the size limit" above the limit.
std::expected<void, util::IoError> check_secret_size(std::size_t bytes);

// An endpoint the owner may not have chosen: none, the endpoint, or why it is not served.
using OptionalEndpoint = std::optional<std::expected<LlmEndpoint, std::string>>;

// What the agent needs of the application that hosts it. Shared by every task of the
// agent at once: the synchronous operations only read the host's current settings.
class AgentHost {
 public:
  virtual ~AgentHost() = default;
  // The chat endpoint of the agent's model, or a sentence for the owner saying why not.
  virtual korvelith_core::rt::Task<std::expected<LlmEndpoint, std::string>> llm_endpoint() = 0;
  // The assistant state folder, stable for the host's life.
  virtual const std::filesystem::path& state_dir() const = 0;
  virtual SecretStore& secrets() const = 0;
  virtual std::shared_ptr<SecretStore> secrets_arc() const = 0;
  // The machine's current time with its local offset.
  virtual clock::LocalTime now() const { return clock::LocalTime::now(); }
  // Shows a notification to the owner; never fails.
  virtual korvelith_core::rt::Task<void> notify(std::string title, std::string body) = 0;
  // Moves the file to the Trash.
  virtual std::expected<void, util::IoError> discard(const std::filesystem::path& path) = 0;
  virtual ModelFacts model_facts() const = 0;
  // Background work may use the chat model now (it never makes a shared server swap).
  virtual bool may_run_proactively() const = 0;
  virtual std::shared_ptr<mailbox::Mailboxes> mailboxes() const = 0;
  virtual std::shared_ptr<calendar_store::Calendars> calendars() const = 0;
  virtual std::shared_ptr<calendar_view::LocalCalendar> local_calendar() const = 0;
  virtual bool may_read_local_calendar() const = 0;
  virtual korvelith_core::rt::Task<OptionalEndpoint> embedding_endpoint() = 0;
  virtual korvelith_core::rt::Task<OptionalEndpoint> decision_endpoint() = 0;
  // A copy of the owner's web search settings, or nothing when the owner has set none.
  virtual std::optional<korvelith_search::SearchConfig> search_config() const = 0;
  // None until the web interface has shared them once.
  virtual std::optional<std::vector<workspace_scope::WorkspaceSnapshot>> workspaces() const = 0;
  // A confined root for each path inside a granted folder, in order; the others left out.
  virtual std::vector<tools::workspace::Root> workspace_roots(const std::vector<std::string>& paths) const = 0;
};

}  // namespace korvelith_agent::host
