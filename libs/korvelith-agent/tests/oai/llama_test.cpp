// The streaming client against the real llama-server on a tiny random-weight model: its
// output is noise, but the plumbing (deltas, usage, the end, cancellation) is real.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "korvelith_agent/oai.hpp"
#include "korvelith_testing/llama_server.hpp"
#include "korvelith_testing/testing.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace korvelith_agent;
using namespace korvelith_agent::oai;
namespace rt = korvelith_core::rt;
using korvelith_core::CancelToken;
using korvelith_core::Channel;

namespace {

// llama-server on the tiny model, shared by every test here.
struct LlamaServer : korvelith_testing::TinyLlamaServer {
  host::LlmEndpoint endpoint() const {
    host::LlmEndpoint e;
    // The trailing slash is deliberate variety; the client must not turn it into a double slash.
    e.base_url = base() + "/v1/";
    e.model = "tiny";
    e.context_size = 512;
    return e;
  }
};

// The static is built on the first call and then shared, so the tests pay for one server start and
// must leave the server usable for the next one.
LlamaServer& server() {
  static LlamaServer s;
  return s;
}

ChatRequest hello(uint32_t max_tokens) {
  ChatRequest r;
  r.model = "tiny";
  r.messages = {ChatMessage::system("You are terse."), ChatMessage::user("Hello")};
  r.max_tokens = max_tokens;
  // Temperature 0 takes the sampling randomness out of the answer as far as the request can.
  r.temperature = 0.0f;
  return r;
}

void require_server() {
  // Checked before the first call of server(), so a missing binary is reported with a hint instead
  // of through a failed start.
  ASSERT_TRUE(fs::exists(korvelith_testing::sidecar_dir() / "llama-server")) << "run scripts/setup";
  ASSERT_TRUE(server().healthy()) << "llama-server did not turn healthy; its log:\n" << server().log();
}

}  // namespace

TEST(OaiLlamaServer, StreamsDeltasUsageAndTheEnd) {
  require_server();
  auto client = OpenAiClient::make_default();
  // The events are read only after the stream has ended, so the channel must hold them all; the
  // limit of 16 output tokens keeps them well within 64.
  Channel<StreamEvent> ch(64);
  auto result = rt::block_on(client->stream(server().endpoint(), hello(16), ch, CancelToken{}));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  ch.close();
  std::vector<StreamEvent> events;
  while (auto ev = ch.try_recv()) events.push_back(std::move(*ev));
  ASSERT_FALSE(events.empty());
  size_t deltas = 0;
  std::optional<Usage> usage;
  for (const auto& e : events) {
    if (std::holds_alternative<StreamEvent::Delta>(e.value)) ++deltas;
    if (auto* u = std::get_if<StreamEvent::TokenUsage>(&e.value)) usage = u->usage;
  }
  auto* done = std::get_if<StreamEvent::Done>(&events.back().value);
  ASSERT_NE(done, nullptr) << "the last event is the end marker";
  ASSERT_TRUE(done->finish.has_value());
  ASSERT_TRUE(usage.has_value()) << "the server reports token counts";
  EXPECT_GT(usage->input_tokens, 0u);
  EXPECT_LE(usage->output_tokens, 16u);
  // A random-weight model may stop at once; when it did not, its text came as deltas.
  if (*done->finish == FinishReason::Length) {
    EXPECT_GT(deltas, 0u);
  }
}

TEST(OaiLlamaServer, CancelMidStream) {
  require_server();
  auto client = OpenAiClient::make_default();
  // Room for one event: the reader holds the stream back while it cancels.
  Channel<StreamEvent> ch(1);
  CancelToken cancel;
  std::expected<void, LlmError> result;
  // The reader cancels once, on the first event, but goes on receiving. With a single slot, a
  // stream waiting to send could otherwise be stuck behind a full channel.
  std::thread reader([&] {
    bool cancelled = false;
    while (auto ev = ch.recv_blocking()) {
      if (!cancelled) {
        cancel.cancel();
        cancelled = true;
      }
    }
  });
  // 400 tokens are far more than one slot can take, so the stream should still be running when the
  // cancel arrives.
  result = rt::block_on(client->stream(server().endpoint(), hello(400), ch, cancel));
  // Must come before join(): closing the channel is what makes recv_blocking return empty and lets
  // the reader's loop end.
  ch.close();
  reader.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "cancelled");
  // The server is still fine for the next call.
  Channel<StreamEvent> again(64);
  // Nobody reads this channel, so the answer is kept to 4 tokens to fit its 64 slots.
  EXPECT_TRUE(rt::block_on(client->stream(server().endpoint(), hello(4), again, CancelToken{})).has_value());
}

TEST(OaiLlamaServer, FirstTokenLogprobs) {
  require_server();
  auto client = OpenAiClient::make_default();
  auto r = rt::block_on(client->first_token_logprobs(server().endpoint(), hello(1), 5, CancelToken{}));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_FALSE(r->empty());
  // A probability is at most 1, so its logarithm cannot be above 0.
  for (const auto& t : *r) EXPECT_LE(t.logprob, 0.0f);
}

TEST(OaiLlamaServer, PromptTooLargeForTheContext) {
  require_server();
  auto client = OpenAiClient::make_default();
  auto request = hello(4);
  std::string big;
  // 2000 words, against the context_size of 512 that endpoint() states.
  for (int i = 0; i < 2000; ++i) big += "word ";
  request.messages.push_back(ChatMessage::user(big));
  Channel<StreamEvent> ch(64);
  auto r = rt::block_on(client->stream(server().endpoint(), request, ch, CancelToken{}));
  ASSERT_FALSE(r.has_value());
  // Depends on the real server's own error wording being recognised, which the scripted servers
  // cannot prove.
  EXPECT_EQ(r.error().kind, LlmError::Kind::ContextExceeded) << r.error().display();
}
