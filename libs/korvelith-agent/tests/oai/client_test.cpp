// The streaming client against a scripted OpenAI-compatible server on loopback, for the
// answers a real model server does not give on demand.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <mutex>

#include "korvelith_agent/oai.hpp"
#include "korvelith_testing/http_server.hpp"
#include "korvelith_testing/testing.hpp"

using namespace korvelith_agent;
using namespace korvelith_agent::oai;
namespace rt = korvelith_core::rt;
using korvelith_core::CancelToken;
using korvelith_core::Channel;
using korvelith_core::json::Json;
using korvelith_testing::HttpExchange;
using korvelith_testing::HttpRequest;
using korvelith_testing::HttpTestServer;

namespace {

const korvelith_testing::HttpHeaders kSse{{"Content-Type", "text/event-stream"}};

// The second newline is the blank line that ends an event, so joined results stay separate events.
std::string data(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }

// Records every request; answers with the script for its number (0-based).
struct StandIn {
  using Script = std::function<void(size_t n, const HttpRequest&, HttpExchange&)>;
  explicit StandIn(Script s)
      : script(std::move(s)), server([this](const HttpRequest& req, HttpExchange& ex) {
          // The number is taken under the lock, but the script runs after the lock is released. A
          // script may pause for a minute, and count() has to stay callable from another thread
          // meanwhile.
          size_t n;
          {
            std::lock_guard lock(mu);
            n = requests.size();
            requests.push_back(req);
          }
          script(n, req, ex);
        }) {}
  // Leaves the key unset, so a test that wants an Authorization header has to fill in e.key
  // itself.
  host::LlmEndpoint endpoint(std::string suffix = "/v1") const {
    host::LlmEndpoint e;
    e.base_url = server.url(suffix);
    e.model = "tiny";
    return e;
  }
  Json body(size_t i) {
    std::lock_guard lock(mu);
    return korvelith_core::json::parse(requests.at(i).body).value();
  }
  size_t count() {
    std::lock_guard lock(mu);
    return requests.size();
  }
  // Returns a copy, because a reference into the vector could dangle once another request is
  // appended.
  HttpRequest request(size_t i) {
    std::lock_guard lock(mu);
    return requests.at(i);
  }

  Script script;
  std::mutex mu;
  std::vector<HttpRequest> requests;
  // Declared last on purpose: its handler uses script, mu and requests, so they must be
  // constructed before it and destroyed after it.
  HttpTestServer server;
};

ChatRequest hello() {
  ChatRequest r;
  r.model = "tiny";
  r.messages = {ChatMessage::user("Hello")};
  return r;
}

struct Outcome {
  std::expected<void, LlmError> result;
  std::vector<StreamEvent> events;
};

// Runs one call to its end and reads the events afterwards. Nothing drains the channel while the
// call runs, so its 64 slots have to hold all events a script causes; use a concurrent reader for
// longer streams.
Outcome stream(const host::LlmEndpoint& endpoint, ChatRequest request = hello()) {
  auto client = OpenAiClient::make_default();
  Channel<StreamEvent> ch(64);
  Outcome out;
  out.result = rt::block_on(client->stream(endpoint, std::move(request), ch, CancelToken{}));
  ch.close();
  while (auto ev = ch.try_recv()) out.events.push_back(std::move(*ev));
  return out;
}

// Picks the events that hold a T and keeps their order, so a test can check one kind without
// depending on how the kinds are mixed.
template <typename T>
std::vector<T> only(const std::vector<StreamEvent>& events) {
  std::vector<T> out;
  for (const auto& e : events)
    if (auto* v = std::get_if<T>(&e.value)) out.push_back(*v);
  return out;
}

// Cancels as soon as the first event arrives (the scripted server then stalls).
rt::Task<void> cancel_on_first_event(Channel<StreamEvent> ch, CancelToken cancel) {
  // Channel and token are taken by value, so the coroutine frame holds its own handles; cancelling
  // this one must reach the stream that was given the caller's. The received event is dropped
  // here, so the test cannot look at it later.
  auto first = co_await ch.recv();
  (void)first;
  cancel.cancel();
}

}  // namespace

