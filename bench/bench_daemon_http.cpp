// Requests per second that the daemon answers on /healthz and on /connection with the
// key, over keep-alive connections and with `Connection: close` (each request pays for a
// new connection and its lingering close), measured with wrk; then /healthz over TLS,
// HTTP/2 measured with h2load (16 connections, 10 streams each) beside HTTP/1.1
// keep-alive measured with wrk (16 connections).

#include <korvelith_core/runtime.hpp>
#include <korvelith_testing/command.hpp>
#include <korvelith_testing/testing.hpp>

#include <cstdio>
#include <regex>
#include <string>

#include "korvelithd/embed.hpp"
#include "korvelithd/tls.hpp"

namespace {

namespace rt = korvelith_core::rt;

// Measures a daemon running inside this process with external load programs, first over plain HTTP
// and then over TLS. The start helper builds both daemons, and the presence of an identity decides
// which kind it is. The rates come from the programs' printed output through a pattern whose first
// group is the number, or read "failed" when a program fails or nothing matches. The first daemon
// is stopped before the second starts, so only one is under test at a time.
std::string figure(const korvelith_testing::CommandRun& run, const char* pattern) {
  std::smatch m;
  if (run.status != 0 || !std::regex_search(run.out, m, std::regex(pattern))) return "failed";
  return m[1];
}

// The two flags only add request headers; threads, connections and duration stay the same, so the
// table's cells can be compared. The bearer key must equal the api_key given to the daemon in
// start.
std::string requests_per_second(const std::string& url, bool close, bool key) {
  std::vector<std::string> args = {"-t2", "-c16", "-d3s"};
  if (key) args.insert(args.end(), {"-H", "Authorization: Bearer bench-key"});
  if (close) args.insert(args.end(), {"-H", "Connection: close"});
  args.push_back(url);
  return figure(korvelith_testing::run_program("wrk", args), "Requests/sec:\\s+([0-9.]+)");
}

// The daemon on 127.0.0.1, over TLS with `identity`; its base URL.
std::expected<std::pair<korvelithd::embed::Embedded, std::string>, std::string> start(
    const korvelith_testing::TempDir& models, std::shared_ptr<korvelithd::tls::Identity> identity) {
  korvelith_core::llama::ServerConfig config;
  // The routes measured here don't need a model server, so the path may lead nowhere.
  config.executable = "/nonexistent/llama-server";
  const auto address = boost::asio::ip::make_address("127.0.0.1");
  korvelithd::embed::EmbedOptions options;
  options.models_dir = models.path();
  options.addresses = {address};
  options.api_key = "bench-key";
  options.daemon_id = "bench";
  options.name = "bench";
  // Port 0 leaves the choice to the system; the port really bound is read back from the status for
  // the base URL.
  options.ports = {0, 0};
  // A null identity leaves TLS unset, and the same test picks http or https for the URL below, so
  // the two can't disagree.
  if (identity) options.tls = korvelithd::embed::TlsOptions{{address}, identity};
  auto started = rt::block_on(korvelithd::embed::Embedded::start(
      std::move(options), korvelith_core::llama::LlamaServer::create(config), nullptr, nullptr));
  if (!started) return std::unexpected(started.error());
  std::string base = std::string(identity ? "https" : "http") + "://127.0.0.1:" +
                     std::to_string(started->status().bound[0].addr.port());
  // The daemon moves to the caller, who has to stop it. The URL is built beforehand because it
  // reads the port from the daemon still held here.
  return std::pair{std::move(*started), std::move(base)};
}

}  // namespace

int main() {
  korvelith_testing::TempDir models;
  auto plain = start(models, nullptr);
  if (!plain) {
    std::fprintf(stderr, "bench_daemon_http: %s\n", plain.error().c_str());
    return 1;
  }
  const std::string base = plain->second;
  std::printf("%-28s %16s %20s\n", "daemon route (wrk -c16 3s)", "keep-alive req/s", "Connection: close req/s");
  // The last value says whether to send the key: /healthz is asked without it, /connection with
  // it.
  for (auto [name, path, key] : {std::tuple{"/healthz", "/healthz", false},
                                 std::tuple{"/connection with the key", "/connection", true}}) {
    auto keep = requests_per_second(base + path, false, key);
    auto close = requests_per_second(base + path, true, key);
    std::printf("%-28s %16s %20s\n", name, keep.c_str(), close.c_str());
  }
  rt::block_on(plain->first.stop());

  auto identity = korvelithd::tls::Identity::generate();
  if (!identity) {
    std::fprintf(stderr, "bench_daemon_http: %s\n", identity.error().c_str());
    return 1;
  }
  auto tls = start(models, std::make_shared<korvelithd::tls::Identity>(*identity));
  if (!tls) {
    std::fprintf(stderr, "bench_daemon_http: %s\n", tls.error().c_str());
    return 1;
  }
  const std::string url = tls->second + "/healthz";
  // Up to 160 requests are in flight here (16 connections of 10 streams), but 16 in the wrk run
  // below.
  auto h2 = korvelith_testing::run_program("h2load", {"-D", "3", "-c", "16", "-m", "10", "-t", "2", url});
  auto h1 = korvelith_testing::run_program("wrk", {"-t2", "-c16", "-d3s", url});
  std::printf("\n%-28s %20s %30s\n", "/healthz over TLS (3 s)", "HTTP/2 h2load req/s", "HTTP/1.1 wrk keep-alive req/s");
  // From "finished in 3.00s, 5000.00 req/s" the pattern skips the duration up to the comma and
  // yields 5000.00.
  std::printf("%-28s %20s %30s\n", "16 connections", figure(h2, "finished in [^,]+, ([0-9.]+) req/s").c_str(),
              figure(h1, "Requests/sec:\\s+([0-9.]+)").c_str());
  rt::block_on(tls->first.stop());
  return 0;
}
