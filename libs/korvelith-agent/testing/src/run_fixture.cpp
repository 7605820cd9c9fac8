#include "korvelith_agent_testing/run_fixture.hpp"

#include "korvelith_agent/organizer/tracking.hpp"

#include <gtest/gtest.h>
#include <korvelith_native/trash.hpp>

#include <fmt/format.h>

#include <algorithm>

#include <cmath>
#include <cstdlib>
#include <thread>

namespace run_fixture {

using korvelith_core::rt::Task;
using oai::StreamEvent;

Script text(std::string t, std::optional<oai::Usage> usage) {
  Script s;
  s.events.push_back({StreamEvent::Delta{std::move(t)}});
  if (usage) s.events.push_back({StreamEvent::TokenUsage{*usage}});
  return s;
}

Script calls(std::vector<oai::ToolCall> cs, std::string t) {
  Script s;
  if (!t.empty()) s.events.push_back({StreamEvent::Delta{std::move(t)}});
  for (auto& c : cs) s.events.push_back({StreamEvent::Call{std::move(c)}});
  return s;
}

Script failure(oai::LlmError error) {
  Script s;
  s.error = std::move(error);
  return s;
}

// Builds a one-token reply in one of two shapes. The OpenAi form carries log probabilities as
// given, while the other carries plain probabilities through exp, so a logprob of -0.693 becomes a
// prob of about 0.5. With no candidates the token is empty and certain: logprob 0 in one form,
// prob 1 in the other.
Script logprobs(std::vector<oai::TokenLogprob> candidates, LogprobForm form) {
  Json top = Json::array();
  for (const auto& c : candidates) {
    if (form == LogprobForm::OpenAi)
      top.push_back({{"id", 0}, {"token", c.token}, {"bytes", Json::array()}, {"logprob", c.logprob}});
    else
      top.push_back({{"id", 0}, {"token", c.token}, {"bytes", Json::array()}, {"prob", std::exp(c.logprob)}});
  }
  // The first candidate doubles as the generated token, so callers put the chosen one at the
  // front.
  const std::string first = candidates.empty() ? "" : candidates.front().token;
  Json body;
  if (form == LogprobForm::OpenAi) {
    Json entry{{"id", 0}, {"token", first}, {"bytes", Json::array()},
               {"logprob", candidates.empty() ? 0.0f : candidates.front().logprob}, {"top_logprobs", top}};
    body = {{"object", "chat.completion"},
            {"choices", Json::array({{{"index", 0},
                                      {"finish_reason", "length"},
                                      {"message", {{"role", "assistant"}, {"content", first}}},
                                      {"logprobs", {{"content", Json::array({entry})}}}}})}};
  } else {
    Json entry{{"id", 0}, {"token", first}, {"bytes", Json::array()},
               {"prob", candidates.empty() ? 1.0f : std::exp(candidates.front().logprob)}, {"top_probs", top}};
    body = {{"content", first}, {"stop", true}, {"completion_probabilities", Json::array({entry})}};
  }
  return reply(std::move(body));
}

Script reply(Json body) {
  Script s;
  s.reply = std::move(body);
  return s;
}

// The handler captures this, so the object has to stay at its address while the server can take
// requests.
ScriptedServer::ScriptedServer()
    : server_([this](const korvelith_testing::HttpRequest& req, korvelith_testing::HttpExchange& ex) {
        answer(req, ex);
      }) {}

void ScriptedServer::push(Script s) {
  std::lock_guard lock(mu_);
  scripts_.push_back(std::move(s));
}

namespace {

// An agent's tracker reads the services' bases once per process, when the first agent
// opens: before any test runs, both point at a closed loopback port, so no watch a test
// makes (with a stored key, on a tick) can reach the real services.
[[maybe_unused]] const bool kTrackingOffline = [] {
  ::setenv(korvelith_agent::tracking::kAftershipBaseSetting, "https://127.0.0.1:9/tracking/2026-07", 1);
  ::setenv(korvelith_agent::tracking::kFlightawareBaseSetting, "https://127.0.0.1:9/aeroapi/flights/", 1);
  // The value itself is unused; the constant exists so that the settings are made during static
  // initialisation.
  return true;
}();

// One server-sent event: a data line, then the blank line that ends it.
std::string chunk(const Json& j) { return "data: " + j.dump() + "\n\n"; }

// The finish reason stays null until the closing chunk, which passes one in.
Json delta_chunk(Json delta, Json finish = nullptr) {
  return Json{{"object", "chat.completion.chunk"},
              {"choices", Json::array({Json{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish}}})}};
}

}  // namespace

