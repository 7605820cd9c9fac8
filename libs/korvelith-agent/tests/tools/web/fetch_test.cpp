// asio recycles coroutine frames through its own operator new/delete pair, which GCC 12
// cannot match up and reports as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The page fetch against a stand-in on loopback. The production policy refuses
// loopback, so these tests hand the fetch a policy of their own: names such as
// pages.test resolve to 127.0.0.1, and the judge admits exactly 127.0.0.1 and applies
// is_forbidden_addr to every other address. Sockets are watched: none may go anywhere
// but loopback.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korvelith_agent/tools/builtin.hpp"
#include "korvelith_agent/tools/web.hpp"
#include "korvelith_agent/util.hpp"
#include "korvelith_agent_testing/run_fixture.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_testing/http_server.hpp"
#include "korvelith_testing/testing.hpp"

namespace web = korvelith_agent::tools::web;
namespace rt = korvelith_core::rt;
using korvelith_testing::HttpExchange;
using korvelith_testing::HttpRequest;
using korvelith_testing::HttpTestServer;
using namespace std::chrono_literals;

namespace {

web::Address addr(const char* text) { return boost::asio::ip::make_address(text); }

const web::Address kStandIn = addr("127.0.0.1");

web::AddressPolicy test_policy() {
  web::AddressPolicy policy;
  policy.resolve = [](const std::string& host, std::uint16_t) -> std::expected<std::vector<web::Address>, std::string> {
    if (host == "pages.test") return std::vector<web::Address>{kStandIn};
    // One public and one private address: the private one refuses the name.
    if (host == "mixed.test") return std::vector<web::Address>{addr("93.184.215.14"), addr("10.0.0.1")};
    if (host == "empty.test") return std::vector<web::Address>{};
    return std::unexpected(std::string("Name or service not known"));
  };
  policy.forbidden = [](const web::Address& a) { return a != kStandIn && web::is_forbidden_addr(a); };
  policy.connecting = [](const web::Endpoint& to) {
    if (!to.address().is_loopback()) ADD_FAILURE() << "a socket was about to open to " << to;
  };
  return policy;
}

// An article whose Markdown outgrows its HTML: each relative link becomes absolute.
const std::string kArticle = [] {
  std::string p;
  for (int i = 0; i < 12; ++i) p += "L\u00e9a \u00e9crit une longue phrase. ";
  for (int i = 0; i < 60; ++i) p += "<a href=\"/a\">\u00e9</a> ";
  return "<html><head><title>Notes</title></head><body><article><h1>Notes</h1><p>" + p +
         "</p></article></body></html>";
}();

// The pages of the stand-in, and a log of what it was asked.
class Pages {
 public:
  Pages()
      : second_([this](const HttpRequest&, HttpExchange& ex) { ex.respond(200, "second"); }, std::nullopt, "127.0.0.2"),
        server_([this](const HttpRequest& req, HttpExchange& ex) { answer(req, ex); }) {}

  std::string url(std::string_view path) const { return "http://pages.test:" + std::to_string(port()) + std::string(path); }
  int port() const { return server_.port(); }
  const HttpTestServer& second() const { return second_; }
  const HttpTestServer& server() const { return server_; }
  std::vector<HttpRequest> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  // Waits (up to a minute) until a stalled answer noticed its client leave.
  bool client_left() {
    std::unique_lock lock(mutex_);
    return left_.wait_for(lock, 60s, [this] { return gone_; });
  }