TEST(OaiClient, PostsToTheCompletionsUrlWithTheKeyAsGiven) {
  StandIn s([](size_t, const HttpRequest&, HttpExchange& ex) {
    ex.start(200, kSse);
    ex.send(data(R"({"choices":[{"delta":{"content":"hi"}}]})") + data("[DONE]"));
    ex.finish();
  });
  // The extra slashes must not reach the request target: "/v1///" has to end up as
  // "/v1/chat/completions". The calls below differ only in their key, so the request number tells
  // them apart: 0 has no key and 2 has "sk-1".
  auto e = s.endpoint("/v1///");
  ASSERT_TRUE(stream(e).result.has_value());
  e.key = korvelith_core::SecretString("");
  ASSERT_TRUE(stream(e).result.has_value());
  e.key = korvelith_core::SecretString("sk-1");
  ASSERT_TRUE(stream(e).result.has_value());
  ASSERT_EQ(s.count(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(s.request(i).method, "POST");
    EXPECT_EQ(s.request(i).target, "/v1/chat/completions");
    EXPECT_EQ(s.request(i).header("Content-Type"), "application/json");
    EXPECT_FALSE(s.request(i).header("User-Agent")) << "the client does not name itself";
  }
  EXPECT_FALSE(s.request(0).header("Authorization"));
  // An empty key still sends the header; HTTP parsers drop the blank that ends it.
  EXPECT_EQ(s.request(1).header("Authorization"), "Bearer");
  EXPECT_EQ(s.request(2).header("Authorization"), "Bearer sk-1");
  // The first attempt asks for token counts without the caller requesting them.
  EXPECT_EQ(s.body(0)["stream_options"], (Json{{"include_usage", true}}));
  EXPECT_EQ(completions_url("http://h:1/v1/"), "http://h:1/v1/chat/completions");
}

TEST(OaiClient, NeverGoesThroughTheEnvironmentsProxy) {
  StandIn model([](size_t, const HttpRequest&, HttpExchange& ex) {
    ex.start(200, kSse);
    ex.send(data(R"({"choices":[{"delta":{"content":"hi"}}]})") + data("[DONE]"));
    ex.finish();
  });
  // Answers 502, which the model script never does, so the status alone tells which server
  // replied.
  StandIn proxy([](size_t, const HttpRequest&, HttpExchange& ex) { ex.respond(502, "from the proxy"); });
  korvelith_testing::ScopedEnv env("http_proxy", proxy.server.url(""));
  // The model server under a name that is not taken for loopback, as a remote one is.
  const std::string local = model.server.url("");
  const std::string remote = "http://[::ffff:127.0.0.1]" + local.substr(local.rfind(':'));
  // The control for this test: it proves that http_proxy is in force for this very address.
  // Without it, a proxy that sees no client request would prove nothing.
  auto through = korvelith_core::http::fetch_blocking(korvelith_core::http::Request(remote + "/v1/models"));
  ASSERT_TRUE(through) << through.error().message;
  EXPECT_EQ(through->status, 502) << "other requests do follow the environment";
  ASSERT_EQ(proxy.count(), 1u);

  host::LlmEndpoint e;
  e.base_url = remote + "/v1";
  e.model = "tiny";
  auto out = stream(e);
  ASSERT_TRUE(out.result.has_value()) << out.result.error().display();
  EXPECT_EQ(model.count(), 1u);
  // Still the one request of the control fetch; the client's call added none.
  EXPECT_EQ(proxy.count(), 1u);
}

TEST(OaiClient, InterleavedToolCallsReasoningUsageAndAMissingDone) {
  StandIn s([](size_t, const HttpRequest&, HttpExchange& ex) {
    ex.start(200, kSse);
    ex.send(data(R"({"choices":[{"delta":{"reasoning_content":"think"}}]})"));
    ex.send(data(R"({"choices":[{"delta":{"reasoning":"more","tool_calls":[{"index":1,"id":"b","function":{"name":"web_fetch","arguments":"{\"url\":"}}]}}]})"));
    // A chunk split mid-line and mid-character ("é").
    const std::string split = data(R"({"choices":[{"delta":{"content":"caf\u00e9 é","tool_calls":[{"index":0,"id":"a","function":{"name":"read_file","arguments":"{}"}}]}}]})");
    const size_t cut = split.find("\xC3\xA9") + 1;
    ex.send(split.substr(0, cut));
    ex.send(split.substr(cut));
    // Comment and event lines come first in this fragment; they must be skipped without disturbing
    // the data line after them.
    ex.send(": comment\nevent: x\n" +
            data(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":" \"http://x\"}"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":9,"completion_tokens":4}})"));
    ex.finish();  // no [DONE]
  });
  auto out = stream(s.endpoint());
  ASSERT_TRUE(out.result.has_value()) << out.result.error().display();
  auto thinking = only<StreamEvent::Thinking>(out.events);
  // Both spellings, "reasoning_content" and "reasoning", arrive as Thinking events.
  ASSERT_EQ(thinking.size(), 2u);
  EXPECT_EQ(thinking[1].text, "more");
  auto deltas = only<StreamEvent::Delta>(out.events);
  // The chunk sent in two parts must give one delta, with the escaped and the literal "é" both as
  // UTF-8.
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_EQ(deltas[0].text, "caf\xC3\xA9 \xC3\xA9");
  auto calls = only<StreamEvent::Call>(out.events);
  ASSERT_EQ(calls.size(), 2u);
  // Calls are delivered by index, not by arrival: "a" has index 0 although "b" was opened first.
  EXPECT_EQ(calls[0].call.id, "a");
  EXPECT_EQ(calls[1].call.arguments, (Json{{"url", "http://x"}}));
  EXPECT_EQ(only<StreamEvent::TokenUsage>(out.events).at(0).usage, (Usage{9, 4}));
  // The connection just ends, yet Done still comes last and carries the finish reason of the final
  // chunk.
  auto* done = std::get_if<StreamEvent::Done>(&out.events.back().value);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->finish, FinishReason::ToolCalls);
}

