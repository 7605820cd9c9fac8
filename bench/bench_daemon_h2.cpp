// Requests per second that the daemon answers on /healthz over TLS: HTTP/2 measured with
// h2load (16 connections, 10 streams each) beside HTTP/1.1 keep-alive measured with wrk
// (16 connections), printed side by side.

#include <korvelith_core/runtime.hpp>
#include <korvelith_testing/command.hpp>
#include <korvelith_testing/testing.hpp>

#include <cstdio>
#include <memory>
#include <regex>
#include <string>

#include "korvelithd/embed.hpp"
#include "korvelithd/tls.hpp"

namespace {

namespace rt = korvelith_core::rt;

// Starts a daemon inside this process on the loopback address with a freshly generated TLS
// identity, then loads it with two external programs, one after the other so that they don't
// compete. Their printed output is searched for the rate by a pattern whose first group is the
// number. A program that fails, or whose output doesn't match, puts "failed" in its column and
// leaves the other one standing.
std::string figure(const korvelith_testing::CommandRun& run, const char* pattern) {
  std::smatch m;
  if (run.status != 0 || !std::regex_search(run.out, m, std::regex(pattern))) return "failed";
  return m[1];
}

}  // namespace

int main() {
  korvelith_testing::TempDir models;
  korvelith_core::llama::ServerConfig config;
  // No program needs to exist here, since the health route is the only one requested.
  config.executable = "/nonexistent/llama-server";
  auto identity = korvelithd::tls::Identity::generate();
  if (!identity) {
    std::fprintf(stderr, "bench_daemon_h2: %s\n", identity.error().c_str());
    return 1;
  }
  const auto address = boost::asio::ip::make_address("127.0.0.1");
  korvelithd::embed::EmbedOptions options;
  options.models_dir = models.path();
  options.addresses = {address};
  options.api_key = "bench-key";
  options.daemon_id = "bench";
  options.name = "bench";
  // Port 0 lets the system choose a free port, so the URL below takes the real one from the
  // daemon's status.
  options.ports = {0, 0};
  options.tls = korvelithd::embed::TlsOptions{{address}, std::make_shared<korvelithd::tls::Identity>(*identity)};
  auto started = rt::block_on(korvelithd::embed::Embedded::start(
      std::move(options), korvelith_core::llama::LlamaServer::create(config), nullptr, nullptr));
  if (!started) {
    std::fprintf(stderr, "bench_daemon_h2: %s\n", started.error().c_str());
    return 1;
  }
  const std::string url = "https://127.0.0.1:" + std::to_string(started->status().bound[0].addr.port()) + "/healthz";

  // 16 connections with 10 streams keep up to 160 requests in flight, against 16 for wrk, so the
  // two rates differ in load as well as protocol.
  auto h2 = korvelith_testing::run_program("h2load", {"-D", "3", "-c", "16", "-m", "10", "-t", "2", url});
  auto h1 = korvelith_testing::run_program("wrk", {"-t2", "-c16", "-d3s", url});
  std::printf("%-30s %22s %26s\n", "/healthz over TLS, 3 s", "HTTP/2 h2load req/s", "HTTP/1.1 wrk keep-alive req/s");
  std::printf("%-30s %22s %26s\n", "16 connections",
              figure(h2, "finished in [^,]+, ([0-9.]+) req/s").c_str(),
              figure(h1, "Requests/sec:\\s+([0-9.]+)").c_str());
  // Both programs have exited by now, so no load is cut off by the stop.
  rt::block_on(started->stop());
  return 0;
}
