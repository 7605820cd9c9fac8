// The web commands as the page reaches them, driven through the built korvelithctl.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvelith_testing/command.hpp"
#include "korvelith_testing/http_server.hpp"

namespace {

using korvelith_testing::HttpExchange;
using korvelith_testing::HttpRequest;
using korvelith_testing::HttpTestServer;

korvelith_testing::CommandRun invoke(const std::string& command, const std::string& args) {
  return korvelith_testing::run_program(korvelith_testing::korvelithctl_path(), {"invoke", command, args});
}

// The command has no way to reach this machine's loopback: a live server there sees no
// connection, whatever form the address takes and whatever limit is asked.
TEST(WebFetchCommand, RefusesLoopbackWithTheProductionPolicy) {
  HttpTestServer standin([](const HttpRequest&, HttpExchange& ex) { ex.respond(200, "should not be read"); });
  const std::string port = std::to_string(standin.port());
  const std::string refusal = "refusing to fetch a private or loopback address: ";
  struct Case {
    std::string args, err;
  };
  const std::vector<Case> cases = {
      {R"({"url":"http://127.0.0.1:)" + port + R"(/"})", refusal + "127.0.0.1 \u2192 127.0.0.1\n"},
      {R"({"url":"http://[::1]:)" + port + R"(/","maxBytes":0})", refusal + "[::1] \u2192 ::1\n"},
      {R"({"url":"http://127.0.0.1:)" + port + R"(/","maxBytes":5000000})", refusal + "127.0.0.1 \u2192 127.0.0.1\n"},
      {R"({"url":"http://127.0.0.1:)" + port + R"(/","maxBytes":null})", refusal + "127.0.0.1 \u2192 127.0.0.1\n"},
      {R"({"url":"ftp://127.0.0.1/"})", "scheme ftp not allowed (only http/https)\n"},
  };
  for (const auto& c : cases) {
    auto r = invoke("web_fetch", c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
  }
  auto local = invoke("web_fetch", R"({"url":"http://localhost:)" + port + R"(/"})");
  EXPECT_EQ(local.status, 1);
  EXPECT_TRUE(local.err.starts_with(refusal + "localhost \u2192 ")) << local.err;
  EXPECT_EQ(standin.connection_count(), 0u);

  // Arguments that cannot be decoded never reach the fetch.
  for (const char* args : {R"({"url":"http://a.test/","maxBytes":-1})", R"({"url":"http://a.test/","maxBytes":1.5})",
                           R"({"maxBytes":1})"}) {
    auto r = invoke("web_fetch", args);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_TRUE(r.err.starts_with("invalid args `")) << r.err;
  }
}

}  // namespace
