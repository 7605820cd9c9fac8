#pragma once

// A small world for runs of the turn loop: an agent on a temporary state folder, a host
// with a settable endpoint and clock, a model client that plays back one script per model turn,
// and a handful of tools of every class.

#include <korvelith_testing/http_server.hpp>
#include <korvelith_testing/testing.hpp>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "korvelith_agent/agent.hpp"
#include "korvelith_agent/calendar/view.hpp"
#include "korvelith_agent/mail/index.hpp"
#include "korvelith_agent/mail/mailbox.hpp"
#include "korvelith_agent/run/loop.hpp"
#include "korvelith_agent/state/events.hpp"
#include "korvelith_agent/tools/google/accounts.hpp"

namespace run_fixture {

using namespace korvelith_agent;
using korvelith_core::json::Json;
using korvelith_testing::eventually;

// One model turn: the events it streams, then how it ends.
struct Script {
  std::vector<oai::StreamEvent> events;
  std::optional<oai::LlmError> error;  // none: a normal end with Done
  std::function<void()> on_start;      // runs when the turn is requested
  std::optional<Json> reply;           // answered whole as JSON instead of a stream
};

Script text(std::string t, std::optional<oai::Usage> usage = std::nullopt);
Script calls(std::vector<oai::ToolCall> calls, std::string t = "");
Script failure(oai::LlmError error);
// A non-streamed answer with the first token's alternatives, in the OpenAI form
// (choices[0].logprobs.content[0].top_logprobs with "logprob") or llama.cpp's own
// (completion_probabilities[0].top_probs with "prob").
enum class LogprobForm { OpenAi, LlamaCpp };
Script logprobs(std::vector<oai::TokenLogprob> candidates, LogprobForm form = LogprobForm::OpenAi);
// A non-streamed answer with this body.
Script reply(Json body);

// An OpenAI-compatible chat server on loopback that answers each request with the next
// script, as a server-sent event stream (or an HTTP error, or a whole JSON reply).
class ScriptedServer {
 public:
  ScriptedServer();
  void push(Script s);
  // The requests received, read back from their bodies (a retry of a refused request
  // is not listed again).
  std::vector<oai::ChatRequest> requests() const;
  // The same requests' bodies as sent.
  std::vector<Json> bodies() const;
  size_t remaining() const;
  std::string base_url() const { return server_.url("/v1"); }

 private:
  void answer(const korvelith_testing::HttpRequest& req, korvelith_testing::HttpExchange& ex);

  mutable std::mutex mu_;
  std::deque<Script> scripts_;
  std::vector<Json> bodies_;
  std::optional<Script> refused_;  // a 400 answer, repeated for the client's retry
  korvelith_testing::HttpTestServer server_;
};

// The body of the context-window refusal the stand-in sends.
inline constexpr std::string_view kContextExceededBody =
    R"({"error":{"code":400,"message":"the request exceeds the available context size, try increasing it","type":"exceed_context_size_error"}})";

using host::MemorySecretStore;

// A host for tests: a settable endpoint, clock and zone, notifications recorded, the
// Trash a folder, workspaces and granted folders from lists.
class TestHost : public host::AgentHost {
 public:
  explicit TestHost(std::filesystem::path state = {});

  korvelith_core::rt::Task<std::expected<host::LlmEndpoint, std::string>> llm_endpoint() override;
  const std::filesystem::path& state_dir() const override { return state; }
  host::SecretStore& secrets() const override { return *secret_store; }
  std::shared_ptr<host::SecretStore> secrets_arc() const override { return secret_store; }
  clock::LocalTime now() const override;
  korvelith_core::rt::Task<void> notify(std::string title, std::string body) override;
  std::expected<void, util::IoError> discard(const std::filesystem::path& path) override;
  host::ModelFacts model_facts() const override { return {}; }
  bool may_run_proactively() const override { return proactive; }
  std::shared_ptr<mailbox::Mailboxes> mailboxes() const override { return mail; }
  std::shared_ptr<calendar_store::Calendars> calendars() const override { return calendar_mirror; }
  std::shared_ptr<calendar_view::LocalCalendar> local_calendar() const override { return calendar; }
  bool may_read_local_calendar() const override { return local_calendar_readable; }
  korvelith_core::rt::Task<host::OptionalEndpoint> embedding_endpoint() override;
  korvelith_core::rt::Task<host::OptionalEndpoint> decision_endpoint() override;
  std::optional<korvelith_search::SearchConfig> search_config() const override { return search; }
  std::optional<std::vector<workspace_scope::WorkspaceSnapshot>> workspaces() const override { return workspace_list; }
  // The granted folders that hold each path (by path components), in order.
  std::vector<tools::workspace::Root> workspace_roots(const std::vector<std::string>& paths) const override;

