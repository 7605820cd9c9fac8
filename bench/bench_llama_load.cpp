// The shared chat manager loading the tiny model in the real llama-server: time from the
// load request to a ready server (cold, a fresh start each round), and the latency of a
// load that finds the model already running (warm, the reuse path plus one /props read).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "korvelith_core/llama.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_testing/testing.hpp"
#include "tiny_gguf/tiny_model.hpp"

namespace llama = korvelith_core::llama;
namespace rt = korvelith_core::rt;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void print(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-34s n=%-4zu median %8.2f ms   min %8.2f ms   max %8.2f ms\n", what, ms.size(), ms[ms.size() / 2],
              ms.front(), ms.back());
}

}  // namespace

int main() {
  korvelith_testing::TempDir dir;
  tiny_gguf::make_tiny_model(dir / "tiny.gguf");
  const std::string model = (dir / "tiny.gguf").string();
  llama::ServerConfig config;
  config.executable = korvelith_testing::sidecar_dir() / "llama-server";
  config.n_gpu_layers = 999;
  auto server = llama::LlamaServer::create(config);
  llama::LaunchParams params;
  params.n_ctx = 512;

  std::vector<double> cold, warm;
  for (int round = 0; round < 5; ++round) {
    server->shutdown();
    const auto t = Clock::now();
    auto r = rt::block_on(server->load(model, params));
    if (!r) {
      std::fprintf(stderr, "load failed: %s\n", r.error().c_str());
      return 1;
    }
    cold.push_back(ms_since(t));
  }
  for (int round = 0; round < 200; ++round) {
    const auto t = Clock::now();
    auto r = rt::block_on(server->load(model, params));
    if (!r) {
      std::fprintf(stderr, "warm load failed: %s\n", r.error().c_str());
      return 1;
    }
    warm.push_back(ms_since(t));
  }
  print("llama_load to ready (cold start)", cold);
  print("llama_load, model running (warm)", warm);
  server->shutdown();
  rt::shutdown();
  return 0;
}
