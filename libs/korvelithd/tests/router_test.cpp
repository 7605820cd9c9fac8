/*
 * Sends requests through curl to a server built with the daemon's own routes and checks which
 * layer answers: the key check, the Host and Origin check, the body limit, the route table or the
 * handler. The first argument of `make_state` picks the mode, with a key, with an empty key or
 * with none, and the same state goes to both the router and `Served`. Tables of `Case` rows are
 * played by `run_cases`, one curl run a row. The path-parameter test asks the router for its plan
 * without a socket, and the last two tests call plain functions.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <korvelith_core/json.hpp>
#include <korvelith_testing/testing.hpp>

#include <string>
#include <vector>

#include "korvelithd/auth.hpp"
#include "korvelithd/router.hpp"
#include "korvelithd/routes.hpp"
#include "support/daemon_harness.hpp"

namespace {

using daemon_test::curl;
using daemon_test::make_state;
using daemon_test::Served;
using ::testing::HasSubstr;
namespace json = korvelith_core::json;

// Rows fill these fields by position, and most are strings, so two values in the wrong order still
// compile and just test something else.
struct Case {
  std::string name;
  std::string method;
  std::string path;
  // Whole header lines in curl's own syntax, where a line without a value has a special meaning.
  std::vector<std::string> headers;
  int status;
  std::string code;     // of the JSON error; empty: not checked
  std::string message;  // a part of the body
};

// With a `code` the expected text is sought in the message of the JSON error, otherwise in the raw
// body. A failed row is reported by name and the rest still run.
void run_cases(Served& served, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-X", c.method};
    for (const auto& h : c.headers) {
      args.push_back("-H");
      args.push_back(h);
    }
    auto r = curl(served.url(c.path), args);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    std::string text = r.body;
    if (!c.code.empty()) {
      auto body = json::Json::parse(r.body, nullptr, false);
      EXPECT_EQ(body["error"]["code"], c.code) << c.name << ": " << r.body;
      // The parsed message has its escapes undone, so a row can expect plain quotes, as in
      // `refusing Host "::1"`, where the raw body has a backslash before each.
      if (body["error"]["message"].is_string()) text = body["error"]["message"];
    }
    EXPECT_THAT(text, HasSubstr(c.message)) << c.name;
  }
}

// Must carry the same key that the tests pass to `make_state`.
const std::string kBearer = "Authorization: Bearer sekrit";

// The header name and the scheme are matched without regard to case, the key byte for byte, with
// exactly one space before it. The key check runs before the catch-all: "/v1/healthz" is no route,
// yet without a key it gives 401, and 409 with one. A known path asked with another method gives
// 405 and does not fall through to the catch-all.
TEST(RouterAuth, KeyChecksAndRoutingAtTheRootAndUnderV1) {
  auto state = make_state("sekrit");
  Served s(korvelithd::router::build(state), state);
  // "/sync/assets/missing" shows that a fixed segment beats a parameter: had the parameter route
  // taken it, the answer would be 404 `sync_disabled`, as for "/v1/sync/assets/abc", not 405.
  run_cases(s, {
      {"healthz needs no key", "GET", "/healthz", {}, 200, "", "\"status\":\"ok\""},
      {"lower-case header name", "GET", "/connection", {"authorization: Bearer sekrit"}, 200, "", "\"addresses\":[]"},
      {"v1 copy", "GET", "/v1/connection", {kBearer}, 200, "", "\"tls_pin\":null"},
      {"lower-case scheme", "GET", "/connection", {"Authorization: bearer sekrit"}, 200, "", "\"addresses\":[]"},
      {"upper-case scheme", "GET", "/connection", {"Authorization: BEARER sekrit"}, 200, "", "\"addresses\":[]"},
      {"key in another case", "GET", "/connection", {"Authorization: Bearer SEKRIT"}, 401, "unauthorized",
       "missing or invalid Authorization: Bearer <key>"},
      {"another scheme", "GET", "/connection", {"Authorization: Basic3 sekrit"}, 401, "unauthorized", ""},
      {"two spaces", "GET", "/connection", {"Authorization: Bearer  sekrit"}, 401, "unauthorized", ""},
      {"one character longer", "GET", "/connection", {"Authorization: Bearer sekritt"}, 401, "unauthorized", ""},
      {"no header", "GET", "/models", {}, 401, "unauthorized", ""},
      {"v1 healthz is no route", "GET", "/v1/healthz", {kBearer}, 409, "no_model_loaded", "no model is loaded"},
      {"v1 healthz behind the key", "GET", "/v1/healthz", {}, 401, "unauthorized", ""},
      {"unknown path to the catch-all", "POST", "/v1/whatever", {kBearer}, 409, "no_model_loaded", ""},
      {"listed path, other method", "GET", "/chat/completions", {kBearer}, 405, "", ""},
      {"listed path under v1", "GET", "/v1/chat/completions", {kBearer}, 405, "", ""},
      {"static segment before a parameter", "GET", "/sync/assets/missing", {kBearer}, 405, "", ""},
      {"parameter route", "GET", "/v1/sync/assets/abc", {kBearer}, 404, "sync_disabled", ""},
      {"sync state at both places", "GET", "/sync/state", {kBearer}, 404, "sync_disabled", ""},
      {"sync state under /v1", "GET", "/v1/sync/state", {kBearer}, 404, "sync_disabled", ""},
      {"rest parameter", "GET", "/assistant/memory/notes/a.md", {kBearer}, 404, "assistant_disabled", ""},
      {"healthz refuses other methods", "POST", "/healthz", {}, 405, "", ""},
  });

  // Compared whole, so the order of the fields and the error type are fixed too.
  auto refused = curl(s.url("/models"));
  EXPECT_EQ(refused.body,
            R"({"error":{"code":"unauthorized","message":"missing or invalid Authorization: Bearer <key>",)"
            R"("type":"authentication_error"}})");
  auto not_allowed = curl(s.url("/models/config"), {"-X", "DELETE", "-H", kBearer});
  EXPECT_THAT(not_allowed.headers, HasSubstr("Allow: POST,PUT")) << not_allowed.headers;
}

// An empty key is not the same as no key: the guarded routes refuse even a request with a bearer,
// and the message names the cause.
TEST(RouterAuth, EmptyKeyRefusesEverythingButHealth) {
  auto state = make_state("");
  Served s(korvelithd::router::build(state), state);
  const std::string empty = "this server has an empty API key configured; refusing every request";
  run_cases(s, {
      {"healthz", "GET", "/healthz", {}, 200, "", "ok"},
      {"empty bearer", "GET", "/connection", {"Authorization: Bearer "}, 401, "unauthorized", empty},
      {"any bearer", "GET", "/models", {kBearer}, 401, "unauthorized", empty},
  });
}

TEST(RouterAuth, WithoutKeyOnlyLoopbackHostsAndOrigins) {
  auto state = make_state(std::nullopt);
  Served s(korvelithd::router::build(state), state);
  const std::string host_msg = "this server has no API key and answers only to loopback names";
  const std::string origin_msg = "this server has no API key";
  // curl sends `Host;` as a header with an empty value, which is refused, and takes `Host:` as an
  // order to leave the header out, which passes. A bare "::1" fails because cutting its port
  // leaves ":", so an IPv6 host needs its brackets.
  run_cases(s, {
      {"ip and port", "GET", "/models", {"Host: 127.0.0.1:8192"}, 200, "", ""},
      {"localhost", "GET", "/models", {"Host: localhost"}, 200, "", ""},
      {"bracketed v6", "GET", "/models", {"Host: [::1]:8192"}, 200, "", ""},
      {"capitals", "GET", "/models", {"Host: LOCALHOST"}, 200, "", ""},
      {"bare v6", "GET", "/models", {"Host: ::1"}, 403, "forbidden_host", "refusing Host \"::1\": " + host_msg},
      {"lan name", "GET", "/models", {"Host: studio.lan:8192"}, 403, "forbidden_host",
       "refusing Host \"studio.lan:8192\""},
      {"empty host", "GET", "/models", {"Host;"}, 403, "forbidden_host", "refusing Host \"\""},
      {"no host at all", "GET", "/models", {"Host:"}, 200, "", ""},
      {"loopback origin", "GET", "/models", {"Origin: http://localhost:5173"}, 200, "", ""},
      {"app page origin", "GET", "/models", {"Origin: korvelith://localhost"}, 200, "", ""},
      {"app page origin over http", "GET", "/models", {"Origin: https://Korvelith.localhost"}, 200, "", ""},
      {"null origin", "GET", "/models", {"Origin: null"}, 403, "forbidden_host",
       "refusing cross-site request from origin \"null\": " + origin_msg},
      {"other site", "GET", "/models", {"Origin: https://evil.example"}, 403, "forbidden_host", "evil.example"},
      {"scheme in capitals", "GET", "/models", {"Origin: HTTP://localhost"}, 403, "forbidden_host", ""},
      {"healthz outside the layer", "GET", "/healthz", {"Host: studio.lan"}, 200, "", ""},
  });

  // The flag lifts the name check: the same kind of Host that got 403 above now gets 200.
  korvelithd::config::Cli open;
  open.allow_unauthenticated = true;
  auto open_state = make_state(std::nullopt, open);
  Served o(korvelithd::router::build(open_state), open_state);
  run_cases(o, {{"allowed unauthenticated", "GET", "/models", {"Host: studio.lan"}, 200, "", ""}});
}

TEST(RouterAuth, BodyLimitsPerRouteAndNoBodyReadBeforeTheKey) {
  korvelithd::config::FileConfig file;
  // The small file is 1001 bytes, one more than this, so the push route refuses it on its own
  // limit.
  file.sync.max_push_bytes = 1000;
  auto state = make_state("sekrit", {}, file);
  Served s(korvelithd::router::build(state), state);
  korvelith_testing::TempDir dir;
  auto big = korvelith_testing::write_file(dir / "big", std::string(3u << 20, 'x'));
  auto small = korvelith_testing::write_file(dir / "small", std::string(1001, 'x'));
  const std::string limit = "Failed to buffer the request body: length limit exceeded";
  auto post = [&](const std::string& path, const std::filesystem::path& body, bool key) {
    std::vector<std::string> args = {"-X", "POST", "--data-binary", "@" + body.string()};
    if (key) args.insert(args.end(), {"-H", kBearer});
    return curl(s.url(path), args);
  };
  auto over_default = post("/chat/completions", big, true);
  EXPECT_EQ(over_default.status, 413);
  EXPECT_EQ(over_default.body, limit);
  // The transcription route keeps a limit of its own, far above the default: a body of
  // 3 MiB that is no form is refused as no form, not as too large.
  EXPECT_EQ(post("/audio/transcriptions", big, true).status, 400);
  EXPECT_EQ(post("/v1/sync/push", small, true).status, 413);
  // The same oversized body without the key gives 401, not 413, so the key is checked before the
  // limit comes into play.
  EXPECT_EQ(post("/chat/completions", big, false).status, 401);

  // The route outside the key check takes no body at all, whatever its framing.
  for (std::vector<std::string> framing : {std::vector<std::string>{}, {"-H", "Transfer-Encoding: chunked"}}) {
    // `--data-binary` alone would make curl send a POST, which this route answers with 405; `-X
    // GET` keeps the method.
    std::vector<std::string> args = {"-X", "GET", "--data-binary", "@" + small.string()};
    // The chunked round sends no Content-Length, so the refusal cannot rest on a declared size.
    args.insert(args.end(), framing.begin(), framing.end());
    auto health = curl(s.url("/healthz"), args);
    EXPECT_EQ(health.status, 413) << framing.size();
    EXPECT_EQ(health.body, limit);
  }
  EXPECT_EQ(curl(s.url("/healthz")).status, 200);
}

TEST(RouterPlan, PathParametersArePercentDecoded) {
  auto state = make_state(std::nullopt);
  auto router = korvelithd::router::build(state);
  auto plan_for = [&](std::string target) {
    korvelithd::http::Message head{korvelithd::router::Verb::put, target, 11};
    // The state has no key, so the plan passes the loopback check only with such a Host.
    head.set(boost::beast::http::field::host, "127.0.0.1");
    return router->plan(*state, head);
  };
  auto memory = plan_for("/v1/assistant/memory/notes%2Fdeep/caf%C3%A9.md?x=1");
  // A plan that already holds an answer ends the request there; one without it carries the matched
  // parameters on.
  ASSERT_FALSE(memory.answer);
  ASSERT_EQ(memory.params.size(), 1u);
  // One parameter takes the rest of the path. `%2F` turns into a slash, `%C3%A9` into one accented
  // letter, and the query is left out.
  EXPECT_EQ(memory.params[0], (std::pair<std::string, std::string>{"file", "notes/deep/café.md"}));

  // The byte FF never occurs in UTF-8, so the decoded value is refused while planning, before a
  // handler is chosen.
  auto bad = plan_for("/assistant/memory/%FF");
  ASSERT_TRUE(bad.answer);
  EXPECT_EQ(static_cast<int>(bad.answer->message.result()), 400);
  EXPECT_EQ(bad.answer->message.body(), "Invalid URL: Invalid UTF-8 in `file`");
}

// The part after the last colon goes when it holds nothing but digits, or nothing at all: "host:"
// becomes "host", "host:80a" stays whole. An opening bracket without its partner leaves the text
// unchanged.
TEST(RouterAuth, StripPort) {
  using korvelithd::auth::strip_port;
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"localhost:8192", "localhost"}, {"[::1]:8192", "[::1]"}, {"[::1", "[::1"}, {"::1", ":"},
           {"host:", "host"}, {"host:80a", "host:80a"}, {"plain", "plain"}})
    EXPECT_EQ(strip_port(in), out) << in;
}

// 401 has a type of its own, the 5xx codes shown are server errors, and the others here count as
// the client's. Quotes in the message must come out escaped.
TEST(ApiError, TypeFollowsTheStatus) {
  using korvelithd::http::Status;
  for (auto [status, type] : std::vector<std::pair<Status, std::string>>{
           {Status::unauthorized, "authentication_error"}, {Status::internal_server_error, "server_error"},
           {Status::service_unavailable, "server_error"}, {Status::forbidden, "invalid_request_error"},
           {Status::not_found, "invalid_request_error"}}) {
    auto r = korvelithd::routes::api_error(status, "m \"q\"", "c");
    EXPECT_EQ(r.message.body(), R"({"error":{"code":"c","message":"m \"q\"","type":")" + type + R"("}})");
    EXPECT_EQ(r.message[boost::beast::http::field::content_type], "application/json");
  }
}

}  // namespace
