// One run of the turn loop against the real llama-server on a tiny random-weight model:
// the answer is noise, but the road from the message to the stored transcript is real.

#include <gtest/gtest.h>
#include <korvelith_testing/testing.hpp>

#include <korvelith_agent_testing/run_fixture.hpp>
#include "tiny_server.hpp"

using namespace run_fixture;

TEST(RunLlamaServer, MessageToStoredTranscript) {
  std::string why;
  auto server = agent_probe::TinyServer::start(korvelith_testing::sidecar_dir() / "llama-server", &why);
  ASSERT_TRUE(server) << why;

  World w;
  w.host->endpoint = server->endpoint();
  w.open();
  ASSERT_TRUE(w.agent->memory().seed());
  auto out = w.run("Hello there");
  ASSERT_EQ(out.stop.to_json()["kind"], "completed") << out.stop.to_json().dump() << "\n" << server->log();
  EXPECT_FALSE(out.text.empty());
  ASSERT_TRUE(out.usage);
  EXPECT_GT(out.usage->input_tokens, 0u);

  auto types = w.types();
  ASSERT_GE(types.size(), 5u);
  EXPECT_EQ(types[0], "run_started");
  EXPECT_EQ(types[1], "message");
  for (size_t i = 2; i + 2 < types.size(); ++i) EXPECT_EQ(types[i], "delta") << i;
  EXPECT_EQ(types[types.size() - 2], "message");
  EXPECT_EQ(types.back(), "run_finished");
  std::string streamed;
  for (const auto& d : w.of_type("delta")) streamed += d["text"].get<std::string>();
  EXPECT_EQ(streamed, out.text);

  // What was stored is what a fresh read of the file gives back.
  auto reread = transcript::Transcript::open(w.transcript->path()).value();
  auto rows = reread.rows_after(0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].content, "Hello there");
  EXPECT_EQ(rows[1].role, oai::Role::Assistant);
  EXPECT_EQ(rows[1].content, out.text);
  EXPECT_EQ(rows[1].run_id, out.run_id);
  EXPECT_EQ(rows[1].input_tokens, out.usage->input_tokens);
}
