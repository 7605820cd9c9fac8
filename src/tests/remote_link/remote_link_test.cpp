#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "korvelith_core/http_client.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_lib/remote_link/remote_link.hpp"
#include "korvelith_testing/command.hpp"
#include "korvelith_testing/http_server.hpp"
#include "korvelith_testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
namespace rt = korvelith_core::rt;
namespace http = korvelith_core::http;
using namespace korvelith_lib::remote_link;
using korvelith_testing::HttpExchange;
using korvelith_testing::HttpRequest;
using korvelith_testing::HttpTestServer;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;
using Key = std::optional<korvelith_core::SecretString>;

const Key kKey{korvelith_core::SecretString("K")};

TEST(RemoteLinkUrls, RootsPathsAndForwardedHeaders) {
  struct Case {
    const char* text;
    std::optional<std::string> root;
    std::string path;
  };
  const Case cases[] = {
      {" http://Box.Local:8192/v1/ ", "http://box.local:8192", "/v1"},
      {"https://10.0.0.1/v1", "https://10.0.0.1:443", "/v1"},
      {"http://user:pw@[FE80::1]/a//?q=1#f", "http://[fe80::1]:80", "/a"},
      {"http://box", "http://box:80", ""},
      {"ftp://box/v1", std::nullopt, "/v1"},
      {"box:8192", std::nullopt, ""},
      {"nonsense", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(root_of(c.text), c.root) << c.text;
    EXPECT_EQ(path_of(c.text), c.path) << c.text;
  }
  for (auto name : {"Connection", "keep-alive", "Proxy-Authenticate", "proxy-authorization", "TE", "trailer",
                    "Transfer-Encoding", "upgrade", "Host", "content-length"})
    EXPECT_FALSE(is_forwardable(name)) << name;
  for (auto name : {"Authorization", "Content-Type", "Accept", "X-Korvelith-N-Ctx"}) EXPECT_TRUE(is_forwardable(name)) << name;
}

TEST(RemoteLinkRecords, TheFileLoadsWholeOrNotAtAll) {
  TempDir dir;
  const fs::path file = dir / "remote-links.json";
  struct Case {
    const char* what;
    std::string text;
    std::size_t records;
  };
  const Case cases[] = {
      {"not JSON", "{oops", 0},
      {"one record lacks addresses", R"({"a":{"daemon_id":"A","addresses":[],"pin":null},"b":{"daemon_id":"B"}})", 0},
      {"one record lacks its id", R"({"a":{"addresses":[]}})", 0},
      {"an address that is no string", R"({"a":{"daemon_id":"A","addresses":[1]}})", 0},
      {"two good records", R"({"a":{"daemon_id":"A","addresses":["http://a:1"],"pin":"P","x":1},"b":{"daemon_id":"","addresses":[]}})", 2},
  };
  for (const auto& c : cases) {
    write_file(file, c.text);
    EXPECT_EQ(Store::load(file).records.size(), c.records) << c.what;
  }
  EXPECT_TRUE(Store::load(dir / "missing.json").records.empty());

  write_file(file, R"({"a":{"daemon_id":"A","addresses":["http://a:1"]}})");
  auto store = Store::load(file);
  ASSERT_EQ(store.records.count("a"), 1u);
  EXPECT_EQ(store.records["a"].pin, std::nullopt);
  store.save();
  EXPECT_EQ(korvelith_testing::read_file(file),
            "{\n  \"a\": {\n    \"daemon_id\": \"A\",\n    \"addresses\": [\n      \"http://a:1\"\n    ],\n    \"pin\": null\n  }\n}");
}

TEST(RemoteLinkPairing, ObjectOrArray) {
  using Json = korvelith_core::json::OrderedJson;
  auto object = read_pairing(Json::parse(R"({"daemon_id":"D","pin":"P","other":1})"));
  ASSERT_TRUE(object);
  EXPECT_EQ(object->daemon_id, "D");
  EXPECT_TRUE(object->alts.empty());
  EXPECT_EQ(object->pin, "P");
  auto array = read_pairing(Json::parse(R"([null,["http://a:1"],null])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->daemon_id, std::nullopt);
  EXPECT_EQ(array->alts, std::vector<std::string>{"http://a:1"});
  EXPECT_FALSE(read_pairing(Json::parse(R"("D")")));
  EXPECT_FALSE(read_pairing(Json::parse(R"({"alts":"x"})")));
}

// A daemon stand-in: /healthz and /v1/connection as a daemon answers them, and an echo of
// everything else.
class DaemonStandin {
 public:
  DaemonStandin()
      : server_([this](const HttpRequest& req, HttpExchange& ex) {
          {
            std::lock_guard lock(mutex_);
            seen_.push_back(req);
          }
          if (req.path() == "/healthz") return (void)ex.respond(200, R"({"daemon_id":"D","status":"ok"})");
          if (req.path() == "/v1/connection") {
            if (req.header("authorization") != "Bearer K") return (void)ex.respond(401, "{}");
            return (void)ex.respond(200, R"({"daemon_id":"D","addresses":[{"kind":"lan","url":"https://127.0.0.3:9","ip_url":"http://127.0.0.4:9/"}],"tls_pin":"PIN"})");
          }
          if (req.path() == "/v1/missing") return (void)ex.respond(404, "nope", {{"X-Remote", "1"}});
          if (req.path() == "/v1/upload") {
            // Held a moment, so that the senders overlap however fast each upload is.
            ex.pause(std::chrono::seconds(3));
            return (void)ex.respond(200, std::to_string(req.body_bytes));
          }
          ex.start(200, {{"Content-Type", "text/plain"}});
          ex.send(req.method + " " + req.target + "\n");
          ex.send("auth=" + req.header("authorization").value_or("-") + " conn=" + req.header("x-connection").value_or("-") +
                  " body=" + req.body);
          ex.finish();
        }) {}
  std::string url(std::string_view path = "") const { return server_.url(path); }
  std::vector<HttpRequest> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  void stop() { server_.stop(); }
  void discard_bodies() { server_.discard_bodies(); }

 private:
  std::mutex mutex_;
  std::vector<HttpRequest> seen_;
  HttpTestServer server_;
};

http::Response fetch(const std::string& method, const std::string& url, http::Headers headers = {}, std::string body = {}) {
  http::Options o;
  o.timeout = std::chrono::seconds(30);
  auto r = rt::block_on(http::fetch(http::Request(method, url, std::move(headers), std::move(body)), o));
  if (!r) return http::Response{};
  return *r;
}

TEST(RemoteLinks, OpenForwardReuseAndForget) {
  TempDir dir;
  DaemonStandin daemon;
  std::mutex changes_mutex;
  std::vector<Changed> changes;
  RemoteLinks links(dir / "remote-links.json", [&](const Changed& c) {
    std::lock_guard lock(changes_mutex);
    changes.push_back(c);
  });
  const std::string root = daemon.url();

  auto opened = rt::block_on(links.open("p", daemon.url("/v1/"), kKey, std::nullopt));
  ASSERT_EQ(opened.kind, OpenResult::Kind::Daemon);
  EXPECT_EQ(opened.daemon_id, "D");
  EXPECT_EQ(opened.active, root);
  ASSERT_TRUE(opened.local_base.starts_with("http://127.0.0.1:")) << opened.local_base;
  EXPECT_TRUE(opened.local_base.ends_with("/v1"));
  // Learned over loopback: the addresses and the pin are kept.
  auto record = links.record("p");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->daemon_id, "D");
  EXPECT_EQ(record->addresses, (std::vector<std::string>{"https://127.0.0.3:9", "http://127.0.0.4:9"}));
  EXPECT_EQ(record->pin, "PIN");
  EXPECT_EQ(Store::load(dir / "remote-links.json").records["p"], *record);

  // The same open again is the same link, with no request to the daemon.
  const auto before = daemon.seen().size();
  auto again = rt::block_on(links.open("p", daemon.url("/v1"), kKey, std::nullopt));
  EXPECT_EQ(again.local_base, opened.local_base);
  EXPECT_EQ(daemon.seen().size(), before);

  // Any method and path; Authorization passes, hop-by-hop headers do not.
  auto echoed = fetch("POST", opened.local_base + "/chat/completions?x=1",
                      {{"Authorization", "Bearer K"}, {"Connection", "x-connection"}, {"X-Connection", "kept"}}, "{\"a\":1}");
  EXPECT_EQ(echoed.status, 200);
  EXPECT_EQ(echoed.body, "POST /v1/chat/completions?x=1\nauth=Bearer K conn=- body={\"a\":1}");
  auto missing = fetch("GET", opened.local_base + "/missing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "nope");
  EXPECT_EQ(missing.header("x-remote"), "1");
  const auto last = daemon.seen().back();
  EXPECT_EQ(last.header("connection"), std::nullopt);
  EXPECT_EQ(last.body, "");

  // A body over 256 MiB is refused from its declared length.
  const int port = std::stoi(opened.local_base.substr(17));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const std::string head = "POST /v1/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 268435457\r\n\r\n";
  ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  char answer[256] = {};
  ASSERT_GT(::read(fd, answer, sizeof answer - 1), 0);
  EXPECT_TRUE(std::string(answer).starts_with("HTTP/1.1 413")) << answer;
  ::close(fd);

  // The daemon gone: the active address is dropped, the re-choice finds none (which is no
  // change, so no event), and the answer names the address tried.
  daemon.stop();
  auto gone = fetch("GET", opened.local_base + "/models");
  EXPECT_EQ(gone.status, 502);
  EXPECT_TRUE(gone.body.starts_with("could not reach the server: " + root + ": ")) << gone.body;
  {
    std::lock_guard lock(changes_mutex);
    EXPECT_TRUE(changes.empty());
  }

  // Forgetting closes the local port and removes the record.
  rt::block_on(links.forget("p"));
  EXPECT_FALSE(links.record("p"));
  EXPECT_TRUE(korvelith_testing::eventually([&] { return fetch("GET", opened.local_base + "/models").status == 0; }));
  EXPECT_TRUE(Store::load(dir / "remote-links.json").records.empty());

  EXPECT_EQ(rt::block_on(links.open("q", "ftp://127.0.0.1/v1", std::nullopt, std::nullopt)).kind,
            OpenResult::Kind::NotDaemon);
  EXPECT_EQ(rt::block_on(links.open("q", "http://127.0.0.1:1/v1", std::nullopt, std::nullopt)).kind,
            OpenResult::Kind::Unreachable);
}

// Everything a raw client reads until the server closes (each request asks it to).
std::string ask_raw(int port, const std::string& request) {
  int fd = korvelith_testing::connect_to(static_cast<std::uint16_t>(port));
  if (fd < 0) return "";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got = korvelith_testing::read_until(fd, std::string(1, '\0'), std::chrono::seconds(30));
  ::close(fd);
  return got;
}

int port_of(const std::string& local_base) { return std::stoi(local_base.substr(std::string("http://127.0.0.1:").size())); }

// The link is a proxy any local program and any web page can reach: it passes on what a
// proxy may (RFC 9112), refuses what cannot be framed, and keeps the daemon's rule for a
// keyless loopback server.
TEST(RemoteLinks, TheListenerForwardsOnlyWhatAProxyMay) {
  DaemonStandin daemon;
  RemoteLinks links(std::nullopt, nullptr);
  auto opened = rt::block_on(links.open("p", daemon.url("/v1"), kKey, std::nullopt));
  ASSERT_EQ(opened.kind, OpenResult::Kind::Daemon);
  const int port = port_of(opened.local_base);
  struct Case {
    const char* what;
    std::string request;
    std::string status;                // the answer's status line starts with it
    std::optional<std::string> target;  // what the daemon saw, when it saw anything
  };
  const std::string host = "Host: 127.0.0.1\r\nConnection: close\r\n";
  const Case cases[] = {
      {"a rebinding page's name", "GET /v1/models HTTP/1.1\r\nHost: evil.example:8080\r\nConnection: close\r\n\r\n", "HTTP/1.1 403", {}},
      {"another site's page", "GET /v1/models HTTP/1.1\r\n" + host + "Origin: http://evil.example\r\n\r\n", "HTTP/1.1 403", {}},
      {"the app's own page", "GET /v1/own HTTP/1.1\r\n" + host + "Origin: korvelith://localhost\r\n\r\n",
       "HTTP/1.1 200", "/v1/own"},
      {"dot segments", "GET /v1/../../etc/passwd HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 400", {}},
      {"encoded dot segments", "GET /v1/%2E%2e/etc/passwd HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 400", {}},
      {"codings not ending in chunked",
       "POST /v1/te HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked, identity\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 400", {}},
      {"hop-by-hop and expectation",
       "POST /v1/hop HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close, x-hop\r\nX-Hop: 1\r\nKeep-Alive: 5\r\n"
       "Expect: 100-continue\r\nContent-Length: 2\r\n\r\nhi", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200", "/v1/hop"},
  };
  for (const auto& c : cases) {
    const auto before = daemon.seen().size();
    EXPECT_TRUE(ask_raw(port, c.request).starts_with(c.status)) << c.what;
    auto seen = daemon.seen();
    if (!c.target) {
      EXPECT_EQ(seen.size(), before) << c.what << ": " << seen.back().target;
      continue;
    }
    ASSERT_EQ(seen.size(), before + 1) << c.what;
    EXPECT_EQ(seen.back().target, *c.target) << c.what;
  }
  const auto hop = daemon.seen().back();
  for (const char* name : {"x-hop", "keep-alive", "expect", "content-type"})
    EXPECT_EQ(hop.header(name), std::nullopt) << name << " reached the daemon";
  EXPECT_EQ(hop.body, "hi");
}

// Nobody on this machine can shut the link: bodies that only declare their size take
// nothing from the budget they have not sent, and connections that sit without a request
// make room for one that brings one.
TEST(RemoteLinks, DeclaredSizesAndIdleConnectionsLeaveTheLinkOpen) {
  DaemonStandin daemon;
  RemoteLinks links(std::nullopt, nullptr);
  auto opened = rt::block_on(links.open("p", daemon.url("/v1"), kKey, std::nullopt));
  ASSERT_EQ(opened.kind, OpenResult::Kind::Daemon);
  const auto port = static_cast<std::uint16_t>(port_of(opened.local_base));
  std::vector<int> held;
  for (int i = 0; i < 2; ++i) {
    int fd = korvelith_testing::connect_to(port);
    const std::string head = "POST /v1/big HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 268435456\r\n\r\n" + std::string(2048, 'x');
    ASSERT_TRUE(fd >= 0 && ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size()));
    held.push_back(fd);
  }
  for (std::size_t i = 0; i < kLinkConnections; ++i) held.push_back(korvelith_testing::connect_to(port));
  for (int round = 0; round < 2; ++round) {
    auto posted = fetch("POST", opened.local_base + "/chat/completions", {{"Authorization", "Bearer K"}}, "{}");
    EXPECT_EQ(posted.status, 200) << round << " " << posted.body;
  }
  for (int fd : held) ::close(fd);
}

TEST(RemoteLinks, AKeyIsWipedWhenItsLinkIsReplacedOrForgotten) {
  DaemonStandin daemon;
  RemoteLinks links(std::nullopt, nullptr);
  std::mutex mutex;
  std::vector<std::string> dropped;
  test_hooks::on_link_key_dropped = [&](std::span<const char> storage) {
    std::lock_guard lock(mutex);
    dropped.emplace_back(storage.begin(), storage.end());
  };
  const std::string first(48, 'a'), second(64, 'b');
  ASSERT_EQ(rt::block_on(links.open("p", daemon.url("/v1"), Key(korvelith_core::SecretString(first)), std::nullopt)).kind,
            OpenResult::Kind::Daemon);
  // Another key replaces the link, and the old one goes.
  ASSERT_EQ(rt::block_on(links.open("p", daemon.url("/v1"), Key(korvelith_core::SecretString(second)), std::nullopt)).kind,
            OpenResult::Kind::Daemon);
  rt::block_on(links.forget("p"));
  EXPECT_TRUE(korvelith_testing::eventually([&] {
    std::lock_guard lock(mutex);
    return dropped.size() == 2;
  }));
  test_hooks::on_link_key_dropped = nullptr;
  std::lock_guard lock(mutex);
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_GE(dropped[0].size(), first.size());
  EXPECT_GE(dropped[1].size(), second.size());
  for (const auto& storage : dropped)
    EXPECT_EQ(storage.find_first_not_of('\0'), std::string::npos) << "a byte of the key is left";
}

// A figure of this process from /proc/self/status, in bytes.
std::uint64_t status_bytes(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::stoull(line.substr(key.size() + 1)) * 1024;
  return 0;
}

TEST(RemoteLinks, ManyLargeBodiesAtOnceStayWithinTheLinksBudget) {
  TempDir dir;
  DaemonStandin daemon;
  daemon.discard_bodies();
  RemoteLinks links(std::nullopt, nullptr);
  auto opened = rt::block_on(links.open("p", daemon.url("/v1"), kKey, std::nullopt));
  ASSERT_EQ(opened.kind, OpenResult::Kind::Daemon);
  // Sent by curl from a sparse file, so that neither the senders nor the stand-in hold
  // the bodies: what this process holds is the link's.
  const fs::path body = dir / "body.bin";
  write_file(body, "");
  fs::resize_file(body, kMaxForwardBody);
  const std::string whole = std::to_string(kMaxForwardBody);

  for (const std::string protocol : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(protocol);
    // Resets the peak resident set to what is resident now.
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::uint64_t before = status_bytes("VmRSS");
    std::vector<korvelith_testing::CommandRun> runs(8);
    std::vector<std::thread> senders;
    for (auto& run : runs)
      senders.emplace_back([&, protocol] {
        run = korvelith_testing::run_program("/usr/bin/curl", {"-s", protocol, "-X", "POST", "-T", body.string(), "-o", "-",
                                                               "-w", "\n%{http_code}", opened.local_base + "/upload"});
      });
    for (auto& t : senders) t.join();
    const std::uint64_t peak = status_bytes("VmHWM");
    int forwarded = 0, refused = 0;
    for (const auto& run : runs) {
      if (run.out.ends_with("\n200")) {
        ++forwarded;
        EXPECT_EQ(run.out, whole + "\n200") << "a forwarded body arrives whole";
      } else {
        ++refused;
        EXPECT_TRUE(run.out.ends_with("\n503")) << run.out << run.err;
      }
    }
    // The budget is charged as bodies grow, not by what they declare, so bodies arriving side
    // by side can take it between them before any is whole: a grow that does not fit is
    // refused and frees its share, so the last ones standing always finish, but how many
    // finish depends on how their arrivals interleave.
    EXPECT_GE(forwarded, 1);
    EXPECT_GE(refused, 1);
    EXPECT_LT(peak - std::min(peak, before), kLinkBodyBudget + (192u << 20))
        << "peak " << (peak >> 20) << " MiB, before " << (before >> 20) << " MiB";
  }
}

}  // namespace
