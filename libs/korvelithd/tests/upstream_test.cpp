#include "korvelithd/upstream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/strand.hpp>
#include <korvelith_core/runtime.hpp>
#include <korvelith_testing/http_server.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

namespace rt = korvelith_core::rt;
namespace khttp = korvelith_core::http;
using korvelith_testing::HttpExchange;
using korvelith_testing::HttpRequest;
using korvelith_testing::HttpTestServer;
using Kind = khttp::Error::Kind;

struct Outcome {
  long status = 0;
  std::string body;
  std::vector<std::string> pieces;
  std::optional<khttp::Error> error;  // of the open or of a read
  bool opened = false;
};

rt::Task<Outcome> exchange(std::shared_ptr<korvelithd::upstream::Pool> pool, std::uint16_t port, std::string method,
                           khttp::Headers headers, std::chrono::seconds head_wait, korvelith_core::CancelToken token) {
  Outcome out;
  auto opening = pool->open(port, std::move(method), "/v1/chat/completions?x=1", std::move(headers), R"({"a":1})",
                            head_wait, token);
  auto stream = co_await std::move(opening);
  if (!stream) {
    out.error = stream.error();
    co_return out;
  }
  out.opened = true;
  out.status = stream->status();
  for (;;) {
    auto reading = stream->next();
    auto piece = co_await std::move(reading);
    if (!piece) {
      out.error = piece.error();
      break;
    }
    if (!*piece) break;
    out.pieces.push_back(**piece);
    out.body += **piece;
  }
  co_return out;
}

Outcome run(const std::shared_ptr<korvelithd::upstream::Pool>& pool, const HttpTestServer& server,
            std::string method = "POST", khttp::Headers headers = {}, std::chrono::seconds head_wait = std::chrono::seconds(5),
            korvelith_core::CancelToken token = {}) {
  return rt::block_on(exchange(pool, static_cast<std::uint16_t>(server.port()), std::move(method), std::move(headers),
                               head_wait, std::move(token)));
}

std::shared_ptr<korvelithd::upstream::Pool> pool_with(std::chrono::seconds read_timeout = std::chrono::seconds(5)) {
  return std::make_shared<korvelithd::upstream::Pool>(std::chrono::seconds(2), read_timeout);
}

// The request goes out as the model server expects it, the streamed pieces come back in
// order, and the next requests go over the connections already made.
TEST(Upstream, StreamsAnAnswerAndKeepsItsConnection) {
  std::mutex mu;
  std::vector<HttpRequest> seen;
  HttpTestServer server([&](const HttpRequest& req, HttpExchange& ex) {
    {
      std::lock_guard lock(mu);
      seen.push_back(req);
    }
    ex.start(200, {{"Content-Type", "text/event-stream"}});
    ex.send("data: one\n\n");
    ex.pause(std::chrono::milliseconds(20));
    ex.send("data: two\n\n");
    ex.finish();
  });
  auto pool = pool_with();
  for (int i = 0; i < 3; ++i) {
    auto out = run(pool, server, "POST", {{"X-Kept", khttp::HeaderValue(std::string("yes"))}});
    ASSERT_FALSE(out.error) << out.error->message;
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, "data: one\n\ndata: two\n\n");
    EXPECT_GE(out.pieces.size(), 2u);  // each piece as it came, not the body joined
  }
  // The first connection, and the one made ahead while the first answer streamed.
  EXPECT_EQ(server.connection_count(), 2u);
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/v1/chat/completions?x=1");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(seen[0].header("x-kept").value_or(""), "yes");
  EXPECT_EQ(seen[0].header("content-length").value_or(""), "7");
  EXPECT_THAT(seen[0].header("host").value_or(""), ::testing::StartsWith("127.0.0.1:"));
}

// A kept connection the server closed is not used (closed after its answer), or is
// replaced once when the server closes it on the request without an answer; a new
// connection that fails so is the request's failure.
TEST(Upstream, AConnectionClosedByTheServerIsReplacedOnce) {
  std::atomic<int> calls{0};
  std::atomic<bool> refuse{false};
  HttpTestServer server([&](const HttpRequest&, HttpExchange& ex) {
    const int n = ++calls;
    if (refuse.load()) return ex.drop();
    if (n == 2) return ex.drop();  // on a kept connection: nothing of an answer came
    ex.respond(200, "ok");
    if (n == 1) ex.drop();  // answered, then closed while kept
  });
  auto pool = pool_with();
  auto first = run(pool, server);
  ASSERT_FALSE(first.error) << first.error->message;
  // The server's close, and the connection made ahead, are in by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto second = run(pool, server);  // its kept connection is closed: another one
  ASSERT_FALSE(second.error) << second.error->message;
  EXPECT_EQ(second.body, "ok");
  EXPECT_EQ(calls.load(), 3);
  // Nothing kept is left to fail on: a new connection closed without an answer fails.
  auto fresh = pool_with();
  refuse = true;
  auto refused = run(fresh, server);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->kind, Kind::Transfer);
}