 private:
  void answer(const HttpRequest& req, HttpExchange& ex) {
    {
      std::lock_guard lock(mutex_);
      log_.push_back(req);
    }
    const std::string path = req.path();
    const korvelith_testing::HttpHeaders text{{"Content-Type", "text/plain; charset=utf-8"}};
    if (path.starts_with("/redirect/")) {
      ex.respond(std::stoi(path.substr(10)), "", {{"Location", "/page"}});
    } else if (path.starts_with("/chain/")) {
      const int left = std::stoi(path.substr(7));
      if (left == 0) ex.respond(200, "end of chain", text);
      else ex.respond(302, "", {{"Location", "/chain/" + std::to_string(left - 1)}});
    } else if (path == "/dots/a/b") {
      ex.respond(302, "", {{"Location", "../c"}});
    } else if (path == "/nonascii") {
      ex.respond(302, "", {{"Location", "/caf\xE9"}});
    } else if (path.starts_with("/status/")) {
      const int status = std::stoi(path.substr(8));
      if (status == 304) ex.respond(304, "", {{"Location", "/page"}});
      else ex.respond(status, "status page", {{"Content-Type", "text/plain"}, {"Location", "/page"}});
    } else if (path == "/to/ftp") {
      ex.respond(302, "", {{"Location", "ftp://pages.test/file"}});
    } else if (path == "/to/metadata") {
      ex.respond(307, "", {{"Location", "http://169.254.169.254/latest/meta-data/"}});
    } else if (path == "/to/second") {
      ex.respond(302, "", {{"Location", second_.url("/")}});
    } else if (path == "/no-location") {
      ex.respond(301, "");
    } else if (path == "/big") {
      if (!ex.start(200, text)) return;
      const std::string chunk(64 * 1024, 'a');
      for (int i = 0; i < 48; ++i)  // 3 MiB
        if (!ex.send(chunk)) return;
    } else if (path.starts_with("/exact/")) {
      ex.respond(200, std::string(std::stoul(path.substr(7)), 'b'), text);
    } else if (path == "/cut") {
      ex.respond(200, "aa\u20acb", text);
    } else if (path == "/invalid") {
      ex.respond(200, "ab\xFF" "cd", text);
    } else if (path == "/svg") {
      ex.respond(200, "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", {{"Content-Type", "image/svg+xml"}});
    } else if (path == "/png") {
      ex.respond(200, std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), {{"Content-Type", "image/png"}});
    } else if (path == "/article") {
      ex.respond(200, kArticle, {{"Content-Type", "text/html; charset=utf-8"}});
    } else if (path == "/not-found") {
      ex.respond(404, "<html><body><p>No such page.</p></body></html>", {{"Content-Type", "text/html"}});
    } else if (path == "/silent") {
      ex.start(200, text);
      ex.send("x");
      ex.pause(60s);
    } else if (path == "/slow-redirect") {
      ex.pause(3s);
      ex.respond(302, "", {{"Location", "/drip"}});
    } else if (path == "/drip") {
      bool stayed = ex.start(200, text);
      for (int i = 0; i < 240 && stayed; ++i) stayed = ex.send("d") && ex.pause(250ms);
      note(stayed);
    } else if (path == "/stall") {
      note(ex.pause(120s));
    } else {
      ex.respond(200, "page at " + path, text);
    }
  }

  void note(bool stayed) {
    std::lock_guard lock(mutex_);
    gone_ = !stayed;
    left_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable left_;
  bool gone_ = false;
  std::vector<HttpRequest> log_;
  HttpTestServer second_;  // on 127.0.0.2, which no fetch may reach
  HttpTestServer server_;
};

std::expected<web::WebFetchResult, web::Error> fetch(std::string url, std::optional<std::uint64_t> max = std::nullopt) {
  static const web::AddressPolicy policy = test_policy();
  return rt::block_on(web::fetch(std::move(url), max, policy));
}

std::string failure(const std::expected<web::WebFetchResult, web::Error>& r) {
  return r ? "fetched " + r->final_url : r.error().message();
}

}  // namespace

