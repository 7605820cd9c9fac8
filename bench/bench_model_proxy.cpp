// The same streamed chat completion (fixed seed, fixed length) on the tiny model, sent to
// llama-server directly and through the daemon's forwarding, alternating: median time to
// the first streamed piece, median total time, and the ratio daemon/direct, for a short
// (32-token) and a long (256-token) answer.

#include <korvelith_core/http_client.hpp>
#include <korvelith_core/runtime.hpp>
#include <korvelith_core/sidecar.hpp>
#include <korvelith_testing/testing.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "korvelithd/embed.hpp"
#include "korvelithd/state.hpp"
#include "tiny_gguf/tiny_model.hpp"

namespace {

namespace rt = korvelith_core::rt;
namespace khttp = korvelith_core::http;
using Clock = std::chrono::steady_clock;

// Starts a daemon inside this process around a llama-server object that main also holds, then
// sends one and the same request down both routes. The first request goes through the daemon and
// brings the model up, and only then can main ask for the port that the direct route needs. Each
// route gets one untimed request before the measured ones. Medians per route and answer length
// give the printed table and ratios.
struct Run {
  // Negative means not reached: first_ms stays -1 until a piece arrives, total_ms when the stream
  // did not open with status 200.
  double first_ms = -1;
  double total_ms = -1;
};

// Takes url and key by value, so the coroutine's frame owns them across its suspensions.
rt::Task<Run> one(std::string url, std::string key, int tokens) {
  khttp::Headers headers = {{"Content-Type", khttp::HeaderValue(std::string("application/json"))}};
  if (!key.empty()) headers.emplace_back("Authorization", khttp::bearer_value(key));
  // ignore_eos keeps the model generating past its end token, so an answer runs to max_tokens and
  // both routes stream the same amount.
  khttp::Request request(
      "POST", url, std::move(headers),
      R"({"model":"tiny","stream":true,"seed":7,"temperature":0,"max_tokens":)" + std::to_string(tokens) +
          R"(,"ignore_eos":true,"messages":[{"role":"user","content":"hello"}]})");
  khttp::Options options;
  // Both routes are on loopback, so a proxy would only add its own time.
  options.use_proxy = false;
  options.max_body_bytes = std::nullopt;
  Run run;
  // Started before the connection is opened, so both figures include connecting and the wait for
  // the response headers.
  auto start = Clock::now();
  auto opening = khttp::open_stream(std::move(request), options);
  auto stream = co_await std::move(opening);
  if (!stream || stream->status() != 200) co_return run;
  for (;;) {
    auto reading = stream->next();
    auto piece = co_await std::move(reading);
    if (!piece || !*piece) break;
    if (run.first_ms < 0) run.first_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  run.total_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  co_return run;
}

// Sorts its own copy. An even count gives the upper of the two middle values, and an empty list
// gives -1.
double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1, so at least one run is made.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  auto server = korvelith_core::sidecar::locate("llama-server", korvelith_core::sidecar::current_executable());
  if (!server) {
    std::fprintf(stderr, "bench_model_proxy: no llama-server found\n");
    return 1;
  }
  korvelith_testing::TempDir models;
  tiny_gguf::make_tiny_model(models / "tiny.gguf");
  korvelith_core::llama::ServerConfig config;
  config.executable = *server;
  // One thread that sleeps while it waits: on a shared machine a model server spinning a
  // thread for every core measures the machine's load, not the forwarding.
  config.extra_args = {"--threads", "1", "--poll", "0"};
  auto chat = korvelith_core::llama::LlamaServer::create(config);
  korvelithd::embed::EmbedOptions options;
  options.models_dir = models.path();
  options.addresses = {boost::asio::ip::make_address("127.0.0.1")};
  options.api_key = "bench-key";
  options.daemon_id = "bench";
  options.name = "bench";
  // Port 0 lets the system pick a free port; the one it picked is read back from status() below.
  options.ports = {0, 0};
  auto started = rt::block_on(korvelithd::embed::Embedded::start(std::move(options), chat, nullptr, nullptr));
  if (!started) {
    std::fprintf(stderr, "bench_model_proxy: %s\n", started.error().c_str());
    return 1;
  }
  const std::string daemon = "http://127.0.0.1:" + std::to_string(started->status().bound[0].addr.port()) +
                             "/v1/chat/completions";
  // The first request through the daemon starts the model; its port is then the direct one.
  auto warm = rt::block_on(one(daemon, "bench-key", 32));
  auto port = chat->running_port_for((models / "tiny.gguf").string());
  if (warm.total_ms < 0 || !port) {
    std::fprintf(stderr, "bench_model_proxy: the model did not start\n");
    return 1;
  }
  const std::string direct = "http://127.0.0.1:" + std::to_string(*port) + "/v1/chat/completions";
  // Untimed, so the direct route has also served a request before the measuring starts.
  rt::block_on(one(direct, "", 32));

  std::printf("streamed chat, tiny model, %d runs each (alternating direct and daemon)\n", runs);
  std::printf("%-8s %-8s %18s %18s\n", "tokens", "", "median first (ms)", "median total (ms)");
  std::vector<std::string> ratios;
  for (int tokens : {32, 256}) {
    // Index 0 is the direct route and 1 the daemon, as `which` has it below.
    std::vector<double> first[2], total[2];
    for (int i = 0; i < runs; ++i) {
      // Taking turns within each round spreads a change in the machine's load over both routes.
      for (int which : {0, 1}) {
        auto r = rt::block_on(which == 0 ? one(direct, "", tokens) : one(daemon, "bench-key", tokens));
        // A failed run is left out of both lists, so its -1 can't pull a median down.
        if (r.total_ms < 0) continue;
        first[which].push_back(r.first_ms);
        total[which].push_back(r.total_ms);
      }
    }
    std::printf("%-8d %-8s %18.2f %18.2f\n", tokens, "direct", median(first[0]), median(total[0]));
    std::printf("%-8d %-8s %18.2f %18.2f\n", tokens, "daemon", median(first[1]), median(total[1]));
    char line[160];
    std::snprintf(line, sizeof line, "%d tokens, ratio daemon/direct: first %.3f (target <= 1.2), total %.3f (target <= 1.05)",
                  tokens, median(first[1]) / median(first[0]), median(total[1]) / median(total[0]));
    // Kept until the end so the ratios don't break up the table.
    ratios.emplace_back(line);
  }
  for (const auto& line : ratios) std::printf("%s\n", line.c_str());
  // The daemon goes first, since it forwards to the model server shut down next.
  rt::block_on(started->stop());
  chat->shutdown();
  return 0;
}