void ScriptedServer::answer(const korvelith_testing::HttpRequest& req, korvelith_testing::HttpExchange& ex) {
  // A body that is not JSON becomes a discarded value here instead of an exception inside the
  // handler.
  Json body = Json::parse(req.body, nullptr, false);
  Script s;
  {
    std::lock_guard lock(mu_);
    // After a context refusal, a request without stream_options counts as a second try of the same
    // call. It gets the same refusal, uses up no script and is not recorded. With a refusal and
    // then a text queued, a streaming request gets 400, its plain retry gets 400, and the next
    // request gets the text.
    const bool retry = refused_ && !body.contains("stream_options");
    if (retry) {
      s = std::move(*refused_);
      refused_.reset();
    } else {
      // Another request that is not a retry forgets the refusal, so it cannot be replayed later.
      refused_.reset();
      // Recorded before the queue is checked, so a request that found no script still shows up in
      // bodies().
      bodies_.push_back(body);
      if (scripts_.empty()) {
        ex.respond(500, R"({"error":{"message":"no script left"}})");
        return;
      }
      s = std::move(scripts_.front());
      scripts_.pop_front();
      // Copied and not moved, because the script is still needed below to answer this request.
      if (s.error && s.error->kind == oai::LlmError::Kind::ContextExceeded) refused_ = s;
    }
  }
  // The lock has been released by now, so the hook can call push() or bodies() without blocking on
  // itself. Nothing has been sent yet, so a hook that waits holds back the whole answer.
  if (s.on_start) s.on_start();
  if (s.error && s.error->kind == oai::LlmError::Kind::ContextExceeded) {
    ex.respond(400, kContextExceededBody, {{"Content-Type", "application/json"}});
    return;
  }
  // An Http error replaces the whole answer, and any events in the script are ignored. Error kinds
  // not handled up to here go on to the stream and are reported at its end.
  if (s.error && s.error->kind == oai::LlmError::Kind::Http) {
    ex.respond(s.error->status, s.error->message);
    return;
  }
  // A whole JSON reply takes precedence over the events, which are then not sent.
  if (s.reply) {
    ex.respond(200, s.reply->dump(), {{"Content-Type", "application/json"}});
    return;
  }
  ex.start(200, {{"Content-Type", "text/event-stream"}});
  bool called = false;
  int index = 0;
  for (const auto& ev : s.events) {
    if (auto* d = std::get_if<StreamEvent::Delta>(&ev.value)) {
      ex.send(chunk(delta_chunk({{"content", d->text}})));
    } else if (auto* t = std::get_if<StreamEvent::Thinking>(&ev.value)) {
      ex.send(chunk(delta_chunk({{"reasoning_content", t->text}})));
    } else if (auto* c = std::get_if<StreamEvent::Call>(&ev.value)) {
      // Arguments in two fragments, as servers stream them.
      std::string args = c->call.wire_arguments();
      // Integer division gives the extra character to the second part: 7 characters split into 3
      // and 4. Each part alone is usually not valid JSON, so the client has to join them before
      // parsing.
      size_t half = args.size() / 2;
      Json head{{"index", index}, {"id", c->call.id}, {"type", "function"},
                {"function", {{"name", c->call.name}, {"arguments", args.substr(0, half)}}}};
      // The second fragment carries no id or name, so the index is what ties it to the first.
      Json tail{{"index", index}, {"function", {{"arguments", args.substr(half)}}}};
      ex.send(chunk(delta_chunk({{"tool_calls", Json::array({head})}})));
      ex.send(chunk(delta_chunk({{"tool_calls", Json::array({tail})}})));
      ++index;
      called = true;
    } else if (auto* u = std::get_if<StreamEvent::TokenUsage>(&ev.value)) {
      // Usage travels in a chunk with an empty choices list, so a client must not assume a first
      // choice.
      ex.send(chunk(Json{{"choices", Json::array()},
                         {"usage", {{"prompt_tokens", u->usage.input_tokens},
                                    {"completion_tokens", u->usage.output_tokens}}}}));
    }
  }
  // A failing stream ends after its error chunk, with neither a finish reason nor the DONE line,
  // so events sent earlier reach the client before the failure does.
  if (s.error) {
    ex.send(chunk(Json{{"error", {{"message", s.error->message}}}}));
  } else {
    // One call anywhere in the script makes the finish reason tool_calls, even if text was sent as
    // well.
    ex.send(chunk(delta_chunk(Json::object(), called ? "tool_calls" : "stop")));
    ex.send("data: [DONE]\n\n");
  }
  ex.finish();
}

