#include "support/run_fixture.hpp"

#include <gtest/gtest.h>

namespace run_fixture {

using korvelith_core::rt::Task;
using oai::StreamEvent;

// Scripts hold no Done event; stream adds it when the reply ends without an error.
Script text(std::string t, std::optional<oai::Usage> usage) {
  Script s;
  s.events.push_back({StreamEvent::Delta{std::move(t)}});
  if (usage) s.events.push_back({StreamEvent::TokenUsage{*usage}});
  return s;
}

// Any text goes before the calls. Empty text adds no Delta, so the reply then consists of calls
// alone.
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

void ScriptedClient::push(Script s) {
  std::lock_guard lock(mu_);
  scripts_.push_back(std::move(s));
}

Task<std::expected<void, oai::LlmError>> ScriptedClient::stream(host::LlmEndpoint, oai::ChatRequest request,
                                                                korvelith_core::Channel<StreamEvent> events,
                                                                korvelith_core::CancelToken cancel) {
  Script s;
  {
    // The lock covers just the queue and the record. It is released before on_start and the sends,
    // so the callback may call push or requests, and no lock is held while the coroutine is
    // suspended.
    std::lock_guard lock(mu_);
    // Recorded before the queue is checked, so a request that finds no script still shows up in
    // requests().
    requests_.push_back(std::move(request));
    if (scripts_.empty()) {
      // Every way out closes the channel, so a reader waiting for events sees the end of the
      // stream.
      events.close();
      co_return std::unexpected(oai::LlmError::stream("no script left"));
    }
    s = std::move(scripts_.front());
    scripts_.pop_front();
  }
  if (s.on_start) s.on_start();
  for (auto& ev : s.events) co_await events.send(std::move(ev));
  // Cancellation is looked at after the events are sent, so a cancel made in on_start still lets
  // the scripted events through. It then replaces the script's own error and keeps Done from being
  // sent.
  if (cancel.is_cancelled()) s.error = oai::LlmError::cancelled();
  if (!s.error) co_await events.send({StreamEvent::Done{oai::FinishReason::Stop}});
  events.close();
  if (s.error) co_return std::unexpected(*s.error);
  co_return std::expected<void, oai::LlmError>{};
}

std::vector<oai::ChatRequest> ScriptedClient::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t ScriptedClient::remaining() const {
  std::lock_guard lock(mu_);
  return scripts_.size();
}

Task<std::expected<host::LlmEndpoint, std::string>> TestHost::llm_endpoint() {
  // Clearing endpoint lets a test play a host without a model.
  if (!endpoint) co_return std::unexpected(std::string("no model is loaded"));
  co_return *endpoint;
}

Task<void> TestHost::notify(std::string title, std::string body) {
  notifications.emplace_back(std::move(title), std::move(body));
  co_return;
}

FakeTool::FakeTool(std::string name, tools::ToolClass cls, bool sends_out, std::string r)
    : reply(std::move(r)), name_(std::move(name)), class_(cls), sends_out_(sends_out) {}

oai::ToolSpec FakeTool::spec() const {
  return {name_, "test tool " + name_, Json{{"type", "object"}, {"properties", Json::object()}}};
}

Task<tools::ToolResult> FakeTool::call(const tools::ToolContext& ctx, const Json&) const {
  // Counted before fail is checked, so failed calls are included.
  ++calls;
  budgets.push_back(ctx.result_budget);
  // Runs before fail and reply are read, so the callback can change the outcome of this same call.
  if (on_call) on_call();
  if (fail) co_return tools::ToolResult::error("it failed");
  co_return tools::ToolResult::ok(reply);
}

oai::ToolCall call(std::string id, std::string name, Json args) {
  return {std::move(id), std::move(name), std::move(args)};
}

World::World() {
  host::LlmEndpoint e;
  // ScriptedClient ignores the endpoint it is handed, so it never connects to this address.
  e.base_url = "http://127.0.0.1:9/v1";
  e.model = "tiny";
  e.supports_tools = true;
  host->endpoint = e;
}

void World::open(config::AssistantConfig cfg) {
  agent = agent::Agent::open({cfg, host, client, dir.path(), {}}).value();
  // Registers the tools that were added before there was an agent. The list is not emptied, so
  // opening again gives them to the new agent too.
  for (auto& t : pending_tools) agent->tools().add(t);
  sessions = session::SessionStore::open(dir / "sessions").value();
  main_session = sessions->get_or_create(session::SessionKey::parse(session).value()).value();
  // Points into main_session, which has to stay alive for as long as this pointer is used.
  transcript = &main_session->transcript();
}

// Works before and after open. The returned pointer is the registered object itself, so a test can
// change its reply or read its call count later.
std::shared_ptr<FakeTool> World::add_tool(std::string name, tools::ToolClass cls, bool sends_out) {
  auto t = std::make_shared<FakeTool>(std::move(name), cls, sends_out);
  if (agent) {
    agent->tools().add(t);
  } else {
    pending_tools.push_back(t);
  }
  return t;
}

run::RunOutcome World::run(std::string text, run::Origin origin, korvelith_core::CancelToken cancel) {
  if (!agent) open();
  // Subscribes before the run starts so that its first events are not missed.
  auto sub = agent->subscribe();
  auto outcome = korvelith_core::rt::block_on(run::run_loop(
      agent, main_session, {std::move(text)}, std::move(origin), agent::new_run_id(), cancel));
  // Keeps the events of the latest run only. They are read back from their serialised lines, so
  // tests see the fields as written out.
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

// Needs an earlier open or run, because open is what sets transcript.
std::vector<transcript::TranscriptRow> World::rows() const { return transcript->rows_after(0); }

}  // namespace run_fixture
