/*
 * Exercises compaction of a long conversation, both ahead of a request and after the model reports
 * that the context was exceeded. A scripted client hands out replies in the order they were
 * pushed, so each test queues them in the order of the expected turns: an optional flush that
 * saves facts, a summary, then the answer. The requests, events and transcript rows left in the
 * `World` show which turns really ran. Failures of compaction are expected to be reported, and
 * where the run can still go on, it must.
 */
#include <gtest/gtest.h>

#include "korvelith_agent/run/compaction.hpp"
#include <korvelith_agent_testing/run_fixture.hpp>

using namespace run_fixture;
using korvelith_agent::tools::ToolClass;
using transcript::NewRow;

namespace {

// A `remember` that refuses the text "bad".
class Remember : public tools::Tool {
 public:
  oai::ToolSchema schema() const override { return {"remember", "Saves a fact", Json{{"type", "object"}}}; }
  tools::ToolClass tool_class() const override { return ToolClass::OwnState; }
  korvelith_core::rt::Task<tools::ToolResult> call(const tools::ToolContext& ctx, const Json& args) const override {
    // Recorded before the refusal, so `saved` lists attempts and not successes. The field is
    // mutable because `call` is const.
    saved.push_back(args.value("text", ""));
    if (args.value("text", "") == "bad" || ctx.memory == nullptr) co_return tools::ToolResult::error("not saved");
    co_return tools::ToolResult::ok("saved");
  }
  mutable std::vector<std::string> saved;
};

// An earlier run of about 3,000 tokens.
uint64_t add_history(World& w) {
  // A non-fatal check is used because gtest's ASSERT macros return without a value and cannot
  // stand in a function that returns one.
  EXPECT_TRUE(w.transcript->append(NewRow::user(std::string(12000, 'q'), "run-old", run::Origin::app())));
  auto a = w.transcript->append(NewRow::assistant("noted", {}, "run-old"));
  // This is the last row of the old run, and so the `through_seq` a compaction of that history
  // should record.
  return a->seq;
}

}  // namespace

TEST(Compaction, ProactiveFlushThenSummary) {
  World w;
  // The threshold is 0.7 of the window, about 2,867 tokens here, so the old run alone is enough to
  // trigger compaction before the question is sent.
  w.host->endpoint->context_size = 4096;
  w.open();
  auto remember = std::make_shared<Remember>();
  ASSERT_TRUE(w.agent->tools().add(remember));
  w.add_tool("other", ToolClass::ReadOnly);
  auto through = add_history(w);

  // One flush turn mixes good saves, a refused one and a call to a tool it was not offered.
  // Neither of the last two may stop the calls that follow.
  w.client->push(calls({call("r1", "remember", {{"text", "a"}, {"kind", "core"}}),
                        call("r2", "remember", {{"text", "bad"}, {"kind", "core"}}),
                        call("o1", "other"), call("r3", "remember", {{"text", "c"}, {"kind", "user"}})},
                       "OK"));
  w.client->push(text("\n  the gist  \n"));
  w.client->push(text("answer"));
  auto out = w.run("next question");
  EXPECT_EQ(out.text, "answer");
  // All three attempts arrive in order, but "bad" was refused, which is why the notice below
  // counts 2 items.
  EXPECT_EQ(remember->saved, (std::vector<std::string>{"a", "bad", "c"}));

  auto reqs = w.client->requests();
  ASSERT_EQ(reqs.size(), 3u);
  ASSERT_EQ(reqs[0].tools.size(), 1u);
  // The registered `other` tool is held back: the flush turn is offered `remember` alone.
  EXPECT_EQ(reqs[0].tools[0].name, "remember");
  EXPECT_EQ(reqs[0].messages[0].content, compaction::FLUSH_PROMPT);
  EXPECT_TRUE(reqs[0].messages[1].content.ends_with("\n\n---\n\nSave what matters now, then reply OK."));
  EXPECT_TRUE(reqs[1].tools.empty());
  EXPECT_EQ(reqs[1].messages[0].content, compaction::SUMMARY_PROMPT);
  // 1,234 tokens of history fit a 4,096-token window: the long question is left out.
  EXPECT_TRUE(reqs[1].messages[1].content.starts_with(
      "(1 older messages omitted: they no longer fit.)\n\nAssistant: noted\n\n---\n\nWrite the summary now."));
  // The old rows are replaced by the summary, with its surrounding whitespace trimmed, leaving the
  // system prompt, the gist and the new question.
  ASSERT_EQ(reqs[2].messages.size(), 3u);
  EXPECT_EQ(reqs[2].messages[1].content,
            "Summary of the earlier part of this conversation (older turns were compacted):\n\nthe gist");
  EXPECT_EQ(reqs[2].messages[2].content, "next question");

  auto notices = w.of_type("notice");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["body"], "Saved 2 item(s) before compacting the conversation.");
  std::vector<Json> compacted;
  for (const auto& m : w.of_type("message"))
    if (m["row"]["kind"] == "compaction") compacted.push_back(m["row"]);
  ASSERT_EQ(compacted.size(), 1u);
  EXPECT_EQ(compacted[0]["content"], "the gist");
  EXPECT_EQ(compacted[0]["through_seq"], through);
  EXPECT_EQ(w.of_type("delta").size(), 1u) << "compaction turns stream silently";
}

