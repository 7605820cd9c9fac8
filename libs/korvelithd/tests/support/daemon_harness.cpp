/*
 * Gives the tests three ways to get a daemon: a bare AppState, a server running inside the test
 * process, and the real program as a child. The in-process server runs on the shared runtime and
 * hands back a future, which stop() and ended() wait on after shutdown has been signalled through
 * the state. The child is known by its first output line, which carries the port. Around these
 * stand curl wrappers, a stream whose pieces a test releases one by one, and raw socket helpers
 * that work against a time limit.
 */
#include "korvelith_build_paths.h"
#include "support/daemon_harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <korvelith_core/atomic_file.hpp>
#include <korvelith_core/runtime.hpp>

#include <cerrno>
#include <regex>
#include <system_error>

namespace daemon_test {

namespace asio = boost::asio;
namespace rt = korvelith_core::rt;
using tcp = asio::ip::tcp;

// Needs no llama-server installed: the executable path does not exist, and it would matter only if
// a server were launched.
std::shared_ptr<korvelithd::state::AppState> make_state(std::optional<std::string> api_key,
                                                        korvelithd::config::Cli cli,
                                                        korvelithd::config::FileConfig file,
                                                        std::shared_ptr<korvelithd::state::EmbedServers> embed,
                                                        std::filesystem::path models_dir) {
  korvelith_core::llama::ServerConfig config;
  config.executable = "/nonexistent/llama-server";
  return korvelithd::state::AppState::create(korvelith_core::llama::LlamaServer::create(config), std::move(embed),
                                             std::move(models_dir), std::move(cli), std::move(file),
                                             std::move(api_key), {});
}

// Without a child the result is {-1, ""}. Stderr is read only after the child has exited, so what
// it writes has to fit in the pipe, or it would block before it could exit.
std::pair<int, std::string> Standalone::stop() {
  if (!child) return {-1, ""};
  ::kill(child->pid(), SIGTERM);
  auto status = child->wait();
  auto err = child->take_stderr();
  // -1 also stands for a failed wait and for a status that carries no exit code.
  const int code = status && status->code() ? *status->code() : -1;
  return {code, err.get() >= 0 ? read_to_end(err.get()) : std::string()};
}

// The body has to pass state_ on, since the parameter state was already moved from in the
// initialiser.
Served::Served(std::shared_ptr<const korvelithd::router::Router> router,
               std::shared_ptr<korvelithd::state::AppState> state, korvelithd::server::Limits limits)
    : state_(std::move(state)) {
  tcp::acceptor acceptor(rt::io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Port 0 lets the system choose, so the real number has to be read before the acceptor is moved
  // into serve().
  port_ = acceptor.local_endpoint().port();
  done_ = asio::co_spawn(rt::io(), korvelithd::server::serve(std::move(acceptor), std::move(router), state_, limits),
                         asio::use_future);
}

Served::Served(std::shared_ptr<const korvelithd::router::Router> router,
               std::shared_ptr<korvelithd::state::AppState> state, korvelithd::tls::ServerConfig tls,
               korvelithd::server::Limits limits, korvelithd::tls::ListenerLimits listener_limits)
    : state_(std::move(state)), tls_(true) {
  tcp::acceptor acceptor(rt::io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = acceptor.local_endpoint().port();
  auto listener = korvelithd::tls::TlsListener::start(std::move(acceptor), std::move(tls), listener_limits);
  // Thrown before serve() is started. The destructor does not run for a half-built object, so
  // there must be nothing to shut down at this point.
  if (!listener) throw std::runtime_error("tls listener: " + listener.error().message());
  done_ = asio::co_spawn(rt::io(), korvelithd::server::serve(std::move(*listener), std::move(router), state_, limits),
                         asio::use_future);
}

Served::~Served() {
  // A test that called stop() itself does not signal and wait a second time.
  if (!stopped_) stop();
}

std::string Served::url(const std::string& path) const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

// Returns false when serve() is still running after the limit; the server is not forced to end.
bool Served::stop(std::chrono::seconds limit) {
  stopped_ = true;
  state_->begin_shutdown();
  return ended(limit);
}

// wait_for leaves the future intact, so this can be asked repeatedly. An exception from serve()
// stays in the future and counts as ended. The valid() check comes first because waiting on an
// empty future is undefined.
bool Served::ended(std::chrono::seconds limit) {
  return done_.valid() && done_.wait_for(limit) == std::future_status::ready;
}

// With a count of pieces, piece i waits until released is greater than i: at released = 1,
// "piece0;" goes out and "piece1;" waits for 2. A negative count means an endless stream that
// ignores the gate and sleeps for pause between pieces.
korvelithd::http::Handler gated_stream(std::shared_ptr<StreamGate> gate, int pieces, std::size_t piece_size,
                                       std::chrono::milliseconds pause) {
  namespace http = korvelithd::http;
  return [gate, pieces, piece_size, pause](http::Request&) -> rt::Task<http::Response> {
    http::BodyChannel channel(http::kStreamCapacity);
    // The producer captures nothing and takes all it needs as parameters, which are copied into
    // the coroutine's frame. Captures would live in the lambda object, which is gone once the
    // handler has returned its response.
    auto producer = [](std::shared_ptr<StreamGate> gate, http::BodyChannel channel, int pieces, std::size_t piece_size,
                       std::chrono::milliseconds pause) -> rt::Task<void> {
      for (int i = 0; pieces < 0 || i < pieces; ++i) {
        for (;;) {
          {
            // The inner block releases the mutex before the sleep. Held across a suspension, it
            // would block the test that wants to raise released, and could be unlocked on a
            // different thread.
            std::lock_guard lock(gate->mutex);
            if (pieces < 0 || gate->released > i) break;
          }
          co_await rt::sleep_for(std::chrono::milliseconds(10));
        }
        std::string piece = "piece" + std::to_string(i) + ";";
        // Pads but never shortens: "piece0;" has 7 characters, so a size of 10 adds three dots and
        // a size of 5 changes nothing.
        if (piece_size > piece.size()) piece.resize(piece_size, '.');
        if (!co_await channel.send(std::move(piece))) {
          // A failed send is the only way an endless stream ends; the flag lets a test see that
          // the producer noticed.
          gate->producer_saw_close = true;
          co_return;
        }
        ++gate->sent;
        if (pieces < 0 && pause.count() > 0) co_await rt::sleep_for(pause);
      }
      // Marks the regular end of the body, reached only with a finite count.
      channel.close();
    };
    // Runs beside the response: the handler returns at once, and the pieces follow through the
    // channel both sides share.
    rt::spawn("test producer", producer(gate, channel, pieces, piece_size, pause));
    co_return http::streamed(http::Status::ok, "text/event-stream", channel);
  };
}

CurlResult curl(const std::string& url, const std::vector<std::string>& args, const std::optional<std::string>& key) {
  // Splits the result over two pipes: headers go to stderr, the body to stdout, and the status
  // code follows the body on a line of its own.
  std::vector<std::string> all = {"-s", "-D", "/dev/stderr", "-o", "-", "-w", "\n%{http_code}", "--max-time", "60"};
  // The key is passed as curl configuration on standard input, which keeps it out of the argument
  // list.
  if (key) all.insert(all.end(), {"-K", "-"});
  all.insert(all.end(), args.begin(), args.end());
  all.push_back(url);
  auto run =
      korvelith_testing::run_program("/usr/bin/curl", all, {}, key ? korvelith_testing::bearer_config(*key) : "");
  CurlResult r;
  r.headers = run.err;
  // Searched from the end, as the body may hold newlines too: "a\nb\n200" gives status 200 and
  // body "a\nb". When curl gets no response it prints 000, which becomes status 0.
  auto nl = run.out.rfind('\n');
  if (nl == std::string::npos) return r;
  r.status = std::atoi(run.out.c_str() + nl + 1);
  r.body = run.out.substr(0, nl);
  return r;
}

// Returns while curl is still running, so that a test can read the stream as it arrives; -N stops
// curl from holding output back. Dropping the child kills it.
std::expected<korvelith_core::process::Child, std::error_code> curl_stream(const std::string& url,
                                                                          const std::vector<std::string>& args,
                                                                          const std::optional<std::string>& key) {
  namespace process = korvelith_core::process;
  std::vector<std::string> all = {"-s", "-N", "--max-time", "120"};
  if (key) all.insert(all.end(), {"-K", "-"});
  all.insert(all.end(), args.begin(), args.end());
  all.push_back(url);
  process::Command cmd("/usr/bin/curl");
  cmd.args(all)
      .std_in(key ? process::Stdio::Piped : process::Stdio::Null)
      .std_out(process::Stdio::Piped)
      .kill_on_drop(true);
  auto child = process::Child::spawn(cmd);
  if (!child || !key) return child;
  // A few bytes: the pipe takes them at once, and curl reads its configuration to the end
  // before it connects.
  const std::string config = korvelith_testing::bearer_config(*key);
  // curl sees the end of its configuration only when this pipe end closes, as in goes out of
  // scope. SIGPIPE is ignored first, for the whole process, so that a curl that has already exited
  // makes the write fail and does not kill the test.
  auto in = child->take_stdin();
  ::signal(SIGPIPE, SIG_IGN);
  (void)korvelith_core::atomic_file::write_all(in.get(), config);
  return child;
}

std::string key_file(const korvelith_testing::TempDir& home, const std::string& key) {
  const auto file = home.path() / "api-key";
  // Made private as it is created, whatever the umask; one left by an earlier start in
  // this home is replaced, never written through.
  int fd = -1;
  // The second attempt is for a file left behind: the first one removes it, and O_EXCL then
  // insists on creating a new one. If that fails too, the error is thrown.
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST && attempt == 0) ::unlink(file.c_str());
  }
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "create " + file.string());
  const bool written = korvelith_core::atomic_file::write_all(fd, key + "\n");
  if (!written) {
    // Saved because close may overwrite errno before the exception is built.
    const int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "write " + file.string());
  }
  ::close(fd);
  return file.string();
}