TEST(WebFetchAddresses, RefusedBlocks) {
  struct Case {
    const char* address;
    bool refused;
  };
  const Case cases[] = {
      // IPv4: every refused block at its edges, and public neighbours.
      {"0.0.0.0", true}, {"0.255.255.255", true}, {"1.0.0.0", false}, {"10.1.2.3", true}, {"11.0.0.1", false},
      {"100.63.255.255", false}, {"100.64.0.0", true}, {"100.127.255.255", true}, {"100.128.0.0", false},
      {"127.0.0.1", true}, {"127.255.255.255", true}, {"169.254.169.254", true}, {"169.253.0.1", false},
      {"172.15.255.255", false}, {"172.16.0.0", true}, {"172.31.255.255", true}, {"172.32.0.0", false},
      {"192.0.0.0", true}, {"192.0.0.9", true}, {"192.0.0.255", true}, {"192.0.1.0", false}, {"192.0.2.1", true},
      {"192.88.99.1", true}, {"192.88.100.1", false}, {"192.168.1.1", true}, {"192.169.0.1", false},
      {"198.17.255.255", false}, {"198.18.0.0", true}, {"198.19.255.255", true}, {"198.20.0.0", false},
      {"198.51.100.7", true}, {"203.0.113.9", true}, {"203.0.114.1", false}, {"223.255.255.255", false},
      {"224.0.0.1", true}, {"240.0.0.1", true}, {"255.255.255.255", true}, {"8.8.8.8", false},
      {"93.184.215.14", false},
      // IPv6, in its order: mapped addresses by the IPv4 table first...
      {"::ffff:192.168.1.1", true}, {"::ffff:127.0.0.1", true}, {"::ffff:8.8.8.8", false},
      // ...then everything outside 2000::/3...
      {"::", true}, {"::1", true}, {"::8.8.8.8", true}, {"64:ff9b::8.8.8.8", true}, {"fe80::1", true},
      {"fc00::1", true}, {"fd12:3456::1", true}, {"ff02::1", true}, {"1fff:ffff::1", true}, {"4000::1", true},
      // ...then the four blocks inside it.
      {"2001::1", true}, {"2001:1ff:ffff::1", true}, {"2001:200::1", false}, {"2001:db8::1", true},
      {"2001:db9::1", false}, {"2002::1", true}, {"2002:ffff::1", true}, {"2003::1", false}, {"3fff::1", true},
      {"3fff:fff::1", true}, {"3fff:1000::1", false}, {"2606:4700::1111", false}, {"2000::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(web::is_forbidden_addr(addr(c.address)), c.refused) << c.address;
}

TEST(WebFetch, RefusedBeforeAnySocketOpens) {
  Pages pages;
  const std::string port = std::to_string(pages.port());
  struct Case {
    std::string url, error;
  };
  const Case cases[] = {
      {"ftp://pages.test/file", "scheme ftp not allowed (only http/https)"},
      {"file:///etc/passwd", "scheme file not allowed (only http/https)"},
      {"not a url", "invalid url: relative URL without a base"},
      {"http://user@pages.test:" + port + "/", "invalid url: URL credentials are not allowed"},
      {"http://user:secret@pages.test:" + port + "/", "invalid url: URL credentials are not allowed"},
      {"http://:secret@pages.test:" + port + "/", "invalid url: URL credentials are not allowed"},
      {"http://10.1.2.3:8080/", "refusing to fetch a private or loopback address: 10.1.2.3 \u2192 10.1.2.3"},
      {"http://169.254.169.254/", "refusing to fetch a private or loopback address: 169.254.169.254 \u2192 169.254.169.254"},
      {"http://[::ffff:192.168.1.1]/",
       "refusing to fetch a private or loopback address: [::ffff:c0a8:101] \u2192 ::ffff:192.168.1.1"},
      {"http://127.0.0.2:" + std::to_string(pages.second().port()) + "/",
       "refusing to fetch a private or loopback address: 127.0.0.2 \u2192 127.0.0.2"},
      {"http://mixed.test/", "refusing to fetch a private or loopback address: mixed.test \u2192 10.0.0.1"},
      {"http://empty.test/", "request failed: empty.test did not resolve"},
      {"http://unknown.test/", "request failed: resolve unknown.test: Name or service not known"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(fetch(c.url)), c.error) << c.url;
  EXPECT_EQ(pages.server().connection_count(), 0u);
  EXPECT_EQ(pages.second().connection_count(), 0u);
}

TEST(WebFetch, EveryHopIsCheckedAgain) {
  Pages pages;
  struct Case {
    std::string path;
    std::string outcome;  // "fetched <final url>" or the error
    std::uint16_t status = 200;
  };
  const Case cases[] = {
      {"/redirect/301", "fetched " + pages.url("/page")},
      {"/redirect/302", "fetched " + pages.url("/page")},
      {"/redirect/303", "fetched " + pages.url("/page")},
      {"/redirect/307", "fetched " + pages.url("/page")},
      {"/redirect/308", "fetched " + pages.url("/page")},
      {"/chain/5", "fetched " + pages.url("/chain/0")},
      {"/chain/6", "request failed: too many redirects"},
      {"/dots/a/b", "fetched " + pages.url("/dots/c")},
      {"/nonascii", "invalid url: failed to convert header to a str"},
      {"/status/300", "fetched " + pages.url("/status/300"), 300},
      {"/status/304", "fetched " + pages.url("/status/304"), 304},
      {"/status/404", "fetched " + pages.url("/status/404"), 404},
      {"/no-location", "request failed: redirect has no Location"},
      {"/to/ftp", "scheme ftp not allowed (only http/https)"},
      {"/to/metadata", "refusing to fetch a private or loopback address: 169.254.169.254 \u2192 169.254.169.254"},
      {"/to/second", "refusing to fetch a private or loopback address: 127.0.0.2 \u2192 127.0.0.2"},
  };
  for (const auto& c : cases) {
    auto r = fetch(pages.url(c.path));
    EXPECT_EQ(failure(r), c.outcome) << c.path;
    if (r) {
      EXPECT_EQ(r->status, c.status) << c.path;
    }
  }
  EXPECT_EQ(fetch(pages.url("/status/404"))->content, "status page");
  // The sixth redirect of /chain/6 was refused without asking for /chain/0.
  int chain_zero = 0;
  for (const auto& req : pages.log()) chain_zero += req.target == "/chain/0";
  EXPECT_EQ(chain_zero, 1);
  EXPECT_EQ(pages.second().connection_count(), 0u);
}

TEST(WebFetch, BodyLimits) {
  Pages pages;
  struct Case {
    std::string path;
    std::optional<std::uint64_t> limit;
    std::size_t size;
    bool truncated;
  };
  const Case cases[] = {
      {"/big", std::nullopt, 1'048'576, true},   // the default
      {"/big", 5'000'000, 1'048'576, true},      // lowered to the largest
      {"/big", 0, 1, true},                      // 0 acts as 1
      {"/exact/1000", 1000, 1000, false},        // exactly the limit is whole
      {"/exact/1001", 1000, 1000, true},
      {"/exact/0", 0, 0, false},
      {"/svg", 5, 5, true},                      // the rendered marker is cut too
  };
  for (const auto& c : cases) {
    auto r = fetch(pages.url(c.path), c.limit);
    ASSERT_TRUE(r) << c.path << ": " << r.error().message();
    EXPECT_EQ(r->content.size(), c.size) << c.path;
    EXPECT_EQ(r->truncated, c.truncated) << c.path;
  }

  // Absolute links make the article longer than the body it came from: it is cut on a
  // character boundary.
  auto whole = fetch(pages.url("/article"));
  ASSERT_TRUE(whole) << whole.error().message();
  ASSERT_GT(whole->content.size(), kArticle.size() + 100) << whole->content;
  EXPECT_EQ(whole->kind, web::ContentKind::markdown);
  EXPECT_TRUE(whole->extracted);
  EXPECT_FALSE(whole->truncated);
  for (std::uint64_t limit = kArticle.size(); limit < kArticle.size() + 3; ++limit) {
    auto cut = fetch(pages.url("/article"), limit);
    ASSERT_TRUE(cut) << cut.error().message();
    EXPECT_TRUE(cut->truncated);
    EXPECT_LE(cut->content.size(), limit);
    EXPECT_GE(cut->content.size() + 3, limit);
    EXPECT_TRUE(korvelith_agent::util::utf8_prefix(cut->content, false)) << "cut inside a character";
    EXPECT_TRUE(whole->content.starts_with(cut->content));
  }
}

TEST(WebFetch, BodiesAreUtf8) {
  Pages pages;
  auto cut = fetch(pages.url("/cut"), 3);  // "aa" and the first byte of the euro sign
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(cut->content, "aa");
  EXPECT_TRUE(cut->truncated);
  EXPECT_EQ(fetch(pages.url("/cut"))->content, "aa\u20acb");
  EXPECT_EQ(failure(fetch(pages.url("/invalid"))), "response body not utf-8");
  EXPECT_EQ(failure(fetch(pages.url("/png"))), "response body not utf-8");
  auto svg = fetch(pages.url("/svg"));
  ASSERT_TRUE(svg);
  EXPECT_EQ(svg->kind, web::ContentKind::unsupported);
  EXPECT_EQ(svg->content_type, "image/svg+xml");
}

TEST(WebFetch, ResultFormsRequestHeadersAndNoProxy) {
  Pages pages;
  HttpTestServer proxy([](const HttpRequest&, HttpExchange& ex) { ex.respond(502, "proxied"); });
  korvelith_testing::ScopedEnv http_proxy("http_proxy", proxy.url());
  korvelith_testing::ScopedEnv https_proxy("HTTPS_PROXY", proxy.url());
  korvelith_testing::ScopedEnv all_proxy("ALL_PROXY", proxy.url());

  const std::string given = "HTTP://PAGES.TEST:" + std::to_string(pages.port());
  auto r = fetch(given);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->url, given);
  EXPECT_EQ(r->final_url, pages.url("/"));
  korvelith_core::json::OrderedJson j = *r;
  EXPECT_EQ(j.dump(), R"({"url":")" + given + R"(","final_url":")" + pages.url("/") +
                          R"(","status":200,"content_type":"text/plain; charset=utf-8","kind":"text","content":"page at /","truncated":false,"extracted":false})");

  auto log = pages.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].header("Host"), "pages.test:" + std::to_string(pages.port()));
  EXPECT_EQ(log[0].header("User-Agent"), std::string(web::kUserAgent));
  EXPECT_EQ(log[0].header("Accept"), "*/*");
  for (const char* absent : {"Accept-Encoding", "Accept-Language", "Cookie", "Referer"})
    EXPECT_EQ(log[0].header(absent), std::nullopt) << absent;
  EXPECT_EQ(proxy.connection_count(), 0u);
}

