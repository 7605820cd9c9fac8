/*
 * Checks how a run turns configuration, endpoint and transcript into a model request, and how it
 * sizes tool results and decides when to compact. Requests are built for several thinking dialects
 * to see which field gets filled. Messages are rebuilt from one growing transcript, so each step
 * there depends on the rows appended before it. The last test pins the token arithmetic with fixed
 * numbers.
 */
#include <gtest/gtest.h>
#include <korvelith_testing/testing.hpp>

#include "korvelith_agent/run/loop.hpp"

using namespace korvelith_agent;
using host::ThinkingDialect;
using korvelith_testing::TempDir;
using transcript::NewRow;

namespace {
host::LlmEndpoint endpoint(ThinkingDialect d, bool tools = true) {
  host::LlmEndpoint e;
  e.model = "m";
  e.supports_tools = tools;
  e.thinking = d;
  return e;
}
}  // namespace

TEST(RunRequest, ThinkingFieldByDialect) {
  config::AssistantConfig cfg;
  std::vector<oai::ToolSchema> tools{{"t", "d", korvelith_core::json::Json::object()}};
  auto none = run::build_request(cfg, endpoint(ThinkingDialect::EnableThinking), {}, tools);
  EXPECT_FALSE(none.enable_thinking);
  EXPECT_EQ(none.tools.size(), 1u);
  // An endpoint without tool support gets no tools, even though the caller passes one.
  EXPECT_TRUE(run::build_request(cfg, endpoint(ThinkingDialect::None, false), {}, tools).tools.empty());
  EXPECT_EQ(run::build_request_plain(cfg, endpoint(ThinkingDialect::EnableThinking), {}).enable_thinking, false);

  cfg.reasoning_effort = oai::ReasoningEffort::High;
  auto strength = run::build_request(cfg, endpoint(ThinkingDialect::ReasoningStrength), {}, {});
  EXPECT_EQ(strength.reasoning_strength, "high");
  EXPECT_FALSE(strength.reasoning_effort);
  // An effort of `None` is handled per dialect: the strength field stays unset, while the effort
  // field carries `None` explicitly.
  cfg.reasoning_effort = oai::ReasoningEffort::None;
  EXPECT_FALSE(run::build_request(cfg, endpoint(ThinkingDialect::ReasoningStrength), {}, {}).reasoning_strength);
  EXPECT_EQ(run::build_request(cfg, endpoint(ThinkingDialect::ReasoningEffort), {}, {}).reasoning_effort,
            oai::ReasoningEffort::None);
  // The configured effort is still `None` here, yet the plain request asks for "low", so it does
  // not follow the configuration.
  auto plain = run::build_request_plain(cfg, endpoint(ThinkingDialect::ReasoningStrength), {});
  EXPECT_EQ(plain.reasoning_strength, "low");
  EXPECT_TRUE(plain.tools.empty());
}

TEST(RunRequest, MessagesAndExposure) {
  TempDir dir;
  memory::MemoryStore mem(dir / "mem");
  auto t = transcript::Transcript::open(dir / "s.jsonl").value();
  run::PromptSources src{&mem, nullptr, dir / "skills", {}, clock::LocalTime::now(), false};

  ASSERT_TRUE(t.append(NewRow::user("hello", "r1", run::Origin::app())));
  EXPECT_FALSE(run::history_exposed(t));
  auto msgs = run::build_messages(src, t, run::Origin::app(), true).messages;
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].role, oai::Role::System);
  EXPECT_NE(msgs[0].content.find("Memory:\n"), std::string::npos);
  EXPECT_EQ(msgs[1].content, "hello");

  // With the last argument false the memory section is left out. The read-only notice depends on
  // `may_request_writes` instead, as the next call shows.
  auto hb = run::build_messages(src, t, run::Origin::heartbeat(), false).messages;
  EXPECT_NE(hb[0].content.find("This run can only read"), std::string::npos);
  EXPECT_EQ(hb[0].content.find("Memory:\n"), std::string::npos);
  src.may_request_writes = true;
  EXPECT_EQ(run::build_messages(src, t, run::Origin::heartbeat(), false).messages[0].content.find("This run can only read"),
            std::string::npos);

  ASSERT_TRUE(t.append(NewRow::tool("c1", "result", false, "r1")));
  EXPECT_TRUE(run::history_exposed(t));
  // The sequence number is taken before the compaction row is appended, so the summary covers
  // everything up to the tool result and not itself.
  auto last = t.last()->seq;
  ASSERT_TRUE(t.append(NewRow::compaction("the gist", last, "r1")));
  ASSERT_TRUE(t.append(NewRow::user("again", "r2", run::Origin::app())));
  // Summarising the tool result does not clear the exposure: the gist may still carry what the
  // tool returned.
  EXPECT_TRUE(run::history_exposed(t));
  msgs = run::build_messages(src, t, run::Origin::app(), true).messages;
  // The system prompt, the summary and the one row after it remain; "hello" and the tool result
  // are covered by the summary.
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[1].content,
            "Summary of the earlier part of this conversation (older turns were compacted):\n\nthe gist");
  EXPECT_EQ(msgs[2].content, "again");
}

TEST(RunRequest, ResultBudgetAndThreshold) {
  // These values fit 0.7 of the window, less the tokens used, less 4,596, divided by the last
  // argument. An unknown window counts as 8,192, giving 5,734.4 - 4,596 = 1,138. For 32,768 with
  // 10,500 used, 7,841.6 is split in two, giving 3,920. The third case is capped at 4,000, and the
  // fourth would be negative and becomes 0.
  EXPECT_EQ(run::result_budget(std::nullopt, std::nullopt, 1), 1138u);
  EXPECT_EQ(run::result_budget(32768, oai::Usage{10000, 500}, 2), 3920u);
  EXPECT_EQ(run::result_budget(131072, std::nullopt, 3), 4000u);
  EXPECT_EQ(run::result_budget(8192, oai::Usage{3000, 200}, 1), 0u);
  EXPECT_DOUBLE_EQ(run::compaction_threshold(std::nullopt), 5734.4);
  EXPECT_NEAR(run::compaction_threshold(32768), 22937.6, 1e-9);
}