// A server that sends no head, or stops in the middle of a body, is given up after its
// wait; a body cut short fails after what did come; a cancelled wait ends at once.
TEST(Upstream, StallsCutsAndCancelsEndTheAnswerWithTheirError) {
  HttpTestServer server([&](const HttpRequest& req, HttpExchange& ex) {
    if (req.header("x-case") == "no-head") return (void)ex.pause(std::chrono::seconds(30));
    ex.start(200, {{"Content-Type", "text/event-stream"}});
    ex.send("data: one\n\n");
    if (req.header("x-case") == "stall") return (void)ex.pause(std::chrono::seconds(30));
    ex.drop();
  });
  auto pool = pool_with(std::chrono::seconds(1));
  auto with_case = [](std::string name) {
    return khttp::Headers{{"X-Case", khttp::HeaderValue(std::move(name))}};
  };
  auto no_head = run(pool, server, "POST", with_case("no-head"), std::chrono::seconds(1));
  ASSERT_TRUE(no_head.error);
  EXPECT_FALSE(no_head.opened);
  EXPECT_EQ(no_head.error->kind, Kind::Stalled);

  auto stall = run(pool, server, "POST", with_case("stall"));
  ASSERT_TRUE(stall.error);
  EXPECT_EQ(stall.body, "data: one\n\n");
  EXPECT_EQ(stall.error->kind, Kind::Stalled);

  auto cut = run(pool, server, "POST", with_case("cut"));
  ASSERT_TRUE(cut.error);
  EXPECT_EQ(cut.body, "data: one\n\n");
  EXPECT_EQ(cut.error->kind, Kind::Transfer);

  korvelith_core::CancelToken token;
  std::thread canceller([token] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    token.cancel();
  });
  auto cancelled = run(pool, server, "POST", with_case("no-head"), std::chrono::seconds(60), token);
  canceller.join();
  ASSERT_TRUE(cancelled.error);
  EXPECT_EQ(cancelled.error->kind, Kind::Cancelled);
}

// Connections are kept by the pool whichever thread made them: one made on one connection
// thread serves the next request on another.
TEST(Upstream, AConnectionMadeOnOneThreadServesARequestOnAnother) {
  HttpTestServer server([&](const HttpRequest&, HttpExchange& ex) {
    ex.start(200, {{"Content-Type", "text/event-stream"}});
    ex.send("data: one\n\n");
    ex.finish();
  });
  auto pool = pool_with();
  auto a = rt::hold_connection_thread(rt::connection_executor());
  auto b = rt::hold_connection_thread(a.executor());  // the other thread: `a` serves one already
  ASSERT_NE(a.executor(), b.executor());
  auto on = [&](const rt::Executor& ex) {
    return boost::asio::co_spawn(boost::asio::make_strand(ex),
                                 exchange(pool, static_cast<std::uint16_t>(server.port()), "POST", {},
                                          std::chrono::seconds(5), {}),
                                 boost::asio::use_future)
        .get();
  };
  auto first = on(a.executor());
  ASSERT_FALSE(first.error) << first.error->message;
  for (int i = 0; i < 500 && pool->idle_count_for_tests() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(pool->idle_count_for_tests(), 2u);  // the first connection, and the one made ahead
  for (int i = 0; i < 2; ++i) {
    auto next = on(b.executor());
    ASSERT_FALSE(next.error) << next.error->message;
    EXPECT_EQ(next.body, "data: one\n\n");
  }
  EXPECT_EQ(server.connection_count(), 2u) << "a kept connection was given up instead of moved";
}

// A few interim answers before the head are read past; a server that keeps sending them is
// not answering.
TEST(Upstream, InterimAnswersAreReadPastUpToAFew) {
  HttpTestServer server([](const HttpRequest& req, HttpExchange& ex) {
    const int n = std::stoi(std::string(req.header("x-interim").value_or("0")));
    std::string raw;
    for (int i = 0; i < n; ++i) raw += "HTTP/1.1 100 Continue\r\n\r\n";
    raw += "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    ex.send_raw(raw);
    ex.drop();
  });
  auto with = [](int n) { return khttp::Headers{{"X-Interim", khttp::HeaderValue(std::to_string(n))}}; };
  auto eight = run(pool_with(), server, "POST", with(8));
  ASSERT_FALSE(eight.error) << eight.error->message;
  EXPECT_EQ(eight.status, 200);
  EXPECT_EQ(eight.body, "ok");
  auto nine = run(pool_with(), server, "POST", with(9));
  ASSERT_TRUE(nine.error);
  EXPECT_FALSE(nine.opened);
  EXPECT_EQ(nine.error->kind, Kind::Transfer);
}

TEST(Upstream, RefusesARequestThatWouldSplitItsHead) {
  HttpTestServer server([](const HttpRequest&, HttpExchange& ex) { ex.respond(200, "ok"); });
  auto pool = pool_with();
  for (auto headers : {khttp::Headers{{"X-A", khttp::HeaderValue(std::string("a\r\nX-B: b"))}},
                       khttp::Headers{{"X A", khttp::HeaderValue(std::string("a"))}},
                       // Where the body ends is the pool's to say.
                       khttp::Headers{{"Transfer-Encoding", khttp::HeaderValue(std::string("chunked"))}},
                       khttp::Headers{{"content-length", khttp::HeaderValue(std::string("0"))}}}) {
    auto out = run(pool, server, "POST", std::move(headers));
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->kind, Kind::InvalidRequest);
  }
  auto bad_method = run(pool, server, "PO ST");
  ASSERT_TRUE(bad_method.error);
  EXPECT_EQ(bad_method.error->kind, Kind::InvalidRequest);
  for (std::string target : {"/a b", "/a\r\nX-B: b", "x/y", ""}) {
    auto opened = rt::block_on(pool->open(static_cast<std::uint16_t>(server.port()), "GET", target, {}, "",
                                          std::chrono::seconds(5), {}));
    ASSERT_FALSE(opened) << target;
    EXPECT_EQ(opened.error().kind, Kind::InvalidRequest) << target;
  }
  EXPECT_EQ(server.request_count(), 0u);
  // A HEAD answer has no body, whatever its length says.
  HttpTestServer heads([](const HttpRequest&, HttpExchange& ex) { ex.respond(200, "twelve bytes"); });
  auto head = run(pool, heads, "HEAD");
  ASSERT_FALSE(head.error) << head.error->message;
  EXPECT_EQ(head.body, "");
}

}  // namespace
