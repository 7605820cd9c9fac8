#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <korvelith_core/base64.hpp>
#include <korvelith_core/decode.hpp>
#include <korvelith_core/utf8.hpp>
#include <korvelith_core/http_client.hpp>
#include <korvelith_core/process.hpp>
#include <korvelith_core/runtime.hpp>
#include <korvelith_testing/command.hpp>
#include <korvelith_testing/netns.hpp>
#include <korvelith_testing/testing.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "korvelithd/server.hpp"
#include "korvelithd/tls.hpp"
#include "support/daemon_harness.hpp"

namespace {

namespace rt = korvelith_core::rt;
namespace http = korvelithd::http;
using daemon_test::connect_to;
using daemon_test::curl;
using daemon_test::make_state;
using daemon_test::read_to_end;
using daemon_test::send_all;
using daemon_test::Served;
using korvelith_testing::eventually;
using korvelithd::router::Route;
using korvelithd::router::Router;
using korvelithd::router::Verb;
using ::testing::HasSubstr;
using ::testing::Not;

// The test identity, and its certificate as PEM for the clients that must trust it.
struct TestTls {
  korvelithd::tls::Identity identity;
  korvelithd::tls::ServerConfig config;
  korvelith_testing::TempDir dir;
  std::string ca_path;

  TestTls() {
    auto made = korvelithd::tls::Identity::generate();
    identity = std::move(*made);
    config = *identity.server_config();
    std::string b64 = korvelith_core::base64::encode(identity.certificate);
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    for (std::size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
    pem += "-----END CERTIFICATE-----\n";
    ca_path = (dir.path() / "ca.pem").string();
    std::ofstream(ca_path) << pem;
  }
};

http::Handler echo() {
  return [](http::Request& req) -> rt::Task<http::Response> {
    co_return http::text(http::Status::ok, req.message.body(), "application/octet-stream");
  };
}

std::shared_ptr<const Router> test_router(std::vector<Route> routes) {
  auto hello = [](http::Request&) -> rt::Task<http::Response> { co_return http::text(http::Status::ok, "hello"); };
  routes.push_back(Route{Verb::post, "/echo", echo()});
  return std::make_shared<const Router>(std::move(routes), hello, hello);
}

// The Node client of support/h2_client.mjs, read line by line as it prints.
class NodeClient {
 public:
  explicit NodeClient(std::vector<std::string> args) {
    namespace process = korvelith_core::process;
    process::Command cmd("node");
    cmd.arg((korvelith_testing::source_dir() / "libs/korvelithd/tests/support/h2_client.mjs").string());
    cmd.args(args).std_in(process::Stdio::Null).std_out(process::Stdio::Piped).kill_on_drop(true);
    auto spawned = process::Child::spawn(cmd);
    if (!spawned) return;
    child_.emplace(std::move(*spawned));
    out_ = child_->take_stdout();
  }

  // The next line that starts with `prefix` (others are skipped); nothing when the client
  // ended first or 60 s passed.
  std::optional<std::string> line_starting(const std::string& prefix) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      auto nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        seen_ += line + "\n";
        if (line.starts_with(prefix)) return line;
        continue;
      }
      if (!out_) return std::nullopt;
      pollfd p{out_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out_.get(), buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }
  const std::string& seen() const { return seen_; }