// A server that goes quiet after its headers trips the 5 s read limit.
TEST(WebFetch, SilentServerFailsTheRead) {
  Pages pages;
  auto r = fetch(pages.url("/silent"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), web::Error::Kind::RequestFailed);
  EXPECT_EQ(r.error().message(), "request failed: The server pages.test:" + std::to_string(pages.port()) +
                                     " stopped sending data.");
}

// A slow first hop and a body that keeps dripping: no single request runs past its own
// limits, but the fetch as a whole passes 20 s.
TEST(WebFetch, WholeFetchIsLimitedTo20Seconds) {
  Pages pages;
  const web::AddressPolicy policy = test_policy();
  auto r = rt::block_on(web::within_fetch_limit(web::fetch(pages.url("/slow-redirect"), std::nullopt, policy)));
  EXPECT_EQ(failure(r), "request failed: fetch timed out");
  EXPECT_TRUE(pages.client_left()) << "the dripping transfer must stop";
}

TEST(WebFetch, AbandonedFetchStopsItsTransferAndLeavesALookUpBehind) {
  Pages pages;
  // Abandoned while waiting for the response head: the stand-in sees its client go.
  {
    korvelith_core::CancelToken stop;
    const web::AddressPolicy policy = test_policy();
    std::thread canceller([&] {
      while (pages.log().empty()) std::this_thread::sleep_for(10ms);
      stop.cancel();
    });
    auto r = rt::block_on(korvelith_core::until_cancelled(stop, web::fetch(pages.url("/stall"), std::nullopt, policy)));
    canceller.join();
    EXPECT_FALSE(r);
    EXPECT_TRUE(pages.client_left()) << "the transfer must stop, not only the wait";
  }
  // Abandoned during a look-up that cannot be interrupted: the fetch ends at once and the
  // late answer is dropped.
  const std::size_t connections = pages.server().connection_count();
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false, released = false, finished = false;
  web::AddressPolicy stuck = test_policy();
  stuck.resolve = [&](const std::string&, std::uint16_t) -> std::expected<std::vector<web::Address>, std::string> {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait_for(lock, 60s, [&] { return released; });
    finished = true;
    changed.notify_all();
    return std::vector<web::Address>{kStandIn};
  };
  korvelith_core::CancelToken stop;
  std::thread canceller([&] {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 60s, [&] { return entered; });
    lock.unlock();
    stop.cancel();
  });
  auto r = rt::block_on(korvelith_core::until_cancelled(stop, web::fetch(pages.url("/page"), std::nullopt, stuck)));
  canceller.join();
  EXPECT_FALSE(r);
  {
    std::unique_lock lock(mutex);
    EXPECT_FALSE(finished) << "the fetch waited for the look-up";
    released = true;
    changed.notify_all();
    changed.wait_for(lock, 60s, [&] { return finished; });
  }
  EXPECT_EQ(pages.server().connection_count(), connections);
}