// The caller owns the returned descriptor; -1 means that bind or connect failed, with the socket
// already closed. An empty source leaves the choice of address to the system.
int connect_from(const std::string& source, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!source.empty()) {
    // The port stays 0, so each connection gets a free source port and many can come from one
    // address.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return, where a signal would end the test.
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

namespace {
// Reads until the needle appears, the stream ends or the time is up, and returns what it has in
// every case, so callers must check the text itself. A null needle means reading to the end.
std::string read_while(int fd, std::chrono::seconds limit, const std::string* needle) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[8192];
  while (std::chrono::steady_clock::now() < deadline) {
    // Searches all the text so far, so a needle split over two reads is still found.
    if (needle && out.find(*needle) != std::string::npos) break;
    pollfd p{fd, POLLIN, 0};
    // Waits at most 100 ms at a time, so the deadline is checked again even when nothing arrives.
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}
}  // namespace

std::string read_to_end(int fd, std::chrono::seconds limit) { return read_while(fd, limit, nullptr); }

std::string read_until(int fd, const std::string& needle, std::chrono::seconds limit) {
  return read_while(fd, limit, &needle);
}

Standalone::Standalone(const korvelith_testing::TempDir& home, std::vector<std::string> args,
                       std::vector<std::pair<std::string, std::string>> env, bool keep_stderr,
                       std::optional<unsigned> nofile) {
  namespace process = korvelith_core::process;
  // With a descriptor limit the daemon starts through a shell that lowers it first. The program
  // path becomes $0 and the options $@, and exec keeps the process id, so signals sent to the
  // child reach the daemon itself.
  process::Command cmd(nofile ? "/bin/sh" : KORVELITHD_PATH);
  if (nofile)
    args.insert(args.begin(), {"-c", "ulimit -n " + std::to_string(*nofile) + R"( && exec "$0" "$@")", KORVELITHD_PATH});
  cmd.args(args).env("HOME", home.path().string()).std_in(process::Stdio::Null).std_out(process::Stdio::Piped)
      .kill_on_drop(true);
  if (keep_stderr) cmd.std_err(process::Stdio::Piped);
  for (const auto& [name, value] : env) cmd.env(name, value);
  auto spawned = process::Child::spawn(cmd);
  // Leaves child empty and the port unset, which is why tests check child before they use it.
  if (!spawned) return;
  child.emplace(std::move(*spawned));
  auto out = child->take_stdout();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char c;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{out.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    // One byte at a time, so that reading stops exactly at the newline; the end of the stream ends
    // it as well.
    if (::read(out.get(), &c, 1) != 1 || c == '\n') break;
    first_line.push_back(c);
  }
  std::smatch m;
  // The space after the digits is required, so a number cut off by the deadline is not taken for
  // the port. Without a match the port keeps its initial value.
  if (std::regex_search(first_line, m, std::regex("http://127\\.0\\.0\\.1:([0-9]+) ")))
    port = static_cast<std::uint16_t>(std::stoi(m[1]));
}

}  // namespace daemon_test