 private:
  std::optional<korvelith_core::process::Child> child_;
  korvelith_core::process::Fd out_;
  std::string pending_, seen_;
};

// Resident memory of this process while a test runs: the highest sampled, less the size
// at the start.
class RssWatch {
 public:
  RssWatch() : start_(resident()), peak_(start_) {
    sampler_ = std::thread([this] {
      while (!done_) {
        peak_ = std::max(peak_.load(), resident());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~RssWatch() { finish(); }
  std::int64_t growth() {
    finish();
    return peak_ - start_;
  }

 private:
  static std::int64_t resident() {
    std::ifstream statm("/proc/self/statm");
    std::int64_t size = 0, pages = 0;
    statm >> size >> pages;
    return pages * ::sysconf(_SC_PAGESIZE);
  }
  void finish() {
    done_ = true;
    if (sampler_.joinable()) sampler_.join();
  }
  std::int64_t start_;
  std::atomic<std::int64_t> peak_;
  std::atomic<bool> done_ = false;
  std::thread sampler_;
};

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// HTTP/2 frames written by hand, for clients that behave as no library would.
namespace raw {

enum Type : std::uint8_t { kData = 0, kHeaders = 1, kRst = 3, kSettings = 4, kPing = 6, kGoaway = 7 };
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4;
constexpr std::uint32_t kRefusedStream = 7;

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
  std::string out;
  for (int shift : {16, 8, 0}) out.push_back(static_cast<char>((payload.size() >> shift) & 0xff));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((stream >> shift) & 0xff));
  return out + payload;
}

// An HPACK string with its 7-bit length prefix, no Huffman coding.
std::string hpack_string(const std::string& text) {
  std::string out;
  std::size_t n = text.size();
  if (n < 127) {
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(static_cast<char>(127));
    for (n -= 127; n >= 128; n >>= 7) out.push_back(static_cast<char>((n & 0x7f) | 0x80));
    out.push_back(static_cast<char>(n));
  }
  return out + text;
}

std::string headers(std::uint32_t stream, const std::string& path, bool end_stream,
                    std::vector<std::pair<std::string, std::string>> more = {}) {
  std::vector<std::pair<std::string, std::string>> fields = {
      {":method", "GET"}, {":scheme", "http"}, {":path", path}, {":authority", "127.0.0.1"}};
  fields.insert(fields.end(), more.begin(), more.end());
  std::string block;
  for (const auto& [name, value] : fields) block += '\0' + hpack_string(name) + hpack_string(value);
  return frame(kHeaders, kEndHeaders | (end_stream ? kEndStream : 0), stream, block);
}

// One head in a HEADERS frame and as many CONTINUATION frames as 16 KiB frames need.
std::string split_headers(std::uint32_t stream, const std::string& path, bool end_stream,
                          std::vector<std::pair<std::string, std::string>> more) {
  const std::string whole = headers(stream, path, end_stream, std::move(more));
  const std::string block = whole.substr(9);
  constexpr std::size_t kMax = 16384;
  std::string out;
  for (std::size_t at = 0; at < block.size(); at += kMax) {
    const bool last = at + kMax >= block.size();
    const std::uint8_t type = at == 0 ? kHeaders : 9;
    std::uint8_t flags = last ? kEndHeaders : 0;
    if (at == 0 && end_stream) flags |= kEndStream;
    out += frame(type, flags, stream, block.substr(at, kMax));
  }
  return out;
}

std::string hello() { return "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(kSettings, 0, 0, ""); }
std::string ping() { return frame(kPing, 0, 0, std::string(8, 'p')); }
std::string rst(std::uint32_t stream, std::uint32_t code) {
  std::string payload;
  for (int shift : {24, 16, 8, 0}) payload.push_back(static_cast<char>((code >> shift) & 0xff));
  return frame(kRst, 0, stream, payload);
}

struct Frame {
  std::uint8_t type = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

// The server's frames on one connection, read as they come.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  // Takes what has arrived without waiting, so that the server's writes never block.
  void take_available() {
    char chunk[16384];
    ssize_t n;
    while ((n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT)) > 0) buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  // The first frame for `stream` of one of `types`; nothing when the connection ended or
  // `limit` passed first.
  std::optional<Frame> next(std::uint32_t stream, std::vector<std::uint8_t> types,
                            std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (buffer_.size() >= 9) {
        const auto u = [&](std::size_t i) { return static_cast<std::uint8_t>(buffer_[i]); };
        const std::size_t length = (u(0) << 16) | (u(1) << 8) | u(2);
        if (buffer_.size() < 9 + length) break;
        Frame f{u(3), static_cast<std::uint32_t>(((u(5) & 0x7f) << 24) | (u(6) << 16) | (u(7) << 8) | u(8)),
                buffer_.substr(9, length)};
        buffer_.erase(0, 9 + length);
        if (f.stream == stream && std::find(types.begin(), types.end(), f.type) != types.end()) return f;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char chunk[16384];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

std::uint32_t error_code_of(const Frame& rst) {
  std::uint32_t code = 0;
  for (char c : rst.payload.substr(0, 4)) code = (code << 8) | static_cast<std::uint8_t>(c);
  return code;
}

}  // namespace raw

TEST(ServeH2, CurlOverEveryProtocolGetsTheSameAnswers) {
  auto state = make_state(std::string("K"));
  Served served(korvelithd::router::build(state), state);
  struct Case {
    std::string path;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"/healthz", {}},
      {"/connection", {"-H", "Authorization: Bearer K"}},
      {"/v1/connection", {}},                       // 401 without the key
      {"/healthz", {"-X", "POST"}},                 // 405
      {"/nowhere", {"-H", "Authorization: Bearer K"}},
  };
  for (const auto& c : cases) {
    auto one = curl(served.url(c.path), [&] {
      auto a = c.args;
      a.push_back("--http1.1");
      return a;
    }());
    ASSERT_NE(one.status, 0) << c.path;
    for (std::string protocol : {"--http2-prior-knowledge", "--http2"}) {
      auto args = c.args;
      args.push_back(protocol);
      auto two = curl(served.url(c.path), args);
      EXPECT_EQ(two.status, one.status) << c.path << " " << protocol;
      EXPECT_EQ(two.body, one.body) << c.path << " " << protocol;
      EXPECT_THAT(two.headers, HasSubstr("HTTP/2 " + std::to_string(one.status))) << protocol << two.headers;
      if (protocol == "--http2") EXPECT_THAT(two.headers, HasSubstr("101 Switching Protocols"));
      // Hop-by-hop headers never travel on HTTP/2 (the 101 itself is HTTP/1.1).
      if (protocol == "--http2-prior-knowledge")
        EXPECT_THAT(korvelith_core::utf8::ascii_lower(two.headers), Not(HasSubstr("connection:")));
    }
  }
}

TEST(ServeH2, BodiesGoBothWaysAndTheLimitHolds) {
  auto state = make_state(std::nullopt);
  Served served(test_router({}), state);
  korvelith_testing::TempDir dir;
  const auto small = (dir.path() / "small").string();
  const auto large = (dir.path() / "large").string();
  std::ofstream(small) << std::string(100000, 'b');
  std::ofstream(large) << std::string(korvelith_core::decode::default_body_limit + 1, 'c');
  for (std::string protocol : {"--http2-prior-knowledge", "--http2"}) {
    auto ok = curl(served.url("/echo"), {protocol, "--data-binary", "@" + small});
    EXPECT_EQ(ok.status, 200) << protocol;
    EXPECT_TRUE(ok.body == std::string(100000, 'b')) << protocol << " " << ok.body.size();
  }
  for (std::string protocol : {"--http2-prior-knowledge", "--http2"}) {
    auto refused = curl(served.url("/echo"), {protocol, "--data-binary", "@" + large});
    EXPECT_EQ(refused.status, 413) << protocol;
  }
}

TEST(ServeH2, ARequestThatCarriesABodyIsAnsweredWithoutTheUpgrade) {
  auto state = make_state(std::nullopt);
  Served served(test_router({}), state);
  const std::string settings = "AAMAAABkAAQAAP__";
  auto ask = [&](const std::string& method, const std::string& body) {
    int fd = connect_to(served.port());
    EXPECT_GE(fd, 0);
    send_all(fd, method + " /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
                 "HTTP2-Settings: " + settings + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    auto head = daemon_test::read_until(fd, "\r\n\r\n", std::chrono::seconds(30));
    ::close(fd);
    return head;
  };
  // With a body, the upgrade is left untaken: the body is not held for a preface that may
  // never come.
  EXPECT_TRUE(ask("POST", "hello").starts_with("HTTP/1.1 200")) << ask("POST", "hello");
  EXPECT_TRUE(ask("GET", "").starts_with("HTTP/1.1 101 Switching Protocols"));
}

TEST(ServeH2, TlsClientsNegotiateH2) {
  TestTls tls;
  auto state = make_state(std::string("K"));
  state->set_tls_pin(tls.identity.pin);
  Served served(korvelithd::router::build(state), state, tls.config);

  auto health = korvelith_testing::run_program("nghttp", {"-nv", served.url("/healthz")});
  EXPECT_EQ(health.status, 0) << health.out << health.err;
  EXPECT_THAT(health.out, HasSubstr("The negotiated protocol: h2"));
  EXPECT_THAT(health.out, HasSubstr(":status: 200"));
  auto connection =
      korvelith_testing::run_program("nghttp", {"-v", "-H", "authorization: Bearer K", served.url("/connection")});
  EXPECT_THAT(connection.out, HasSubstr(":status: 200"));
  EXPECT_THAT(connection.out, HasSubstr("\"tls_pin\":\"" + tls.identity.pin + "\""));
  auto refused = korvelith_testing::run_program("nghttp", {"-v", served.url("/connection")});
  EXPECT_THAT(refused.out, HasSubstr(":status: 401"));

  // The app's own client, trusting the daemon by its pin.
  korvelith_core::http::Request request("GET", served.url("/connection"),
                                        {{"Authorization", korvelith_core::http::bearer_value("K")}});
  korvelith_core::http::Options options;
  options.certificate_pin = tls.identity.pin;
  auto fetching = korvelith_core::http::fetch(request, options, {});
  auto fetched = rt::block_on(std::move(fetching));
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(fetched->status, 200);
  EXPECT_THAT(fetched->body, HasSubstr(tls.identity.pin));

  // A client that offers only HTTP/1.1 still gets it.
  auto one = curl(served.url("/healthz"), {"-k", "--http1.1"});
  EXPECT_EQ(one.status, 200);
  EXPECT_THAT(one.headers, HasSubstr("HTTP/1.1 200"));
}

TEST(ServeH2, NodeReadsAStreamPieceByPieceAndAStopLetsItFinish) {
  TestTls tls;
  auto gate = std::make_shared<daemon_test::StreamGate>();
  auto state = make_state(std::nullopt);
  Served served(test_router({Route{Verb::get, "/stream", daemon_test::gated_stream(gate, 3)}}), state, tls.config);

  // Over the limit before and after the body: refused with 413; under it: echoed.
  NodeClient large({"upload", served.url(""), tls.ca_path, std::to_string((2u << 20) + 1)});
  const std::string refusal = "Failed to buffer the request body: length limit exceeded";
  EXPECT_EQ(large.line_starting("status:"), "status:413 length:" + std::to_string(refusal.size())) << large.seen();
  NodeClient small({"upload", served.url(""), tls.ca_path, "70000"});
  EXPECT_EQ(small.line_starting("status:"), "status:200 length:70000") << small.seen();

  NodeClient client({"stream", served.url(""), tls.ca_path});
  gate->release(1);
  // Each piece reaches the client before the next one exists.
  ASSERT_EQ(client.line_starting("data:"), "data:piece0;") << client.seen();
  gate->release(2);
  ASSERT_EQ(client.line_starting("data:"), "data:piece1;") << client.seen();

  state->begin_shutdown();
  ASSERT_TRUE(client.line_starting("goaway")) << client.seen();
  EXPECT_TRUE(eventually([&] {
    int fd = connect_to(served.port());
    if (fd >= 0) ::close(fd);
    return fd < 0;
  }));
  EXPECT_FALSE(served.ended(std::chrono::seconds(0)));  // the open stream holds the stop
  gate->release(3);
  EXPECT_EQ(client.line_starting("data:"), "data:piece2;") << client.seen();
  EXPECT_TRUE(client.line_starting("end")) << client.seen();
  EXPECT_TRUE(served.ended(std::chrono::seconds(60)));
}

TEST(ServeH2, AStreamThatOutlastsTheStopEndsCompleteOnBothProtocols) {
  for (std::string protocol : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(protocol);
    auto gate = std::make_shared<daemon_test::StreamGate>();
    auto state = make_state(std::nullopt);
    korvelithd::server::Limits limits;
    limits.stop_grace = std::chrono::milliseconds(300);
    Served served(test_router({Route{Verb::get, "/stream", daemon_test::gated_stream(gate, -1)}}), state, limits);
    // curl fails (18, 92) on a chunked body or an HTTP/2 stream cut without its end.
    auto fetching = std::async(std::launch::async, [&] {
      return korvelith_testing::run_program("/usr/bin/curl",
                                            {"-sS", "-N", "--max-time", "20", protocol, served.url("/stream")});
    });
    ASSERT_TRUE(eventually([&] { return gate->sent.load() >= 3; }));
    EXPECT_TRUE(served.stop(std::chrono::seconds(15)));
    auto run = fetching.get();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("piece2;"));
  }
}

TEST(ServeH2, ResetAndFlowControlReachTheProducer) {
  TestTls tls;
  auto reset_gate = std::make_shared<daemon_test::StreamGate>();
  auto flood_gate = std::make_shared<daemon_test::StreamGate>();
  auto state = make_state(std::nullopt);
  auto flood_state = make_state(std::nullopt);
  Served served(test_router({Route{Verb::get, "/stream", daemon_test::gated_stream(reset_gate, -1)}}), state, tls.config);
  {
    NodeClient client({"reset", served.url(""), tls.ca_path});
    ASSERT_TRUE(client.line_starting("reset")) << client.seen();
    EXPECT_TRUE(eventually([&] { return reset_gate->producer_saw_close.load(); }));
  }

  // A client that stops reading stops the producer through the stream's window: the
  // count of pieces sent settles at a few windows' worth instead of growing forever; and
  // once the I/O time has passed without a window update, the connection is dropped.
  korvelithd::server::Limits limits;
  limits.io_time = std::chrono::seconds(3);
  Served flooding(test_router({Route{Verb::get, "/stream", daemon_test::gated_stream(flood_gate, -1, 1024, std::chrono::milliseconds(0))}}), flood_state,
                  tls.config, limits);
  NodeClient client({"pause", flooding.url(""), tls.ca_path});
  ASSERT_TRUE(client.line_starting("paused")) << client.seen();
  EXPECT_TRUE(eventually([&] {
    const int before = flood_gate->sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return flood_gate->sent == before;
  }));
  EXPECT_LT(flood_gate->sent, 400);
  EXPECT_TRUE(eventually([&] { return flood_gate->producer_saw_close.load(); }));
}

TEST(ServeH2, ConnectionWithoutAStreamEndsAfterTheHeadTime) {
  auto state = make_state(std::nullopt);
  korvelithd::server::Limits limits;
  limits.head_time = std::chrono::milliseconds(300);
  Served served(test_router({}), state, limits);
  int fd = connect_to(served.port());
  // The preface and an empty SETTINGS frame, then silence.
  std::string hello = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  hello += std::string("\0\0\0\x04\0\0\0\0\0", 9);
  ASSERT_TRUE(send_all(fd, hello));
  std::string got = read_to_end(fd);
  // The server's SETTINGS, then a GOAWAY (type 7) before it closes.
  ASSERT_GE(got.size(), 9u);
  EXPECT_EQ(got[3], '\x04');
  EXPECT_NE(got.find(std::string("\x07\0\0\0\0\0", 6)), std::string::npos);
  char byte;
  EXPECT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), 0);  // closed, not merely quiet
  ::close(fd);
}

TEST(ServeH2, H2loadRunCompletesWithoutFailures) {
  TestTls tls;
  auto state = make_state(std::nullopt);
  Served served(korvelithd::router::build(state), state, tls.config);
  auto run = korvelith_testing::run_program("h2load", {"-n", "400", "-c", "4", "-m", "8", served.url("/healthz")});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("400 total, 400 started, 400 done, 400 succeeded, 0 failed, 0 errored")) << run.out;
}

TEST(ServeH2, BodiesToTheKeylessRouteAreRefusedUnreadOnEveryStream) {
  TestTls tls;
  auto state = make_state(std::string("K"));
  Served served(korvelithd::router::build(state), state, tls.config);
  RssWatch rss;
  NodeClient client({"many", served.url(""), tls.ca_path, "GET", "/healthz", "100", std::to_string(2u << 20)});
  ASSERT_TRUE(client.line_starting("done")) << client.seen();
  const auto growth = rss.growth();
  EXPECT_EQ(count_of(client.seen(), "status:413 "), 100u) << client.seen();
  // 100 bodies of 2 MiB were on offer (kept, they grew the process by about 200 MiB); none
  // of them is.
  EXPECT_LT(growth, 48 << 20) << growth;
}

TEST(ServeH2, UploadsOnEveryStreamStayWithinTheBodyBudget) {
  TestTls tls;
  auto state = make_state(std::string("K"));
  korvelithd::server::Limits limits;
  limits.h2_body_budget = 16u << 20;
  auto slow = [](http::Request& req) -> rt::Task<http::Response> {
    co_await rt::sleep_for(std::chrono::milliseconds(50));  // bodies pile up while handlers run
    co_return http::text(http::Status::ok, std::to_string(req.message.body().size()));
  };
  Served served(test_router({Route{Verb::post, "/hold", slow}}), state, tls.config, limits);
  RssWatch rss;
  const std::string size = std::to_string(korvelith_core::decode::default_body_limit);
  NodeClient client({"many", served.url(""), tls.ca_path, "POST", "/hold", "100", size, "K"});
  ASSERT_TRUE(client.line_starting("done")) << client.seen();
  const auto growth = rss.growth();
  // Every upload arrives whole, in turn; 200 MiB were sent, at most the budget is held.
  EXPECT_EQ(count_of(client.seen(), "status:200 length:" + std::to_string(size.size())), 100u) << client.seen();
  // Room above the budget for the process's own (allocator, TLS, streams); without the
  // budget it grew by about 350 MiB here.
  EXPECT_LT(growth, static_cast<std::int64_t>(limits.h2_body_budget) + (80 << 20)) << growth;
}

TEST(ServeH2, StreamAndHeaderCapsComeFromTheLimits) {
  auto state = make_state(std::nullopt);
  korvelithd::server::Limits limits;
  limits.h2_streams = 4;
  limits.header_limit = 1024;
  auto open = std::make_shared<std::atomic<bool>>(false);
  auto held = [open](http::Request&) -> rt::Task<http::Response> {
    while (!*open) co_await rt::sleep_for(std::chrono::milliseconds(10));
    co_return http::text(http::Status::ok, "held");
  };
  Served served(test_router({Route{Verb::get, "/held", held}}), state, limits);
  int fd = connect_to(served.port());
  raw::Reader reader(fd);
  ASSERT_TRUE(send_all(fd, raw::hello()));

  // The header cap: under it answered, over it the stream is refused (HTTP/1.1: 431).
  ASSERT_TRUE(send_all(fd, raw::headers(1, "/x", true, {{"x-pad", std::string(500, 'a')}})));
  EXPECT_TRUE(reader.next(1, {raw::kHeaders}));
  ASSERT_TRUE(send_all(fd, raw::headers(3, "/x", true, {{"x-pad", std::string(2000, 'a')}})));
  auto over = reader.next(3, {raw::kHeaders, raw::kRst});
  ASSERT_TRUE(over);
  EXPECT_EQ(over->type, raw::kRst);
  EXPECT_EQ(raw::error_code_of(*over), raw::kRefusedStream);
  int http1 = connect_to(served.port());
  ASSERT_TRUE(send_all(http1, "GET /x HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(2000, 'a') + "\r\n\r\n"));
  EXPECT_THAT(read_to_end(http1), ::testing::StartsWith("HTTP/1.1 431 "));
  ::close(http1);

  // Four requests in hand; a fifth is refused.
  for (std::uint32_t id : {5, 7, 9, 11}) ASSERT_TRUE(send_all(fd, raw::headers(id, "/held", true)));
  ASSERT_TRUE(send_all(fd, raw::headers(13, "/held", true)));
  auto refused = reader.next(13, {raw::kHeaders, raw::kRst});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->type, raw::kRst);
  EXPECT_EQ(raw::error_code_of(*refused), raw::kRefusedStream);
  // The client resets them, but their handlers still run: they still count.
  for (std::uint32_t id : {5, 7, 9, 11}) ASSERT_TRUE(send_all(fd, raw::rst(id, 8)));
  ASSERT_TRUE(send_all(fd, raw::headers(15, "/held", true)));
  refused = reader.next(15, {raw::kHeaders, raw::kRst});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->type, raw::kRst);

  // Once they have ended, a new stream is served.
  *open = true;
  bool served_again = false;
  for (std::uint32_t id = 17; id < 17 + 2 * 100 && !served_again; id += 2) {
    ASSERT_TRUE(send_all(fd, raw::headers(id, "/x", true)));
    auto answer = reader.next(id, {raw::kHeaders, raw::kRst});
    ASSERT_TRUE(answer);
    served_again = answer->type == raw::kHeaders;
    if (!served_again) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(served_again);
  ::close(fd);

  // Heads held while their bodies are awaited count against one budget per connection.
  limits = {};
  limits.h2_header_budget = 4096;
  Served budget(test_router({}), state, limits);
  fd = connect_to(budget.port());
  raw::Reader budget_reader(fd);
  ASSERT_TRUE(send_all(fd, raw::hello()));
  ASSERT_TRUE(send_all(fd, raw::headers(1, "/x", false, {{"x-pad", std::string(3000, 'a')}})));
  ASSERT_TRUE(send_all(fd, raw::headers(3, "/x", false, {{"x-pad", std::string(3000, 'a')}})));
  auto second = budget_reader.next(3, {raw::kHeaders, raw::kRst});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->type, raw::kRst);
  EXPECT_EQ(raw::error_code_of(*second), raw::kRefusedStream);
  ::close(fd);
}

TEST(ServeShares, KeylessSocketsThatOnlyPingLeaveAnAuthenticatedClientItsAnswer) {
  auto state = make_state(std::string("K"));
  korvelithd::server::Limits limits;  // 512 connections, 64 a peer
  limits.head_time = std::chrono::seconds(1);
  limits.io_time = std::chrono::seconds(1);
  Served served(korvelithd::router::build(state), state, limits);
  auto authenticated = [&] {
    auto r = curl(served.url("/connection"), {"-H", "Authorization: Bearer K"});
    return std::to_string(r.status) + " " + r.headers;
  };

  // Each opens a stream that the key check answers before its body, then pings.
  auto attack = [&](const std::function<std::string(int)>& source) {
    std::vector<int> fds;
    for (int i = 0; i < 512; ++i) {
      int fd = daemon_test::connect_from(source(i), served.port());
      EXPECT_GE(fd, 0);
      if (fd < 0) break;
      (void)send_all(fd, raw::hello() + raw::headers(1, "/connection", false));
      fds.push_back(fd);
    }
    return fds;
  };

  auto one_peer = attack([](int) { return std::string("127.0.0.2"); });
  EXPECT_THAT(authenticated(), ::testing::StartsWith("200 "));  // that peer holds its share, not every slot
  for (int fd : one_peer) ::close(fd);

  // Within their shares they fill every slot, but pings are no progress: each is let go.
  auto many = attack([](int i) { return "127.0.1." + std::to_string(1 + i / 64); });
  std::vector<bool> closed(many.size(), false);
  std::size_t open = many.size();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    for (std::size_t i = 0; i < many.size(); ++i) {
      if (closed[i]) continue;
      char sink[4096];
      ssize_t n;
      while ((n = ::recv(many[i], sink, sizeof sink, MSG_DONTWAIT)) > 0) {
      }
      const bool gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ||
                        ::send(many[i], raw::ping().data(), raw::ping().size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0;
      if (gone) {
        closed[i] = true;
        --open;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(open, 0u);
  // Their lingering closes end too.
  EXPECT_TRUE(eventually([&] { return authenticated().starts_with("200 "); }));
  for (int fd : many) ::close(fd);
}

// A listener full of connections that hold their place without the key (quiet, or asking
// without it), from many addresses and from the loopback address every local user
// shares, and one whose handshake permits are all held by silent connects: the owner's
// keyed request still gets its answer, from a new address and from a full one.
TEST(ServeShares, AFullListenerStillAdmitsTheOwner) {
  korvelith_testing::NetNs ns;
  ASSERT_TRUE(ns.ok()) << ns.error();
  auto state = make_state(std::string("K"));
  TestTls tls;
  std::optional<Served> plain, secure;
  std::vector<int> held;
  const auto peer = [](int group) { return group == 0 ? std::string("127.0.0.1") : "127.0.1." + std::to_string(group); };
  ASSERT_TRUE(ns.inside([&] {
    plain.emplace(korvelithd::router::build(state), state);
    secure.emplace(korvelithd::router::build(state), state, tls.config);
    for (int i = 0; i < 512; ++i)  // 8 addresses, each its whole share of 64
      held.push_back(daemon_test::connect_from(peer(i / 64), plain->port()));
    for (int i = 0; i < 300; ++i) held.push_back(daemon_test::connect_from(peer(i / 60), secure->port()));
  }));
  ASSERT_EQ(std::count(held.begin(), held.end(), -1), 0);

  for (const char* from : {"127.0.2.1", "127.0.0.1", "127.0.1.3"})
    for (const Served* served : {&*plain, &*secure}) {
      auto r = ns.run("curl", {"-s", "-k", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5", "--interface", from,
                               "-H", "Authorization: Bearer K", served->url("/connection")});
      EXPECT_EQ(r.out, "200") << from << " " << served->url("/connection") << " " << r.err;
    }

  // Asked without the key, on a connection that would keep it: answered, then closed.
  int keyless = -1;
  ASSERT_TRUE(ns.inside([&] { keyless = daemon_test::connect_from("127.0.2.2", plain->port()); }));
  ASSERT_TRUE(send_all(keyless, "GET /connection HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_THAT(read_to_end(keyless, std::chrono::seconds(30)), ::testing::StartsWith("HTTP/1.1 401 "));
  char c;
  EXPECT_EQ(::recv(keyless, &c, 1, MSG_DONTWAIT), 0) << "still open after its 401";
  ::close(keyless);
  for (int fd : held) ::close(fd);
}

// HTTP/2 connections that only said hello wait for a request as idle HTTP/1.1 ones do,
// and like them make room for a newcomer from their own address once it holds its whole
// share (every local user connects from 127.0.0.1).
TEST(ServeShares, QuietHttp2ConnectionsOfAFullAddressMakeRoomForItsNext) {
  auto state = make_state(std::string("K"));
  Served served(korvelithd::router::build(state), state);  // 64 connections a peer
  std::vector<int> quiet;
  for (int i = 0; i < 64; ++i) {
    int fd = daemon_test::connect_from("127.0.0.3", served.port());
    ASSERT_GE(fd, 0);
    quiet.push_back(fd);
    ASSERT_TRUE(send_all(fd, raw::hello()));
    // The server's settings, then its acknowledgement of ours: the session is open.
    raw::Reader reader(fd);
    ASSERT_TRUE(reader.next(0, {raw::kSettings}));
    ASSERT_TRUE(reader.next(0, {raw::kSettings}));
  }
  auto r = curl(served.url("/connection"), {"--interface", "127.0.0.3", "--max-time", "10", "-H", "Authorization: Bearer K"});
  EXPECT_EQ(r.status, 200) << r.headers;
  for (int fd : quiet) ::close(fd);
}

TEST(ServeShares, KeylessHalfOpenStreamsWithLargeHeadsHoldLittleMemory) {
  auto state = make_state(std::string("K"));
  Served served(korvelithd::router::build(state), state);
  RssWatch rss;
  // 50 connections x 100 streams, each a keyless request head of 60 KiB that is answered
  // 401 at once but never ends its side; after the first answer the connection is told to
  // go away, and closes once its streams are done, so later heads may meet a closed socket.
  std::vector<int> fds;
  std::vector<raw::Reader> readers;
  const std::string pad(60 * 1024 - 200, 'h');
  for (int c = 0; c < 50; ++c) {
    int fd = connect_to(served.port());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    readers.emplace_back(fd);
    ASSERT_TRUE(send_all(fd, raw::hello()));
  }
  for (std::uint32_t id = 1; id < 200; id += 2) {
    for (std::size_t c = 0; c < fds.size(); ++c) {
      (void)send_all(fds[c], raw::split_headers(id, "/connection", false, {{"x-pad", pad}}));
      readers[c].take_available();
    }
  }
  for (auto& reader : readers) EXPECT_TRUE(reader.next(0, {raw::kGoaway}));
  EXPECT_LT(rss.growth(), std::int64_t(64) << 20);
  for (int fd : fds) ::close(fd);
}

TEST(ServeShares, ABodyTrickledAByteAtATimeIsCutByItsDeadline) {
  auto state = make_state(std::nullopt);
  korvelithd::server::Limits limits;
  limits.io_time = std::chrono::seconds(1);
  Served served(test_router({}), state, limits);
  struct Case {
    std::string name, head, byte;
    bool h2;
  };
  const std::string post = "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& c : std::vector<Case>{
           {"content-length", post + "Content-Length: 100\r\n\r\n", "a", false},
           {"chunked", post + "Transfer-Encoding: chunked\r\n\r\n", "1\r\na\r\n", false},
           {"http/2", raw::hello() + raw::headers(1, "/x", false, {{"content-length", "100"}}),
            raw::frame(raw::kData, 0, 1, "a"), true},
       }) {
    int fd = connect_to(served.port());
    ASSERT_GE(fd, 0);
    raw::Reader reader(fd);
    ASSERT_TRUE(send_all(fd, c.head));
    // Each byte comes well within the I/O time; the body as a whole is far too slow.
    bool cut = false;
    for (int i = 0; i < 40 && !cut; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (c.h2) {
        reader.take_available();
        cut = reader.next(1, {raw::kHeaders, raw::kRst}, std::chrono::seconds(0)).has_value();
      } else {
        char sink[4096];
        const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        cut = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
      }
      cut = cut || ::send(fd, c.byte.data(), c.byte.size(), MSG_NOSIGNAL) < 0;
    }
    EXPECT_TRUE(cut) << c.name;
    ::close(fd);
  }
}

TEST(ServeShares, EmptyDataFramesAreNoProgress) {
  auto state = make_state(std::string("K"));
  korvelithd::server::Limits limits;
  limits.io_time = std::chrono::seconds(1);
  Served served(korvelithd::router::build(state), state, limits);
  // A keyless GET of /healthz that never ends its (empty) body, kept up by empty DATA.
  int fd = connect_to(served.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, raw::hello() + raw::headers(1, "/healthz", false)));
  bool gone = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!gone && std::chrono::steady_clock::now() < deadline) {
    char sink[4096];
    ssize_t n;
    while ((n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT)) > 0) {
    }
    const std::string empty = raw::frame(raw::kData, 0, 1, "");
    gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ||
           ::send(fd, empty.data(), empty.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(gone) << "empty DATA frames kept the connection open";
  ::close(fd);
}

TEST(ServeShares, SilentTlsHandshakesOfOnePeerLeaveAnotherItsAnswer) {
  TestTls tls;
  auto state = make_state(std::string("K"));
  korvelithd::tls::ListenerLimits listener;
  listener.handshake_limit = std::chrono::minutes(5);  // the share, not the limit, must let the client in
  Served served(korvelithd::router::build(state), state, tls.config, {}, listener);
  std::vector<int> silent;
  for (int i = 0; i < 512; ++i) {
    int fd = daemon_test::connect_from("127.0.0.2", served.port());
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  auto answer =
      curl(served.url("/connection"), {"-k", "-H", "Authorization: Bearer K", "--max-time", "20"});
  EXPECT_EQ(answer.status, 200);
  for (int fd : silent) ::close(fd);
}

}  // namespace
