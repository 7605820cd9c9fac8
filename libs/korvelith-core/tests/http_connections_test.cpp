// asio recycles coroutine frames through its own operator new/delete pair, which GCC 12
// cannot match up and reports as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "korvelith_core/http_connections.hpp"

#include <gtest/gtest.h>

#include "korvelith_testing/http_server.hpp"
#include "korvelith_testing/testing.hpp"

namespace http = korvelith_core::http;
namespace rt = korvelith_core::rt;
using korvelith_testing::HttpExchange;
using korvelith_testing::HttpRequest;
using korvelith_testing::HttpTestServer;

namespace {

void echo(const HttpRequest& req, HttpExchange& ex) { ex.respond(200, req.method + " " + req.target + " " + req.body); }

// Runs one request on a shared client to its end. The request is moved into the coroutine's frame,
// while the client is only referred to, which holds because block_on returns after the coroutine
// is done. The task is first stored and then awaited, so the call and the await are separate
// steps.
std::expected<http::Response, http::Error> fetch(const http::Client& client, http::Request request) {
  return rt::block_on([](const http::Client& c, http::Request r) -> rt::Task<std::expected<http::Response, http::Error>> {
    auto fetching = c.fetch(std::move(r));
    co_return co_await std::move(fetching);
  }(client, std::move(request)));
}

// Reuse is read off the server's connection count, which goes from 1 to 3 to 4 as the kinds of
// client take turns.
TEST(HttpConnections, AClientKeepsItsConnectionAcrossRequestsWhereThePlainFetchOpensOneEach) {
  auto identity = korvelith_testing::TlsIdentity::self_signed();
  HttpTestServer server(echo, identity);
  korvelith_testing::TempDir dir;
  http::Options options;
  options.ca_file = korvelith_testing::write_file(dir / "ca.pem", identity.cert_pem);

  auto client = http::Client::create(options);
  ASSERT_TRUE(client);
  for (int i = 0; i < 3; ++i) {
    auto res = fetch(**client, http::Request("POST", server.url("/p"), {}, std::to_string(i)));
    ASSERT_TRUE(res) << res.error().detail;
    EXPECT_EQ(res->body, "POST /p " + std::to_string(i));
  }
  // Three requests, one connection: the TLS session opened for the first carried the other two.
  EXPECT_EQ(server.connection_count(), 1u);

  // The plain fetch never reuses one, and another client has connections of its own.
  ASSERT_TRUE(rt::block_on(http::fetch(http::Request(server.url("/q")), options)));
  ASSERT_TRUE(rt::block_on(http::fetch(http::Request(server.url("/q")), options)));
  // One from the client plus one for each of the two plain fetches.
  EXPECT_EQ(server.connection_count(), 3u);
  auto other = http::Client::create(options);
  ASSERT_TRUE(other);
  ASSERT_TRUE(fetch(**other, http::Request(server.url("/r"))));
  EXPECT_EQ(server.connection_count(), 4u);

  // Its options hold for every request: a server it does not trust is refused.
  auto strict = http::Client::create({});
  // Creating the client succeeds without a CA file; the lack of trust shows only when it connects.
  ASSERT_TRUE(strict);
  auto refused = fetch(**strict, http::Request(server.url("/s")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, http::Error::Kind::Tls);
}

TEST(HttpConnections, PinnedNamesAreRefused) {
  http::Options options;
  // A client is refused at creation if its options fix a name to given addresses, so no request is
  // needed to see the error.
  options.resolve_to = http::Options::Pin{"example.org", 443, {boost::asio::ip::make_address("127.0.0.1")}};
  auto client = http::Client::create(options);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, http::Error::Kind::InvalidRequest);
}

}  // namespace