  // Notifications so far, safe while runs go on.
  std::vector<std::pair<std::string, std::string>> notified() const;

  std::filesystem::path state;
  std::filesystem::path trash;  // where `discard` moves files; empty: beside the state folder
  // `discard` uses the platform Trash instead (set HOME and XDG_DATA_HOME to folders of
  // the test before its first use: GIO reads them once per process).
  bool platform_trash = false;
  std::shared_ptr<calendar_view::LocalCalendar> calendar;  // the computer's own calendar
  bool local_calendar_readable = false;  // runs may read it
  std::shared_ptr<calendar_store::Calendars> calendar_mirror;  // the calendar mirrors; none: none
  std::shared_ptr<mailbox::Mailboxes> mail;  // the mail mirrors; none: no mail
  std::optional<host::LlmEndpoint> endpoint;  // none: "no model"
  std::atomic<int> endpoint_asked{0};         // calls of llm_endpoint so far
  std::optional<std::expected<host::LlmEndpoint, std::string>> embedding;  // none: no embedding model
  std::optional<std::expected<host::LlmEndpoint, std::string>> decision;   // none: no decision model
  std::optional<korvelith_search::SearchConfig> search;  // the owner's search settings
  std::optional<clock::LocalTime> clock;      // none: the real clock
  clock::Zone zone = clock::Zone::local();
  bool proactive = true;
  std::optional<std::vector<workspace_scope::WorkspaceSnapshot>> workspace_list;
  std::vector<std::filesystem::path> granted;
  std::shared_ptr<host::MemorySecretStore> secret_store = std::make_shared<host::MemorySecretStore>();

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> notifications_;
};

// An owner channel that keeps what it is sent, or fails every send with `failure`.
// `log`, when given, is shared by several channels to show the order of their calls.
class RecordingChannel : public channels::Channel {
 public:
  explicit RecordingChannel(std::optional<std::string> failure = std::nullopt, std::string id = "recording",
                            std::shared_ptr<std::vector<std::string>> log = nullptr)
      : failure_(std::move(failure)), id_(std::move(id)), log_(std::move(log)) {}
  std::string id() const override { return id_; }
  korvelith_core::rt::Task<std::expected<void, std::string>> deliver(const channels::Outbound& message) override;
  std::vector<channels::Outbound> sent() const;

 private:
  std::optional<std::string> failure_;
  std::string id_;
  std::shared_ptr<std::vector<std::string>> log_;
  mutable std::mutex mu_;
  std::vector<channels::Outbound> sent_;
};

// An owner channel that never answers until `release` (or its destruction).
class StalledChannel : public channels::Channel {
 public:
  ~StalledChannel() override { release(); }
  std::string id() const override { return "stalled"; }
  korvelith_core::rt::Task<std::expected<void, std::string>> deliver(const channels::Outbound&) override;
  void release() { never_.close(); }
  int calls() const { return calls_.load(); }

