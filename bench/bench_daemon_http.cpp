// Requests per second that the daemon answers on /healthz and on /connection with the
// key, over keep-alive connections and with `Connection: close` (each request pays for a
// new connection and its lingering close), measured with wrk.

#include <korvelith_core/runtime.hpp>
#include <korvelith_testing/command.hpp>
#include <korvelith_testing/testing.hpp>

#include <cstdio>
#include <regex>
#include <string>

#include "korvelithd/embed.hpp"

namespace {

namespace rt = korvelith_core::rt;

std::string requests_per_second(const std::string& url, bool close, bool key) {
  std::vector<std::string> args = {"-t2", "-c16", "-d3s"};
  if (key) args.insert(args.end(), {"-H", "Authorization: Bearer bench-key"});
  if (close) args.insert(args.end(), {"-H", "Connection: close"});
  args.push_back(url);
  auto run = korvelith_testing::run_program("wrk", args);
  std::smatch m;
  if (run.status != 0 || !std::regex_search(run.out, m, std::regex("Requests/sec:\\s+([0-9.]+)")))
    return "failed";
  return m[1];
}

}  // namespace

int main() {
  korvelith_testing::TempDir models;
  korvelith_core::llama::ServerConfig config;
  config.executable = "/nonexistent/llama-server";
  korvelithd::embed::EmbedOptions options;
  options.models_dir = models.path();
  options.addresses = {boost::asio::ip::make_address("127.0.0.1")};
  options.api_key = "bench-key";
  options.daemon_id = "bench";
  options.name = "bench";
  options.ports = {0, 0};
  auto started = rt::block_on(korvelithd::embed::Embedded::start(
      std::move(options), korvelith_core::llama::LlamaServer::create(config), nullptr, nullptr));
  if (!started) {
    std::fprintf(stderr, "bench_daemon_http: %s\n", started.error().c_str());
    return 1;
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(started->status().bound[0].addr.port());
  std::printf("%-28s %16s %20s\n", "daemon route (wrk -c16 3s)", "keep-alive req/s", "Connection: close req/s");
  for (auto [name, path, key] : {std::tuple{"/healthz", "/healthz", false},
                                 std::tuple{"/connection with the key", "/connection", true}}) {
    auto keep = requests_per_second(base + path, false, key);
    auto close = requests_per_second(base + path, true, key);
    std::printf("%-28s %16s %20s\n", name, keep.c_str(), close.c_str());
  }
  rt::block_on(started->stop());
  return 0;
}