TEST(Compaction, ProactiveFailureIsReportedAndTheRunGoesOn) {
  World w;
  w.host->endpoint->context_size = 4096;
  // Without tool support there is no flush turn, so the blank reply goes to the summary turn. The
  // failed summary is reported as an error and the question is still answered.
  w.host->endpoint->supports_tools = false;
  w.open();
  add_history(w);
  w.client->push(text("   "));
  w.client->push(text("answer"));
  auto out = w.run("q");
  EXPECT_EQ(out.text, "answer");
  auto errors = w.of_type("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["message"], "compaction skipped: summary turn produced no text");
}

TEST(Compaction, SmallHistoryIsLeftAlone) {
  World w;
  w.open();
  ASSERT_TRUE(w.transcript->append(NewRow::user(std::string(8181, 'q'), "run-old", run::Origin::app())));
  auto r = korvelith_core::rt::block_on(compaction::flush_then_compact(
      *w.agent, w.session, *w.transcript, "run-now", *w.host->endpoint, {}));
  EXPECT_EQ(r, false) << "2,047 tokens is below the floor";
  EXPECT_EQ(w.client->requests().size(), 0u);

  World solo;
  solo.open();
  // At 20,000 characters this row is far larger than the one above, so size is not what holds
  // compaction back. It belongs to the run named in the call, which leaves nothing older to
  // summarise.
  ASSERT_TRUE(solo.transcript->append(NewRow::user(std::string(20000, 'q'), "run-now", run::Origin::app())));
  EXPECT_EQ(korvelith_core::rt::block_on(compaction::flush_then_compact(*solo.agent, solo.session, *solo.transcript,
                                                                        "run-now", *solo.host->endpoint, {})),
            false)
      << "the current run's only row is never summarised";
}

TEST(Compaction, ContextExceededIsCompactedAndRetriedOnce) {
  const std::string m(kContextExceededBody);
  const auto exceeded = oai::LlmError::context_exceeded(m);
  // The four cases are a retry that works, a retry that fails again and ends the run, no history
  // to compact, and a blank summary. With nothing to compact the original message is kept as it
  // is; with a blank summary the reason is appended to it.
  struct Case {
    bool history;
    std::vector<Script> scripts;
    std::string stop_message;  // empty: completed
  } cases[] = {
      {true, {failure(exceeded), text("gist"), text("ok")}, ""},
      {true, {failure(exceeded), text("gist"), failure(exceeded)}, exceeded.display()},
      {false, {failure(exceeded)}, m},
      {true, {failure(exceeded), text(" ")}, m + " (compaction failed: summary turn produced no text)"},
  };
  for (auto& c : cases) {
    World w;
    w.open();
    if (c.history) add_history(w);
    // No `remember` tool is added, so the reply after the first failure goes straight to the
    // summary turn.
    for (auto& s : c.scripts) w.client->push(s);
    auto out = w.run("q");
    // Every scripted reply must be used up, which shows that the summary and the retry took place
    // where they were expected.
    EXPECT_EQ(w.client->remaining(), 0u);
    if (c.stop_message.empty()) {
      EXPECT_EQ(out.text, "ok");
      auto errors = w.of_type("error");
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0]["message"],
                "the prompt exceeded the context window; compacted the conversation and retrying");
    } else {
      EXPECT_EQ(out.stop.to_json()["message"], c.stop_message);
    }
  }
}

TEST(Compaction, NeverRunsOnAnEmptyBudget) {
  World w;
  // The threshold is about 1,634 tokens, so the old run makes compaction due, yet no room is left
  // to send history to a summary turn. The pass is skipped with an error instead of spending a
  // request.
  w.host->endpoint->context_size = 2334;  // no history budget left
  w.open();
  add_history(w);
  w.client->push(text("answer"));
  auto out = w.run("q");
  EXPECT_EQ(out.text, "answer");
  EXPECT_EQ(w.client->requests().size(), 1u) << "no flush or summary turn";
  auto errors = w.of_type("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["message"], "compaction skipped: " + std::string(compaction::kNoRoom));
  for (const auto& r : w.rows()) EXPECT_NE(r.kind, transcript::RowKind::Compaction);
}

TEST(Compaction, TheFlushOffersOnlyAnOwnStateRemember) {
  // A `remember` that acts for the owner or sends out is not the memory tool the flush
  // turn may run unattended on the whole history: the pass goes straight to the summary.
  for (auto [cls, sends_out] : {std::pair{ToolClass::Acts, false}, std::pair{ToolClass::OwnState, true}}) {
    // Each pair breaks one condition only: the first has the wrong tool class, the second has the
    // right class but sends out. Either is enough to drop the flush.
    World w;
    w.host->endpoint->context_size = 4096;
    w.open();
    auto remember = w.add_tool("remember", cls, sends_out);
    add_history(w);
    // Only two replies are queued, so a flush turn would take the gist and shift the answer out of
    // place.
    w.client->push(text("the gist"));
    w.client->push(text("answer"));
    EXPECT_EQ(w.run("next question").text, "answer");
    auto reqs = w.client->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].messages[0].content, compaction::SUMMARY_PROMPT);
    EXPECT_EQ(remember->calls, 0);
  }
}