 private:
  korvelith_core::Channel<char> never_{1};
  std::atomic<int> calls_{0};
};

// The computer's own calendar, with no calendars and no events.
struct EmptyLocalCalendar : calendar_view::LocalCalendar {
  korvelith_core::rt::Task<std::expected<std::vector<tools::google::calendar::Calendar>, std::string>> calendars()
      const override;
  korvelith_core::rt::Task<std::expected<std::vector<tools::google::calendar::Event>, std::string>> events(
      clock::Instant from, clock::Instant to) const override;
};

// A real roster of shared Google accounts in a temporary folder of its own, its refresh
// tokens in a secret store in memory.
struct GoogleRoster {
  explicit GoogleRoster(config::GoogleConfig config = {}, std::function<clock::Instant()> now = {});
  tools::google::GoogleAccounts* operator->() const { return accounts.get(); }

  korvelith_testing::TempDir dir;
  std::shared_ptr<host::MemorySecretStore> secrets = std::make_shared<host::MemorySecretStore>();
  std::shared_ptr<tools::google::GoogleAccounts> accounts;
};

// The built-in tools but those named, so a test can put stand-ins in their places.
tools::ToolRegistry builtin_except(std::initializer_list<std::string_view> names);

// `count` entries of `email` in a real mail index, with ids "{email}-{i}", needing summaries.
void put_mail(mail::MailIndexer& index, std::string_view email, size_t count);
// Mirrors in `root` that hold nothing and never reach Google: a scan of them only saves.
std::shared_ptr<mailbox::Mailboxes> empty_mailboxes(const std::filesystem::path& root);

// A tool of a given class whose calls are counted and answered with `reply`.
class FakeTool : public tools::Tool {
 public:
  FakeTool(std::string name, tools::ToolClass cls, bool sends_out = false, std::string reply = "ok");
  oai::ToolSpec spec() const override;
  tools::ToolClass tool_class() const override { return class_; }
  bool sends_out() const override { return sends_out_; }
  korvelith_core::rt::Task<tools::ToolResult> call(const tools::ToolContext& ctx, const Json& args) const override;

  mutable int calls = 0;
  mutable std::vector<uint32_t> budgets;
  std::string reply;
  bool fail = false;
  std::function<void()> on_call;

 private:
  std::string name_;
  tools::ToolClass class_;
  bool sends_out_;
};

oai::ToolCall call(std::string id, std::string name, Json args = Json::object());

// The events of one run as JSON, up to and including its `run_finished`.
std::vector<Json> events_of(korvelith_core::Subscriber<events::AgentEvent>& sub, const std::string& run_id);

// Settings with the heartbeat switched off, so that only the test's runs take place.
config::AssistantConfig no_heartbeat();

struct World {
  World();

  // Opens the agent through `Agent::open_with` on the state folder `dir`.
  void open(config::AssistantConfig cfg = {});
  // Writes the organizer's inbox file in `dir` as the store writes it; before open().
  void seed_inbox(const std::vector<organizer::Item>& items) const;
  std::shared_ptr<FakeTool> add_tool(std::string name, tools::ToolClass cls, bool sends_out = false);

  // Runs one message through the loop (on the runtime) and collects its events.
  run::RunOutcome run(std::string text, run::Origin origin = run::Origin::app(),
                      korvelith_core::CancelToken cancel = {});

  std::vector<std::string> types() const;  // the "type" of each collected event
  std::vector<Json> of_type(std::string_view type) const;
  std::vector<transcript::TranscriptRow> rows() const;

  korvelith_testing::TempDir dir;
  std::shared_ptr<TestHost> host = std::make_shared<TestHost>(dir.path());
  std::shared_ptr<ScriptedServer> client = std::make_shared<ScriptedServer>();
  std::shared_ptr<const organizer::Organizer> organizer;  // the agent's, once open
  std::vector<tools::workspace::Root> roots;        // set before open()
  std::shared_ptr<tools::ToolRegistry> registry;    // none: an empty one
  std::shared_ptr<agent::Agent> agent;
  session::SessionStore* sessions = nullptr;  // the agent's
  std::shared_ptr<session::Session> main_session;
  transcript::Transcript* transcript = nullptr;
  std::vector<Json> events;
  std::string session = "main";
  std::vector<std::shared_ptr<FakeTool>> pending_tools;
};

}  // namespace run_fixture