TEST(OaiClient, A400IsRetriedOnceWithoutUsageOptions) {
  StandIn s([](size_t n, const HttpRequest&, HttpExchange& ex) {
    // Casting to void lets the lambda leave early whatever respond returns, since its other path
    // returns nothing.
    if (n == 0) return (void)ex.respond(400, R"({"error":"stream_options is not supported"})");
    ex.start(200, kSse);
    ex.send(data(R"({"choices":[{"delta":{"content":"ok"}}]})") + data("[DONE]"));
    ex.finish();
  });
  auto out = stream(s.endpoint());
  ASSERT_TRUE(out.result.has_value());
  ASSERT_EQ(s.count(), 2u);
  EXPECT_TRUE(s.body(0).contains("stream_options"));
  // The second body drops stream_options but must still ask for a stream, or the answer would come
  // in a form that gives no deltas.
  EXPECT_FALSE(s.body(1).contains("stream_options"));
  EXPECT_EQ(s.body(1)["stream"], true);
}

TEST(OaiClient, ErrorAnswers) {
  const std::string ctx = R"({"error":{"message":"This model's MAXIMUM CONTEXT LENGTH is 512 tokens"}})";
  // Answers 400 to the retry as well. Two requests in total show that the client stops after one
  // retry, and the upper-case wording shows that the match ignores case.
  StandIn twice_400([&](size_t, const HttpRequest&, HttpExchange& ex) { ex.respond(400, ctx); });
  auto out = stream(twice_400.endpoint());
  ASSERT_FALSE(out.result.has_value());
  EXPECT_EQ(out.result.error().kind, LlmError::Kind::ContextExceeded);
  EXPECT_EQ(out.result.error().message, ctx);
  EXPECT_EQ(twice_400.count(), 2u);
  EXPECT_TRUE(out.events.empty());

  // The same text under status 500 is reported as a plain HTTP error, and the single request shows
  // that the retry is tied to 400.
  StandIn server_error([&](size_t, const HttpRequest&, HttpExchange& ex) { ex.respond(500, ctx); });
  out = stream(server_error.endpoint());
  ASSERT_FALSE(out.result.has_value());
  EXPECT_EQ(out.result.error().display(), "HTTP 500: " + ctx);
  EXPECT_EQ(server_error.count(), 1u);

  // A huge error body is kept only up to the cap.
  StandIn big([](size_t, const HttpRequest&, HttpExchange& ex) {
    ex.start(503);
    // Sends 200 × 1024 = 204,800 bytes. The kept message must be exactly kMaxErrorBodyBytes long,
    // so this amount has to stay at or above the cap if the cap is ever raised.
    for (int i = 0; i < 200; ++i) ex.send(std::string(1024, 'e'));
    ex.finish();
  });
  out = stream(big.endpoint());
  ASSERT_FALSE(out.result.has_value());
  EXPECT_EQ(out.result.error().status, 503);
  EXPECT_EQ(out.result.error().message.size(), OpenAiClient::kMaxErrorBodyBytes);

  StandIn mid_stream([](size_t, const HttpRequest&, HttpExchange& ex) {
    ex.start(200, kSse);
    // Status 200 has already gone out, so the failure can be reported only inside the stream. The
    // delta before it stays delivered, but no Done may follow, because Done would mark the answer
    // as complete.
    ex.send(data(R"({"choices":[{"delta":{"content":"a"}}]})") +
            data(R"({"error":{"message":"context size exceeded while decoding"}})"));
    ex.finish();
  });
  out = stream(mid_stream.endpoint());
  ASSERT_FALSE(out.result.has_value());
  EXPECT_EQ(out.result.error().kind, LlmError::Kind::ContextExceeded);
  EXPECT_EQ(only<StreamEvent::Delta>(out.events).size(), 1u);
  EXPECT_TRUE(only<StreamEvent::Done>(out.events).empty());

  host::LlmEndpoint nowhere;
  // No HTTP status exists when the connection itself fails, so the message takes the "request
  // failed" form instead of "HTTP n".
  nowhere.base_url = "http://127.0.0.1:" + std::to_string(korvelith_testing::free_port()) + "/v1";
  out = stream(nowhere);
  ASSERT_FALSE(out.result.has_value());
  EXPECT_TRUE(out.result.error().display().starts_with("request failed: ")) << out.result.error().display();
}