// The production policy reaches nothing on this machine's loopback, whatever the form.
TEST(WebFetch, ProductionRefusesLoopback) {
  Pages pages;
  const std::string port = std::to_string(pages.port());
  for (const std::string host : {"127.0.0.1", "[::1]"}) {
    auto r = rt::block_on(web::web_fetch("http://" + host + ":" + port + "/", std::nullopt));
    const std::string bare = host == "[::1]" ? "::1" : host;
    EXPECT_EQ(failure(r), "refusing to fetch a private or loopback address: " + host + " \u2192 " + bare);
  }
  auto local = rt::block_on(web::web_fetch("http://localhost:" + port + "/", std::nullopt));
  ASSERT_FALSE(local);
  EXPECT_TRUE(local.error().message().starts_with("refusing to fetch a private or loopback address: localhost \u2192 "))
      << local.error().message();
  // The same through the tool, as the model calls it.
  auto registry = korvelith_agent::tools::ToolRegistry::builtin();
  korvelith_agent::tools::ToolContext ctx;
  auto call = [&](korvelith_core::json::Json args) {
    return rt::block_on(run_fixture::dispatch_by_name(registry, ctx,
                                                      korvelith_agent::oai::ToolCall{"c1", "web_fetch", std::move(args)}));
  };
  auto refused = call({{"url", "  http://127.0.0.1:" + port + "/  "}});
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(refused.text,
            "Error: web_fetch failed: refusing to fetch a private or loopback address: 127.0.0.1 \u2192 127.0.0.1");
  for (auto args : {korvelith_core::json::Json::object(), korvelith_core::json::Json{{"url", "   "}},
                    korvelith_core::json::Json{{"url", 7}}})
    EXPECT_EQ(call(args).text, "Error: `url` is required");
  EXPECT_EQ(pages.server().connection_count(), 0u);
}

