// The web commands as the page reaches them, driven through the built korvelithctl.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvelith_testing/command.hpp"
#include "korvelith_testing/http_server.hpp"
#include "search_standin/search_standin.hpp"

namespace {

using korvelith_testing::HttpExchange;
using korvelith_testing::HttpRequest;
using korvelith_testing::HttpTestServer;

// Runs the command-line program as a separate process with a command name and one JSON argument,
// then compares its exit status, standard output and standard error. A success exits 0 with a line
// of JSON; a refusal exits 1 with its text on the error stream. HTTP servers inside the test
// process take the place of real sites, and their counts of connections or requests show whether a
// call reached them.
korvelith_testing::CommandRun invoke(const std::string& command, const std::string& args) {
  return korvelith_testing::run_program(korvelith_testing::korvelithctl_path(), {"invoke", command, args});
}

// The command has no way to reach this machine's loopback: a live server there sees no
// connection, whatever form the address takes and whatever limit is asked.
TEST(WebFetchCommand, RefusesLoopbackWithTheProductionPolicy) {
  // The 200 and its body matter: a fetch that got through would exit 0 and print, breaking the
  // status and output checks too.
  HttpTestServer standin([](const HttpRequest&, HttpExchange& ex) { ex.respond(200, "should not be read"); });
  const std::string port = std::to_string(standin.port());
  const std::string refusal = "refusing to fetch a private or loopback address: ";
  struct Case {
    std::string args, err;
  };
  // Absent, zero, large and null limits all give the same refusal, which names the host as written
  // and then the address, so [::1] loses its brackets after the arrow. The ftp case also points at
  // loopback, yet its error is about the scheme: that check comes first.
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

// The command over the owner's SearXNG, the one engine a test may point at loopback.
TEST(WebSearchCommand, SearchesThroughTheOwnersSearxng) {
  search_standin::SearchStandin searxng({
      {"/search", 200, "application/json",
       R"({"results":[{"url":"https://a.example/","title":"A","content":"first"},{"url":"http://www.a.example/#x","title":"A again","content":"the longer snippet"}],"answers":["A","A","B","A"]})"},
  });
  const std::string config = R"({"engines":[],"searxng_url":")" + searxng.url("/") + R"("})";
  auto r = invoke("web_search", R"({"query":"  rust  ","timeRange":" Week ","probe":null,"config":)" + config + "}");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            R"({"query":"rust","results":[{"title":"A","url":"https://a.example/","snippet":"first","engines":["searxng"]}],)"
            R"("answers":["A","B","A"],"engines":[{"engine":"searxng","ok":true,"count":2}]})"
            "\n");
  ASSERT_EQ(searxng.requests().size(), 1u);
  // Query and range are sent trimmed, the range also in lower case.
  EXPECT_EQ(searxng.requests()[0].query, "q=rust&format=json&time_range=week");

  struct Case {
    std::string args;
    int status;
    std::string out, err;
  };
  // The first case has both a blank query and a bad range and reports the range, which fixes the
  // order of the checks. A blank range counts as none, so the fourth case falls through to the
  // empty query. A blank searxng_url with no engines is a success with nothing found, and the
  // answers key is then left out.
  const std::vector<Case> cases = {
      {R"({"query":"  ","timeRange":"fortnight","config":{}})", 1, "",
       "time_range must be day, week, month or year, not \"fortnight\"\n"},
      {R"({"query":"x","timeRange":" a\"b ","config":{}})", 1, "",
       "time_range must be day, week, month or year, not \"a\\\"b\"\n"},
      {R"({"query":" \t ","config":{}})", 1, "", "query is empty\n"},
      {R"({"query":" \t ","timeRange":"  ","config":{}})", 1, "", "query is empty\n"},
      {R"({"query":"x","timeRange":"","config":{"engines":[],"searxng_url":" "}})", 0,
       "{\"query\":\"x\",\"results\":[],\"engines\":[]}\n", ""},
  };
  for (const auto& c : cases) {
    auto got = invoke("web_search", c.args);
    EXPECT_EQ(got.status, c.status) << c.args;
    EXPECT_EQ(got.out, c.out) << c.args;
    EXPECT_EQ(got.err, c.err) << c.args;
  }
  for (const char* args : {R"({"query":"x","config":{"engines":["google"]}})", R"({"query":"x"})",
                           R"({"query":"x","config":{"max_results":-1}})", R"({"query":"x","config":{},"probe":"yes"})"}) {
    auto got = invoke("web_search", args);
    EXPECT_EQ(got.status, 1) << args;
    EXPECT_TRUE(got.err.starts_with("invalid args `")) << got.err;
  }
  EXPECT_EQ(searxng.requests().size(), 1u);
}

}  // namespace
