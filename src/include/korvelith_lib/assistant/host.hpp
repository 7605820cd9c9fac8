#pragma once

// The desktop app's host of the assistant agent: everything the agent asks of the
// machine (model endpoints on the shared or the assistant's own language-model servers,
// or at the owner's providers; the vault; the clock; notifications; the Trash; the
// owner's workspaces and folders) answered from the assistant state's shared values, so
// a preference pushed later is seen by the next call.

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

#include "korvelith_agent/host.hpp"
#include "korvelith_core/llama.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_core/secret.hpp"
#include "korvelith_lib/assistant/notifier.hpp"
#include "korvelith_lib/assistant/prefs.hpp"
#include "korvelith_lib/models/sidecar.hpp"
#include "korvelith_lib/secrets/secrets.hpp"

namespace korvelith_lib {
class AppState;
}

namespace korvelith_lib::assistant::host {

namespace fs = std::filesystem;
namespace agent_host = korvelith_agent::host;
using korvelith_core::llama::LlamaServer;

// One value under a short lock: readers take a copy, writers replace it whole (the old
// value is dropped after the lock is let go).
template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    {
      std::lock_guard lock(mutex_);
      std::swap(value_, value);
    }
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

using SharedPrefs = Guarded<AssistantPrefs>;
using SharedWorkspaces = Guarded<std::optional<std::vector<korvelith_agent::workspace_scope::WorkspaceSnapshot>>>;

// "{pooling}|{ubatch}", the pooling empty when none: the settings that shape an
// embedding server. An empty pooling name counts as none.
std::string embed_key(const std::optional<std::string>& pooling, std::uint32_t ubatch);

// The assistant's embedding server, kept while its settings stay and replaced (the old
// process ended) when they change. Shared by the hosts and the embedded daemon, so both
// use one server for the same settings.
class EmbedSlot {
 public:
  explicit EmbedSlot(sidecar::Resolver resolve = sidecar::resolver()) : resolve_(std::move(resolve)) {}

  // The server of these settings, made (without starting a process) when the slot holds
  // none or one of other settings; the executable's look-up failure leaves it empty.
  std::expected<std::shared_ptr<LlamaServer>, std::string> get_or_create(std::optional<std::string> pooling,
                                                                         std::uint32_t ubatch);
  // What the slot holds now; never makes one.
  std::shared_ptr<LlamaServer> current() const;
  // Empties the slot and ends its server's process.
  void stop();

 private:
  sidecar::Resolver resolve_;
  mutable std::mutex mutex_;  // held only for the slot's own synchronous work
  std::optional<std::pair<std::string, std::shared_ptr<LlamaServer>>> slot_;
};

// The dedicated decision server: a chat server of the assistant's own, for a decision
// model that would otherwise make the shared server swap its model.
class DecideSlot {
 public:
  explicit DecideSlot(sidecar::Resolver resolve = sidecar::resolver()) : resolve_(std::move(resolve)) {}

  std::expected<std::shared_ptr<LlamaServer>, std::string> get_or_create();
  std::shared_ptr<LlamaServer> current() const;
  void stop();

 private:
  sidecar::Resolver resolve_;
  mutable std::mutex mutex_;
  std::shared_ptr<LlamaServer> server_;
};

// For tests of the assistant's timed work only, read once per process when the first host
// is made: KORVELITH_TEST_CLOCK_START (an RFC 3339 instant) is what the assistant's clock
// reads at that moment, and KORVELITH_TEST_CLOCK_RATE (a whole number from 1 to
// kMaxTestClockRate) how many of its seconds pass in each real second, so an hour's wait
// of a watch passes in seconds. Either may be left out (the machine's time, a rate of 1);
// neither set, or either unreadable: the machine's clock. Read only in a development build
// (a build for distribution always runs on the machine's clock), and said in the log when on.
// They shift only what reads AgentHost::now(): waits timed on the machine's own clocks (the
// time a mailbox rests after Gmail limits its rate, for one) keep real time.
inline constexpr const char* kTestClockStartSetting = "KORVELITH_TEST_CLOCK_START";
inline constexpr const char* kTestClockRateSetting = "KORVELITH_TEST_CLOCK_RATE";
inline constexpr std::int64_t kMaxTestClockRate = 86'400;

// The assistant's clock under those settings: `start` when the steady clock read `origin`,
// running `rate` times as fast since, and stopping at the end of the clock's range.
struct TestClock {
  korvelith_agent::clock::Instant start;
  std::chrono::steady_clock::time_point origin;
  std::int64_t rate = 1;
  korvelith_agent::clock::Instant at(std::chrono::steady_clock::time_point steady) const;
};
// The clock the two settings as written give, none for the machine's (see above); `now`
// and `origin` are the machine's time and the steady clock's at the reading.
std::optional<TestClock> test_clock(const char* start, const char* rate, korvelith_agent::clock::Instant now,
                                    std::chrono::steady_clock::time_point origin);

inline constexpr std::string_view kNoModel = "no model chosen for the assistant: pick one in Settings → Assistant";

class AppHost final : public agent_host::AgentHost {
 public:
  // Starts nothing. `app` must outlive the host: it is the process's shared state.
  AppHost(AppState& app, fs::path state_dir, std::shared_ptr<SharedPrefs> prefs, std::shared_ptr<EmbedSlot> embed,
          std::shared_ptr<DecideSlot> decide, std::shared_ptr<SharedWorkspaces> workspaces,
          std::shared_ptr<notifier::Notifier> notifier);

