#pragma once

// A daemon router served on 127.0.0.1:0 for tests, plain or over TLS, with the clients
// that talk to it: curl and raw sockets.

#include <korvelith_core/process.hpp>
#include <korvelith_testing/command.hpp>
#include <korvelith_testing/testing.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "korvelithd/config.hpp"
#include "korvelithd/router.hpp"
#include "korvelithd/server.hpp"
#include "korvelithd/state.hpp"
#include "korvelithd/tls.hpp"

namespace daemon_test {

// A state over a models folder that need not exist; no model server ever starts.
std::shared_ptr<korvelithd::state::AppState> make_state(std::optional<std::string> api_key,
                                                        korvelithd::config::Cli cli = {},
                                                        korvelithd::config::FileConfig file = {},
                                                        std::shared_ptr<korvelithd::state::EmbedServers> embed = nullptr,
                                                        std::filesystem::path models_dir = "/nonexistent/models");

class Served {
 public:
  Served(std::shared_ptr<const korvelithd::router::Router> router, std::shared_ptr<korvelithd::state::AppState> state,
         korvelithd::server::Limits limits = {});
  // Over TLS through the daemon's TLS listener.
  Served(std::shared_ptr<const korvelithd::router::Router> router, std::shared_ptr<korvelithd::state::AppState> state,
         korvelithd::tls::ServerConfig tls, korvelithd::server::Limits limits = {},
         korvelithd::tls::ListenerLimits listener = {});
  ~Served();

  std::uint16_t port() const { return port_; }
  // http:// or, over TLS, https:// at 127.0.0.1.
  std::string url(const std::string& path) const;
  // Signals the stop; true once the serving task has ended within `limit`.
  bool stop(std::chrono::seconds limit = std::chrono::seconds(60));
  bool ended(std::chrono::seconds limit);

 private:
  std::shared_ptr<korvelithd::state::AppState> state_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
  std::future<std::expected<void, std::string>> done_;
  bool stopped_ = false;
};

// A streamed body whose pieces ("piece0;", "piece1;", ..., padded with dots to
// `piece_size`) the test releases one at a time. With `pieces < 0` it never ends, needs
// no release and pauses `pause` between pieces.
struct StreamGate {
  std::mutex mutex;
  int released = 0;
  std::atomic<int> sent = 0;
  std::atomic<bool> producer_saw_close = false;  // a send was refused: nobody reads
  void release(int n) {
    std::lock_guard lock(mutex);
    released = n;
  }
};
korvelithd::http::Handler gated_stream(std::shared_ptr<StreamGate> gate, int pieces, std::size_t piece_size = 0,
                                       std::chrono::milliseconds pause = std::chrono::milliseconds(10));

struct CurlResult {
  int status = 0;  // HTTP status, 0 when curl failed
  std::string body;
  std::string headers;
};
// curl -s with the extra arguments, against `url`. With `key`, that key as a bearer token
// in curl's configuration on its standard input, never in its arguments, which every
// process of the machine can read.
CurlResult curl(const std::string& url, const std::vector<std::string>& args = {},
                const std::optional<std::string>& key = std::nullopt);
// curl -s -N (at most 120 s) with the extra arguments against `url`, the key as in `curl`,
// its output piped to be read as it comes. Killed when dropped.
std::expected<korvelith_core::process::Child, std::error_code> curl_stream(
    const std::string& url, const std::vector<std::string>& args = {},
    const std::optional<std::string>& key = std::nullopt);
// `key` in a private file "api-key" of `home`, for the daemon's --api-key-file: like curl's
// arguments, the daemon's can be read by every process of the machine.
std::string key_file(const korvelith_testing::TempDir& home, const std::string& key);

// Raw sockets: a blocking connection to 127.0.0.1:port (-1 when refused).
using korvelith_testing::connect_to;
// The same from another loopback address (127.0.0.2, ...), as a second peer would.
int connect_from(const std::string& source, std::uint16_t port);
bool send_all(int fd, const std::string& bytes);
// Reads until the peer closes (or `limit` passes); what was read.
std::string read_to_end(int fd, std::chrono::seconds limit = std::chrono::seconds(60));
// Reads until `needle` has arrived (or the peer closes / `limit` passes).
std::string read_until(int fd, const std::string& needle, std::chrono::seconds limit = std::chrono::seconds(60));

// The standalone korvelithd started as a person would, with a home of its own, on the
// port its first line names. Killed when dropped.
struct Standalone {
  std::optional<korvelith_core::process::Child> child;
  std::string first_line;
  std::uint16_t port = 0;

  // With `keep_stderr`, its standard error is kept for `stop` (unread until then, so only
  // for a daemon that writes little). With `nofile`, it starts with that descriptor limit,
  // soft and hard.
  Standalone(const korvelith_testing::TempDir& home, std::vector<std::string> args,
             std::vector<std::pair<std::string, std::string>> env = {}, bool keep_stderr = false,
             std::optional<unsigned> nofile = std::nullopt);
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  // SIGTERM, then the exit code (-1 when it did not exit normally) and the kept standard error.
  std::pair<int, std::string> stop();
};

}  // namespace daemon_test