TEST(WebFetchTool, SchemaAndAnswers) {
  namespace builtin = korvelith_agent::tools::builtin;
  using korvelith_agent::tools::ToolClass;
  const builtin::WebFetch tool;
  const auto schema = tool.schema();
  EXPECT_EQ(schema.name, "web_fetch");
  EXPECT_TRUE(schema.description.starts_with("Fetch a URL over HTTP(S) and return its content."));
  EXPECT_TRUE(schema.description.ends_with("and the results web_search finds."));
  EXPECT_EQ(korvelith_core::json::dump(schema.parameters),
            R"({"additionalProperties":false,"properties":{"url":{"description":"Absolute http or https URL.","type":"string"}},"required":["url"],"type":"object"})");
  EXPECT_EQ(tool.tool_class(), ToolClass::ReadOnly);
  EXPECT_TRUE(tool.sends_out());
  EXPECT_TRUE(tool.available(korvelith_agent::tools::ToolContext{}));

  // The answer for what a fetch gave, in the order failure, type, status.
  Pages pages;
  struct Case {
    std::string path, text;
  };
  const Case cases[] = {
      {"/not-found", "Error: web_fetch: " + pages.url("/not-found") + " returned HTTP 404"},
      {"/svg", "Error: web_fetch: image/svg+xml is not supported (status 200)"},
      {"/png", "Error: web_fetch failed: response body not utf-8"},
      {"/chain/6", "Error: web_fetch failed: request failed: too many redirects"},
  };
  for (const auto& c : cases) {
    auto answer = builtin::web_fetch_answer(pages.url(c.path), fetch(pages.url(c.path), builtin::kWebFetchBodyLimit));
    EXPECT_TRUE(answer.is_error) << c.path;
    EXPECT_EQ(answer.text, c.text) << c.path;
  }
  // An unsupported type is named even with an error status.
  web::WebFetchResult odd;
  odd.status = 500;
  odd.kind = web::ContentKind::unsupported;
  odd.content_type = "image/png";
  EXPECT_EQ(builtin::web_fetch_answer("u", odd).text, "Error: web_fetch: image/png is not supported (status 500)");

  auto big = builtin::web_fetch_answer(pages.url("/big"), fetch(pages.url("/big"), builtin::kWebFetchBodyLimit));
  ASSERT_FALSE(big.is_error) << big.text;
  auto parsed = korvelith_core::json::Json::parse(big.text);
  EXPECT_EQ(parsed["content"].get<std::string>().size(), 524'288u);
  EXPECT_TRUE(parsed["truncated"].get<bool>());
  EXPECT_TRUE(big.text.starts_with(R"({"content":")"));
  EXPECT_TRUE(big.text.ends_with(R"(","extracted":false,"final_url":")" + pages.url("/big") +
                                 R"(","kind":"text","status":200,"truncated":true,"url":")" + pages.url("/big") +
                                 R"("})"));
}