// Rebuilds typed requests from the recorded JSON. Messages keep just role and content, so a test
// that looks at tool calls or other fields needs bodies(). An unknown role throws from value().
std::vector<oai::ChatRequest> ScriptedServer::requests() const {
  std::lock_guard lock(mu_);
  std::vector<oai::ChatRequest> out;
  for (const auto& b : bodies_) {
    oai::ChatRequest r;
    r.model = b.value("model", "");
    for (const auto& m : b.value("messages", Json::array())) {
      oai::ChatMessage msg;
      msg.role = oai::parse_role(m["role"]).value();
      msg.content = m.value("content", "");
      r.messages.push_back(std::move(msg));
    }
    for (const auto& t : b.value("tools", Json::array()))
      r.tools.push_back({t["function"]["name"], t["function"].value("description", ""), t["function"]["parameters"]});
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<Json> ScriptedServer::bodies() const {
  std::lock_guard lock(mu_);
  return bodies_;
}

// Zero after a run shows that each queued script was taken.
size_t ScriptedServer::remaining() const {
  std::lock_guard lock(mu_);
  return scripts_.size();
}

TestHost::TestHost(std::filesystem::path state_dir) : state(std::move(state_dir)) {}

Task<std::expected<host::LlmEndpoint, std::string>> TestHost::llm_endpoint() {
  // Counted before the check, so a request for a missing endpoint counts as well.
  ++endpoint_asked;
  if (!endpoint) co_return std::unexpected(std::string("no model is loaded"));
  co_return *endpoint;
}

clock::LocalTime TestHost::now() const {
  // A fixed clock wins over the zone, which matters only while no clock is set.
  if (clock) return *clock;
  return clock::LocalTime::now(zone);
}

Task<void> TestHost::notify(std::string title, std::string body) {
  // The coroutine does not suspend while it holds this lock. A co_await added below would keep the
  // mutex held across the suspension.
  std::lock_guard lock(mu_);
  notifications_.emplace_back(std::move(title), std::move(body));
  co_return;
}

std::vector<std::pair<std::string, std::string>> TestHost::notified() const {
  std::lock_guard lock(mu_);
  return notifications_;
}

std::expected<void, util::IoError> TestHost::discard(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  if (platform_trash) {
    auto moved = korvelith_native::trash::move_to_trash(path);
    if (!moved) return std::unexpected(util::IoError::other(moved.error()));
    return {};
  }
  // Without a trash folder set, the bin is a sibling of the state folder: state /t/s gives
  // /t/s-trash. Files are moved by rename, which cannot cross file systems, so a folder set by a
  // test has to be on the same one as the files.
  const fs::path bin = trash.empty() ? state.parent_path() / (state.filename().string() + "-trash") : trash;
  std::error_code ec;
  fs::create_directories(bin, ec);
  // Skipped when the folder could not be made, so ec keeps the first error and both failures share
  // the return below.
  if (!ec) fs::rename(path, bin / path.filename(), ec);
  if (ec) return std::unexpected(util::IoError::other("the Trash refused " + path.string() + ": " + ec.message()));
  return {};
}

Task<host::OptionalEndpoint> TestHost::embedding_endpoint() { co_return embedding; }
Task<host::OptionalEndpoint> TestHost::decision_endpoint() { co_return decision; }

// Keeps the requested paths that lie under a grant, in the order asked, and drops the rest without
// an error. The root is the requested path and not the grant: with /a granted, /a/b comes back as
// /a/b.
std::vector<tools::workspace::Root> TestHost::workspace_roots(const std::vector<std::string>& paths) const {
  std::vector<tools::workspace::Root> out;
  for (const auto& p : paths)
    for (const auto& g : granted)
      if (tools::workspace::path_under(p, g)) {
        out.push_back({p});
        // Stops at the first match, so a path covered by two grants is listed once.
        break;
      }
  return out;
}

Task<std::expected<void, std::string>> RecordingChannel::deliver(const channels::Outbound& message) {
  {
    std::lock_guard lock(mu_);
    // Recorded before the failure check, so sent() also lists messages whose delivery was made to
    // fail.
    sent_.push_back(message);
    if (log_) log_->push_back(id_);
  }
  if (failure_) co_return std::unexpected(*failure_);
  co_return std::expected<void, std::string>{};
}

Task<std::expected<void, std::string>> StalledChannel::deliver(const channels::Outbound&) {
  // Counted before the wait, so a test can tell that a delivery has begun while it is still stuck.
  ++calls_;
  // Each call waits on its own copy, held in the coroutine frame, and leaves the member as it is.
  auto never = never_;
  (void)co_await never.recv();
  co_return std::expected<void, std::string>{};
}

std::vector<channels::Outbound> RecordingChannel::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

GoogleRoster::GoogleRoster(config::GoogleConfig config, std::function<clock::Instant()> now) {
  auto opened = tools::google::GoogleAccounts::open(std::move(config), dir.path(), secrets, std::move(now));
  // A constructor cannot return an error and fatal gtest assertions do not work in one, so a
  // failed open throws.
  if (!opened) throw std::runtime_error("open the Google roster: " + opened.error().message);
  accounts = std::move(*opened);
}

// Copies the built-in registry without the given names. A name that matches no tool is ignored, so
// a misspelt one leaves its tool in.
tools::ToolRegistry builtin_except(std::initializer_list<std::string_view> names) {
  const auto all = tools::ToolRegistry::builtin();
  tools::ToolRegistry out;
  for (const auto& name : all.names())
    if (std::find(names.begin(), names.end(), name) == names.end()) (void)out.add(all.get(name));
  return out;
}

void put_mail(mail::MailIndexer& index, std::string_view email, size_t count) {
  const auto now = clock::LocalTime::now();
  std::vector<mail::MailEntry> entries;
  for (size_t i = 0; i < count; ++i) {
    tools::google::gmail::FullMessage m;
    // Ids are built from the mailbox and a counter, so box with a count of 2 gives box-0 and
    // box-1. A second call for the same mailbox repeats the ids from 0.
    m.id = fmt::format("{}-{}", email, i);
    m.thread_id = m.id;
    m.subject = "Subject";
    entries.push_back(mail::MailEntry::from_message(email, m, now));
  }
  auto put = index.upsert_all(std::move(entries));
  EXPECT_TRUE(put) << put.error();
}

namespace {
class NoTokens : public mailbox::TokenSource {
 public:
  korvelith_core::rt::Task<std::expected<korvelith_core::SecretString, std::string>> access_token(std::string) override {
    co_return std::unexpected(std::string("no tokens here"));
  }
};
}  // namespace

// The base address is on the loopback interface and the token source refuses each request, so code
// that asks these mailboxes for a token gets an error.
std::shared_ptr<mailbox::Mailboxes> empty_mailboxes(const std::filesystem::path& root) {
  return mailbox::Mailboxes::create(root, "http://127.0.0.1:9/gmail/v1/users/me", http::client(),
                                    std::make_shared<NoTokens>());
}

FakeTool::FakeTool(std::string name, tools::ToolClass cls, bool sends_out, std::string r)
    : reply(std::move(r)), name_(std::move(name)), class_(cls), sends_out_(sends_out) {}

oai::ToolSchema FakeTool::schema() const {
  return {name_, "test tool " + name_, Json{{"type", "object"}, {"properties", Json::object()}}};
}

// Counts the call and notes its budget first, so failed calls are included. The hook runs before
// fail and reply are read, which lets it change the result of the call it is in.
Task<tools::ToolResult> FakeTool::call(const tools::ToolContext& ctx, const Json&) const {
  ++calls;
  budgets.push_back(ctx.result_budget);
  if (on_call) on_call();
  if (fail) co_return tools::ToolResult::error("it failed");
  co_return tools::ToolResult::ok(reply);
}

oai::ToolCall call(std::string id, std::string name, Json args) {
  return {std::move(id), std::move(name), std::move(args)};
}

korvelith_core::rt::Task<tools::ToolResult> dispatch_by_name(const tools::ToolRegistry& registry,
                                                             const tools::ToolContext& ctx, const oai::ToolCall& call) {
  // This function is not a coroutine, so the tool is looked up at the moment of the call and not
  // when the task is awaited.
  return tools::ToolRegistry::dispatch(registry.get(call.name), ctx, call);
}

// Collects one run's events up to and including run_finished. Events of other runs are taken from
// the subscriber and dropped, so they cannot be read from it afterwards. After 120 seconds it
// returns what it has, possibly nothing, so callers should check the last entry.
std::vector<Json> events_of(korvelith_core::Subscriber<events::AgentEvent>& sub, const std::string& run_id) {
  std::vector<Json> out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < end) {
    auto e = sub.try_recv();
    if (!e) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    auto j = Json::parse(e->to_line());
    if (j.value("run_id", "") != run_id) continue;
    out.push_back(j);
    if (j["type"] == "run_finished") break;
  }
  return out;
}

config::AssistantConfig no_heartbeat() {
  config::AssistantConfig cfg;
  // A zero duration is no substitute for this word: an interval of 0m makes the opening fail.
  cfg.heartbeat.every = "off";
  return cfg;
}

Task<std::expected<std::vector<tools::google::calendar::Calendar>, std::string>> EmptyLocalCalendar::calendars() const {
  co_return std::vector<tools::google::calendar::Calendar>{};
}

Task<std::expected<std::vector<tools::google::calendar::Event>, std::string>> EmptyLocalCalendar::events(
    clock::Instant, clock::Instant) const {
  co_return std::vector<tools::google::calendar::Event>{};
}

// The endpoint is set at construction and not in open(), so a test can replace it in between, for
// example with a real server's.
World::World() {
  host::LlmEndpoint e;
  e.base_url = client->base_url();
  e.model = "tiny";
  e.supports_tools = true;
  host->endpoint = e;
}

// Belongs before open(), which reads the inbox file.
void World::seed_inbox(const std::vector<organizer::Item>& items) const {
  auto written = organizer::write_inbox(dir / "inbox.json", items);
  ASSERT_TRUE(written) << written.error();
}

void World::open(config::AssistantConfig cfg) {
  auto opened = agent::Agent::open_with(cfg, host, oai::OpenAiClient::make_default(), registry, roots);
  // A fatal failure leaves just this function. The test goes on with agent still null and the
  // fields below unset.
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  agent = *opened;
  organizer = agent->organizer_handle();
  // Tools queued before there was an agent are added now, ahead of the first run.
  for (auto& t : pending_tools) EXPECT_TRUE(agent->tools().add(t));
  sessions = &agent->sessions();
  main_session = sessions->get_or_create(session::SessionKey::parse(session).value()).value();
  // This pointer and sessions refer into objects owned by main_session and agent, so neither is
  // valid after its owner has been dropped.
  transcript = &main_session->transcript();
}

// Works before and after open(): without an agent the tool waits in a queue. The returned pointer
// shares the tool with the registry, so a test can set its hooks and read its call count later.
std::shared_ptr<FakeTool> World::add_tool(std::string name, tools::ToolClass cls, bool sends_out) {
  auto t = std::make_shared<FakeTool>(std::move(name), cls, sends_out);
  if (agent) {
    EXPECT_TRUE(agent->tools().add(t));
  } else {
    pending_tools.push_back(t);
  }
  return t;
}

run::RunOutcome World::run(std::string text, run::Origin origin, korvelith_core::CancelToken cancel) {
  if (!agent) open();
  // Subscribing before the run starts is what catches its first events.
  auto sub = agent->subscribe();
  auto outcome = korvelith_core::rt::block_on(run::run_loop(
      agent, main_session, {std::move(text)}, std::move(origin), agent::new_run_id(), cancel));
  // Events are replaced on each run, so the list describes the latest one.
  events.clear();
  while (auto e = sub.try_recv()) events.push_back(Json::parse(e->to_line()));
  return outcome;
}

std::vector<std::string> World::types() const {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e["type"]);
  return out;
}

std::vector<Json> World::of_type(std::string_view type) const {
  std::vector<Json> out;
  for (const auto& e : events)
    if (e["type"] == type) out.push_back(e);
  return out;
}

std::vector<transcript::TranscriptRow> World::rows() const { return transcript->rows_after(0); }

}  // namespace run_fixture