TEST(OaiClient, PlainJsonBodyGivesOnlyDone) {
  StandIn s([](size_t, const HttpRequest&, HttpExchange& ex) {
    // The body has no "data:" line, so the text "hi" does not turn into a delta. The call still
    // succeeds, with a lone Done that has no finish reason.
    ex.respond(200, R"({"choices":[{"message":{"role":"assistant","content":"hi"}}]})",
               {{"Content-Type", "application/json"}});
  });
  auto out = stream(s.endpoint());
  ASSERT_TRUE(out.result.has_value());
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_FALSE(std::get<StreamEvent::Done>(out.events[0].value).finish);
}

TEST(OaiClient, CancelWhileTheServerIsSilent) {
  StandIn s([](size_t, const HttpRequest&, HttpExchange& ex) {
    ex.start(200, kSse);
    ex.send(data(R"({"choices":[{"delta":{"content":"a"}}]})"));
    // Far longer than the test should take, so a prompt end can come only from the cancellation,
    // not from the server finishing.
    ex.pause(std::chrono::seconds(60));
    ex.finish();
  });
  auto client = OpenAiClient::make_default();
  Channel<StreamEvent> ch(64);
  CancelToken cancel;
  // Spawned before block_on, since block_on holds this thread until the stream ends and nothing
  // could start the canceller after that.
  rt::spawn("cancel-on-first-event", cancel_on_first_event(ch, cancel));
  auto result = rt::block_on(client->stream(s.endpoint(), hello(), ch, cancel));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "cancelled");
}

TEST(OaiLogprobsClient, BothShapesAndFailures) {
  StandIn s([](size_t n, const HttpRequest&, HttpExchange& ex) {
    // The request number picks the answer, so the calls to ask() below must keep this order. An
    // unexpected retry would shift the answers that follow.
    switch (n) {
      case 0:
        ex.respond(200, R"({"choices":[{"logprobs":{"content":[{"token":"A","logprob":-0.5,"top_logprobs":[{"token":"A","logprob":-0.5},{"token":"B","logprob":-1.5}]}]}}]})");
        break;
      case 1:
        ex.respond(200, R"({"completion_probabilities":[{"top_probs":[{"token":"Y","prob":0.25}]}]})");
        break;
      case 2:
        ex.respond(200, R"({"choices":[{"message":{"content":"A"}}]})");
        break;
      case 3:
        ex.respond(400, "the request exceeds the available context size");
        break;
      default:
        ex.respond(200, "not json");
    }
  });
  auto client = OpenAiClient::make_default();
  auto ask = [&] { return rt::block_on(client->first_token_logprobs(s.endpoint(), hello(), 20, CancelToken{})); };
  auto openai = ask();
  ASSERT_TRUE(openai.has_value());
  ASSERT_EQ(openai->size(), 2u);
  EXPECT_EQ((*openai)[1].token, "B");
  auto body = s.body(0);
  // Overrides the usual streaming body: one token, no stream, and the caller's 20 as the number of
  // alternatives.
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["top_logprobs"], 20);
  EXPECT_EQ(body["max_tokens"], 1);
  auto llama = ask();
  ASSERT_TRUE(llama.has_value());
  // This shape gives plain probabilities, which are turned into natural logarithms: 0.25 becomes
  // about -1.386.
  EXPECT_NEAR(llama->at(0).logprob, std::log(0.25), 1e-6);
  // A normal 200 answer that lacks probabilities is an error here, not an empty list.
  auto none = ask();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(),
            "request failed: the server returned no token probabilities (it may not support `logprobs`)");
  auto ctx = ask();
  ASSERT_FALSE(ctx.has_value());
  EXPECT_EQ(ctx.error().kind, LlmError::Kind::ContextExceeded);
  // Four calls have made four requests, so the 400 was not repeated, unlike in stream().
  EXPECT_EQ(s.count(), 4u) << "no retry on 400";
  auto garbled = ask();
  ASSERT_FALSE(garbled.has_value());
  EXPECT_EQ(garbled.error().kind, LlmError::Kind::Request);
}

TEST(OaiLogprobsClient, CancelBeforeTheServerAnswers) {
  StandIn s([](size_t, const HttpRequest&, HttpExchange& ex) {
    ex.pause(std::chrono::seconds(60));
    ex.respond(200, "{}");
  });
  auto client = OpenAiClient::make_default();
  CancelToken cancel;
  // Waits until the request is recorded, so the cancel lands while the server is in its pause.
  // Cancelling earlier could end the call before anything was sent, which is a different case.
  std::thread canceller([&] {
    while (s.count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel.cancel();
  });
  auto r = rt::block_on(client->first_token_logprobs(s.endpoint(), hello(), 20, cancel));
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
  // std::thread that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "cancelled");
}