  korvelith_core::rt::Task<std::expected<agent_host::LlmEndpoint, std::string>> llm_endpoint() override;
  const fs::path& state_dir() const override { return state_dir_; }
  agent_host::SecretStore& secrets() const override { return *secrets_; }
  std::shared_ptr<agent_host::SecretStore> secrets_arc() const override { return secrets_; }
  // The machine's time, or the test clock's when its settings are given (see above).
  korvelith_agent::clock::LocalTime now() const override;
  korvelith_core::rt::Task<void> notify(std::string title, std::string body) override;
  // Only what lies inside the state folder or a granted folder, never in the private
  // folder: the agent names the path, and the Trash must not become a way to reach
  // the owner's other files.
  std::expected<void, korvelith_agent::util::IoError> discard(const fs::path& path) override;
  agent_host::ModelFacts model_facts() const override;
  bool may_run_proactively() const override;
  // The app's own mirrors, the ones the pages' sync commands keep up to date.
  std::shared_ptr<korvelith_agent::mailbox::Mailboxes> mailboxes() const override;
  std::shared_ptr<korvelith_agent::calendar_store::Calendars> calendars() const override;
  // The computer's calendars while they can be read (status "granted"), none otherwise;
  // whether the agent may read them is may_read_local_calendar's.
  std::shared_ptr<korvelith_agent::calendar_view::LocalCalendar> local_calendar() const override;
  bool may_read_local_calendar() const override;
  korvelith_core::rt::Task<agent_host::OptionalEndpoint> embedding_endpoint() override;
  korvelith_core::rt::Task<agent_host::OptionalEndpoint> decision_endpoint() override;
  std::optional<korvelith_search::SearchConfig> search_config() const override;
  std::optional<std::vector<korvelith_agent::workspace_scope::WorkspaceSnapshot>> workspaces() const override;
  std::vector<korvelith_agent::tools::workspace::Root> workspace_roots(
      const std::vector<std::string>& paths) const override;

  // The endpoint of a chat or decision model; a local one runs on `server`.
  korvelith_core::rt::Task<std::expected<agent_host::LlmEndpoint, std::string>> endpoint_for(
      ModelChoice choice, std::shared_ptr<LlamaServer> server);
  // The connection's key in the vault's "provider-keys", read on the blocking pool.
  static korvelith_core::rt::Task<std::expected<std::optional<korvelith_core::SecretString>, std::string>>
  provider_key(std::string provider_id);
  // Ends in exactly one "/v1", trailing slashes dropped.
  static std::string remote_base(std::string_view base_url);

 private:
  std::shared_ptr<LlamaServer> shared_server() const;

  AppState& app_;
  fs::path state_dir_;
  std::shared_ptr<SharedPrefs> prefs_;
  std::shared_ptr<EmbedSlot> embed_;
  std::shared_ptr<DecideSlot> decide_;
  std::shared_ptr<SharedWorkspaces> workspaces_;
  std::shared_ptr<secrets::VaultSecretStore> secrets_;
  std::shared_ptr<notifier::Notifier> notifier_;
};

}  // namespace korvelith_lib::assistant::host
