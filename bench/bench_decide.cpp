// Lettered decisions against the real llama-server on the tiny model: decisions per
// second through the agent, beside a one-token streamed completion of the same prompt.
// The server keeps the prompt cached between requests, as it does for a detection loop
// that asks one question after another, so both figures are mostly request overhead.

#include <chrono>
#include <cstdio>
#include <string>

#include "korvelith_agent/agent.hpp"
#include "korvelith_agent/detect/decide.hpp"
#include "korvelith_agent/run/loop.hpp"
#include "korvelith_agent_testing/run_fixture.hpp"
#include "korvelith_testing/llama_server.hpp"
#include "korvelith_testing/testing.hpp"

using namespace korvelith_agent;
namespace rt = korvelith_core::rt;
using Clock = std::chrono::steady_clock;

namespace {
double since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }
}  // namespace

int main() {
  constexpr int kRounds = 40;
  korvelith_testing::TinyLlamaServer::Options options;
  // The byte-level vocabulary makes a token of nearly every byte: more room than the
  // model claims. A bias towards "A" keeps the first token a whole character, without
  // which the server reports no probabilities (see the decision tests).
  options.context = 4096;
  options.extra = {"--override-kv", "llama.context_length=int:4096", "--logit-bias", "65+30"};
  korvelith_testing::TinyLlamaServer server(options);
  if (!server.healthy()) {
    std::fprintf(stderr, "llama-server did not start (run scripts/setup)\n%s\n", server.log().c_str());
    return 1;
  }
  korvelith_testing::TempDir dir;
  auto host = std::make_shared<run_fixture::TestHost>(dir.path());
  host::LlmEndpoint endpoint;
  endpoint.base_url = server.base() + "/v1";
  endpoint.model = "tiny";
  host->endpoint = endpoint;
  config::AssistantConfig cfg;
  cfg.heartbeat.every = "off";
  auto client = oai::OpenAiClient::make_default();
  auto agent = agent::Agent::open_with(cfg, host, client, nullptr, {}).value();

  // One of each first, so loading and the first prompt evaluation stay out of the figures.
  auto first = rt::block_on(agent->detection().probe_decision());
  if (first)
    std::printf("first probe: %s in %llu ms\n", korvelith_core::json::dump(first->to_json()).c_str(),
                static_cast<unsigned long long>(first->millis));
  else
    std::printf("first probe: %s\n", first.error().c_str());

  int decided = 0;
  std::string failure;
  auto t = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    auto d = rt::block_on(agent->detection().decide(decide::probe_question(), {}));
    if (d) ++decided;
    else failure = d.error();
  }
  const double decide_ms = since(t);
  std::printf("decisions: %.1f per second (%.2f ms each, %d of %d read as a letter)\n",
              kRounds * 1000.0 / decide_ms, decide_ms / kRounds, decided, kRounds);
  if (!failure.empty()) std::printf("  the others: %s\n", failure.c_str());

  auto request = run::build_request_plain(cfg, endpoint, decide::probe_question().messages());
  request.max_tokens = 1;
  request.temperature = 0.0f;
  t = Clock::now();
  int streamed = 0;
  for (int i = 0; i < kRounds + 1; ++i) {
    if (i == 1) t = Clock::now();
    korvelith_core::Channel<oai::StreamEvent> events(64);
    if (rt::block_on(client->stream(endpoint, request, events, {}))) streamed += i > 0;
  }
  const double stream_ms = since(t);
  std::printf("one-token streamed completion: %.2f ms each (%d of %d ended normally)\n", stream_ms / kRounds,
              streamed, kRounds);
  return 0;
}
