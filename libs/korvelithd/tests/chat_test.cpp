#include <gmock/gmock.h>
#include <future>
#include <gtest/gtest.h>

#include <korvelith_core/power.hpp>
#include <korvelith_core/utf8.hpp>

#include <korvelith_core/json.hpp>

#include "korvelithd/chat.hpp"
#include "korvelithd/proxy.hpp"
#include "korvelithd/router.hpp"
#include "support/daemon_harness.hpp"
#include "tiny_gguf/tiny_model.hpp"

namespace {

using korvelithd::config::FlashAttn;
using korvelithd::config::RequestOverrides;
namespace json = korvelith_core::json;

TEST(ChatOverrides, BodyMemberThenHeaders) {
  struct Case {
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    RequestOverrides expected;
  };
  const std::vector<Case> cases = {
      {R"({"korvelith":{"n_ctx":8192,"flash_attn":"ON"}})", {}, {8192, FlashAttn::On}},
      {R"({"korvelith":{"n_ctx":8192,"flash_attn":"ON"}})", {{"x-korvelith-n-ctx", "4096"}}, {4096, FlashAttn::On}},
      {R"({"korvelith":{"n_ctx":8192}})", {{"x-korvelith-n-ctx", "4 096"}}, {8192, std::nullopt}},
      {R"({"korvelith":{"flash_attn":"on"}})", {{"x-korvelith-flash-attn", "maybe"}}, {std::nullopt, std::nullopt}},
      {R"({"korvelith":{"flash_attn":" Auto "}})", {}, {std::nullopt, FlashAttn::Auto}},
      {R"({})", {{"x-korvelith-n-ctx", "+512"}, {"x-korvelith-flash-attn", "0"}}, {512, FlashAttn::Off}},
      {R"({})", {{"x-korvelith-n-ctx", "4294967296"}}, {}},
      {R"({})", {{"x-korvelith-n-ctx", "4294967295"}}, {4294967295u, std::nullopt}},
      {R"({})", {{"x-korvelith-n-ctx", "12\x01"}}, {}},
      {R"({"korvelith":{"n_ctx":4294967296}})", {}, {}},
      {R"({"korvelith":{"n_ctx":-1}})", {}, {}},
      {R"({"korvelith":{"n_ctx":512.0}})", {}, {}},
      {R"({"korvelith":{"n_ctx":"512"}})", {}, {}},
      {R"({"korvelith":[1]})", {}, {}},
      {R"([{"korvelith":{"n_ctx":1}}])", {}, {}},
  };
  for (const auto& c : cases) {
    auto body = *json::parse(c.body);
    korvelithd::http::Message head;
    for (const auto& [name, value] : c.headers) head.insert(name, value);
    EXPECT_EQ(korvelithd::chat::extract_overrides(body, head), c.expected) << c.body;
    if (body.is_object()) EXPECT_FALSE(body.contains("korvelith")) << c.body;
  }
}

TEST(ChatOverrides, FlashAttnTexts) {
  for (auto [text, expected] : std::vector<std::pair<std::string, std::optional<FlashAttn>>>{
           {"1", FlashAttn::On}, {" TRUE\t", FlashAttn::On}, {"off", FlashAttn::Off}, {"False", FlashAttn::Off},
           {"0", FlashAttn::Off}, {"AUTO", FlashAttn::Auto}, {"", std::nullopt}, {"  ", std::nullopt},
           {"yes", std::nullopt}, {"o n", std::nullopt}})
    EXPECT_EQ(korvelithd::chat::parse_flash_attn(text), expected) << text;
}

TEST(ProxyHeaders, DaemonAndHopHeadersStop) {
  for (auto name : {"Connection", "keep-alive", "Proxy-Authenticate", "proxy-authorization", "TE", "trailer",
                    "Transfer-Encoding", "upgrade", "Host", "Content-Length", "Authorization", "X-Korvelith-N-Ctx",
                    "x-korvelith-anything"})
    EXPECT_FALSE(korvelithd::proxy::is_forwardable(name)) << name;
  for (auto name : {"accept", "User-Agent", "accept-encoding", "content-type", "x-korvelithish", "content-encoding"})
    EXPECT_TRUE(korvelithd::proxy::is_forwardable(name)) << name;
}

// What a model server's answer says of the model becomes the name the client asked by;
// everything else passes as it came, and text the strict parser would refuse (or read
// otherwise) is never renamed.
TEST(ProxyModelName, OnlyTheTopLevelModelStringOfAValidObjectChanges) {
  struct Case {
    std::string text;
    std::string expected;  // empty: unchanged
  };
  const std::string chunk =
      R"({"choices":[{"finish_reason":null,"index":0,"delta":{"content":"h)" "\xc3\xa9" R"( \"x\"\n"}}],"created":17,)"
      R"("id":"chatcmpl-1","model":"/m/org/tiny.gguf","object":"chat.completion.chunk","timings":{"a":0.125,"b":-3}})";
  std::string renamed_chunk = chunk;
  renamed_chunk.replace(renamed_chunk.find("/m/org/tiny.gguf"), 16, "tiny");
  for (const auto& c : std::vector<Case>{
           {R"({"id":"x","model":"/m/tiny.gguf","c":[{"t":"h)" "\xc3\xa9" R"( \" \\ \n"}],"n":0.125,"z":true})",
            R"({"id":"x","model":"tiny","c":[{"t":"h)" "\xc3\xa9" R"( \" \\ \n"}],"n":0.125,"z":true})"},
           {R"({ "model" : "a" , "n" : [ 1 , null ] } )", R"({ "model" : "tiny" , "n" : [ 1 , null ] } )"},
           // Read by the parser and written afresh: an escaped key, a \u escape, an exponent.
           {R"({"mod\u0065l":"a","n":1})", R"({"model":"tiny","n":1})"},
           {R"({"model":"a","c":"\u00e9","n":2.5E1})", "{\"model\":\"tiny\",\"c\":\"\xc3\xa9\",\"n\":25.0}"},
           // Unchanged: no top-level model string, or not an object the parser takes.
           {R"({"a":{"model":"x"}})", ""},
           {R"({"model":7,"b":"c"})", ""},
           {R"({"model":null})", ""},
           {R"([{"model":"x"}])", ""},
           {R"("model")", ""},
           {"data: [DONE]", ""},
           {R"({"model":"a","model":"b"})", ""},
           {R"({"model":"a","x":{"k":1,"k":2}})", ""},
           {"{\"model\":\"a\",\"c\":\"\xff\"}", ""},
           {"{\"model\":\"a\",\"c\":\"\xed\xa0\x80\"}", ""},
           {"{\"model\":\"a\",\"c\":\"\x01\"}", ""},
           {R"({"model":"a"} x)", ""},
           {std::string(R"({"model":"a"})") + '\0', ""},
           {R"({"model":"a",})", ""},
           {R"({"model":"a","n":01})", ""},
           {R"({"model":"a","n":1e999})", ""},
           {R"({"model":"a)", ""},
       }) {
    auto out = korvelithd::proxy::with_model(c.text, "tiny");
    EXPECT_EQ(out, c.expected.empty() ? c.text : c.expected) << c.text;
  }
  EXPECT_EQ(korvelithd::proxy::with_model(chunk, "tiny"), renamed_chunk);
  // A wide object is renamed too (by the parser, which writes it afresh).
  std::string wide = R"({"model":"x")";
  for (int i = 0; i < 100; ++i) wide += ",\"k" + std::to_string(i) + "\": " + std::to_string(i);
  wide += "}";
  auto renamed_wide = korvelithd::proxy::with_model(wide, "tiny");
  EXPECT_EQ(json::parse(renamed_wide).value()["model"], "tiny");
  EXPECT_EQ(json::parse(renamed_wide).value()["k99"], 99);
  EXPECT_EQ(korvelithd::proxy::with_model(R"({"model":"x"})", "a\"b\\c"), R"({"model":"a\"b\\c"})");
}

// A request body passed on without being parsed: only what one pass vouches for, with the
// model's name read as the parser reads it; the daemon's own settings, and anything else,
// go to the parser.
TEST(ProxyBodyScan, OnlyABodyThePassVouchesForIsPassedOnUnparsed) {
  struct Case {
    std::string text;
    std::optional<std::string> model;  // none: left to the parser
    bool streams = false;
    bool own = false;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"model":"tiny","stream":true,"messages":[{"role":"user","content":"hi"}]})", "tiny", true},
           {R"({ "stream" : false , "model" : "a b" })", "a b", false},
           {R"({"model":"a","stream":"yes"})", "a", false},
           {R"({"model":"caf\u00e9 \"q\"","n":1})", "caf\xc3\xa9 \"q\"", false},
           {R"({"model":"\ud83d\ude00"})", "\xf0\x9f\x98\x80", false},
           {R"({"model":"a","korvelith":{"n_ctx":8}})", "a", false, true},
           {R"({"model":"a","x":{"korvelith":1}})", "a", false, false},
           {R"({"messages":[]})", std::nullopt},
           {R"({"model":7})", std::nullopt},
           {R"({"model":"a","model":"b"})", std::nullopt},
           {R"({"model":"a",})", std::nullopt},
           {R"([{"model":"a"}])", std::nullopt},
           {"{\"model\":\"a\",\"c\":\"\xff\"}", std::nullopt},
       }) {
    auto scan = korvelithd::proxy::scan_request_body(c.text);
    if (!c.model) {
      EXPECT_FALSE(scan) << c.text;
      continue;
    }
    ASSERT_TRUE(scan) << c.text;
    EXPECT_EQ(scan->model, *c.model) << c.text;
    EXPECT_EQ(scan->streams, c.streams) << c.text;
    EXPECT_EQ(scan->own_settings, c.own) << c.text;
    // The bytes it marks are the model's string as the parser reads it.
    auto quoted = c.text.substr(scan->model_begin, scan->model_end - scan->model_begin);
    EXPECT_EQ(json::parse(quoted).value(), *c.model) << c.text;
    EXPECT_EQ(json::parse(c.text).value()["model"], *c.model) << c.text;
  }
}

TEST(ProxyTarget, TheUpstreamIsAlwaysTheModelServer) {
  struct Case {
    std::string target;
    std::optional<std::string> url;
  };
  for (const auto& c : std::vector<Case>{
           {"/props?x=1", "http://127.0.0.1:8080/props?x=1"},
           {"/", "http://127.0.0.1:8080/"},
           {"//10.0.0.5/admin", "http://127.0.0.1:8080//10.0.0.5/admin"},
           {"/a\\b/c d?q=a b#f", "http://127.0.0.1:8080/a%5Cb/c%20d?q=a%20b%23f"},
           {"/%2e%2E/x?a=%41", "http://127.0.0.1:8080/%2e%2E/x?a=%41"},
           {"@10.0.0.5:80/admin", std::nullopt},
           {"http://10.0.0.5/admin", std::nullopt},
           {"", std::nullopt},
       }) {
    auto url = korvelithd::proxy::upstream_url(8080, c.target);
    if (c.url) {
      EXPECT_EQ(url.value_or("(refused)"), *c.url) << c.target;
    } else {
      EXPECT_FALSE(url) << c.target;
    }
  }
}

// What a client gets of `pieces` through the renamer.
std::string through_renamer(bool event_stream, const std::vector<std::string>& pieces) {
  korvelithd::proxy::Renamer renamer("tiny", event_stream);
  std::string out;
  for (const auto& piece : pieces) out += renamer.take(piece);
  return out + renamer.finish();
}

TEST(ProxyRenamer, TheTopLevelModelIsRenamedWhereverTheChunksAreCut) {
  const std::string path = R"("/home/me/.config/korvelith/models/own/tiny/tiny-chat.gguf")";
  auto with = [&](std::string text, const std::string& name) {
    for (auto at = text.find("@"); at != std::string::npos; at = text.find("@")) text.replace(at, 1, name);
    return text;
  };
  // '@' stands for the model's name: the path as the server sends it, "tiny" as the client
  // must see it where it is the top-level "model".
  const std::string stream_in =
      with(R"(data: {"id":"c1","model":@,"choices":[{"delta":{"content":"hi","model":@}}]})", path) + "\n\n" +
      ": keep-alive\n" + "event: ping\n" + with(R"(data:{"model":@,"meta":{"model":@}})", path) + "\r\n\r\n" +
      "data: not json {\"model\":" + path + "}\n" + "data: [\"model\"]\n" + "data: [DONE]\n\n" +
      with(R"(data: {"model":@})", path);
  const std::string stream_out =
      with(R"(data: {"id":"c1","model":"tiny","choices":[{"delta":{"content":"hi","model":@}}]})", path) + "\n\n" +
      ": keep-alive\n" + "event: ping\n" + with(R"(data:{"model":"tiny","meta":{"model":@}})", path) + "\r\n\r\n" +
      "data: not json {\"model\":" + path + "}\n" + "data: [\"model\"]\n" + "data: [DONE]\n\n" +
      R"(data: {"model":"tiny"})";
  const std::string body_in = with(R"({"id":"c2","model":@,"choices":[{"message":{"content":"x","model":@}}]})", path);
  const std::string body_out =
      with(R"({"id":"c2","model":"tiny","choices":[{"message":{"content":"x","model":@}}]})", path);

  struct Case {
    bool event_stream;
    std::string in, out;
  } cases[] = {
      {true, stream_in, stream_out},
      {false, body_in, body_out},
      {false, R"([{"model":"/p"}])", R"([{"model":"/p"}])"},         // not an object
      {false, R"({"model":"/p",)", R"({"model":"/p",)"},             // cut short: not JSON
      {false, R"({"model":7,"x":"/p"})", R"({"model":7,"x":"/p"})"},  // not a name
  };
  for (const auto& c : cases) {
    // Every cut into two pieces, and one byte at a time.
    for (size_t cut = 0; cut <= c.in.size(); ++cut)
      EXPECT_EQ(through_renamer(c.event_stream, {c.in.substr(0, cut), c.in.substr(cut)}), c.out)
          << "cut at " << cut << " of " << c.in;
    std::vector<std::string> bytes;
    for (char ch : c.in) bytes.emplace_back(1, ch);
    EXPECT_EQ(through_renamer(c.event_stream, bytes), c.out) << c.in;
  }

  // A stream's events go on as their lines end, not when the answer does; a body waits for
  // its end.
  korvelithd::proxy::Renamer stream("tiny", true);
  EXPECT_EQ(stream.take(R"(data: {"model":"/p","choices":[]})" "\n" R"(data: {"mod)"),
            R"(data: {"model":"tiny","choices":[]})" "\n");
  EXPECT_EQ(stream.take(R"(el":"/p"})" "\n\n"), R"(data: {"model":"tiny"})" "\n\n");
  EXPECT_EQ(stream.finish(), "");
  korvelithd::proxy::Renamer body("tiny", false);
  EXPECT_EQ(body.take(R"({"model":"/p"})"), "");
  EXPECT_EQ(body.finish(), R"({"model":"tiny"})");
}

TEST(ChatPaused, EveryModelRouteAndThePassThroughAnswer503First) {
  auto state = daemon_test::make_state(std::nullopt);
  daemon_test::Served s(korvelithd::router::build(state), state);
  korvelith_core::power::set_inference_paused(true);
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/v1/chat/completions"}, {"POST", "/completions"}, {"POST", "/v1/embeddings"}, {"GET", "/v1/props"}}) {
    // Not even JSON: the pause answers before the body is read.
    auto r = daemon_test::curl(s.url(path), {"-X", method, "--data-binary", "not json"});
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_THAT(r.body, ::testing::HasSubstr(R"("code":"inference_paused")")) << path;
    EXPECT_THAT(r.body, ::testing::HasSubstr(std::string(korvelith_core::power::PAUSED_TEXT))) << path;
    EXPECT_THAT(korvelith_core::utf8::ascii_lower(r.headers), ::testing::HasSubstr("retry-after: 60\r\n")) << path;
  }
  korvelith_core::power::set_inference_paused(false);
  EXPECT_EQ(daemon_test::curl(s.url("/v1/chat/completions"), {"-X", "POST", "--data-binary", "not json"}).status, 400);
}

// A model server sends nothing of a whole answer, not even its head, until it has computed
// all of it: such an answer may take longer than the read timeout (and the HTTP client's
// few seconds of averaging before it calls a transfer stalled) and still arrive, on the
// model routes and the pass-through alike.
TEST(ProxyWait, AWholeAnswerMayTakeLongerThanTheReadTimeout) {
  korvelith_testing::TempDir models;
  tiny_gguf::make_tiny_model(models / "tiny.gguf");
  // Well past one read timeout and the client's averaging, yet within the whole-answer
  // wait: three quarters of it.
  constexpr auto kReadTimeout = std::chrono::seconds(1);
  const auto answer_delay =
      std::chrono::duration_cast<std::chrono::milliseconds>(kReadTimeout * korvelithd::state::kWholeAnswerWaits) * 3 / 4;
  korvelith_testing::ScopedEnv delay("KORVELITH_STANDIN_ANSWER_DELAY_MS", std::to_string(answer_delay.count()));
  korvelith_core::llama::ServerConfig config;
  config.executable = korvelith_testing::binary_dir() / "tools/llama-standin/llama-standin";
  auto state = korvelithd::state::AppState::create(korvelith_core::llama::LlamaServer::create(config), nullptr,
                                                   models.path(), {}, {}, std::nullopt,
                                                   korvelithd::proxy::build_client(kReadTimeout));
  daemon_test::Served s(korvelithd::router::build(state), state);
  // A streamed answer is not held back: it starts the model for the pass-through.
  auto streamed = daemon_test::curl(s.url("/v1/chat/completions"),
                                    {"-N", "-X", "POST", "--data-binary", R"({"model":"tiny","stream":true,"messages":[]})"});
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  std::vector<std::future<daemon_test::CurlResult>> answers;
  for (std::string path : {"/v1/chat/completions", "/completion"})
    answers.push_back(std::async(std::launch::async, [&s, path] {
      return daemon_test::curl(s.url(path), {"-X", "POST", "--data-binary",
                                             R"({"model":"tiny","stream":false,"prompt":"ab","messages":[]})"});
    }));
  for (auto& answer : answers) {
    auto whole = answer.get();
    EXPECT_EQ(whole.status, 200) << whole.body;
    EXPECT_THAT(whole.body, ::testing::HasSubstr("stand-in answer"));
  }
  EXPECT_TRUE(s.stop());
  state->chat->shutdown();
}

TEST(ProxyWait, WhichBodiesGetTheirAnswerWhole) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, false},
      {R"({"prompt":"ab"})", true},
      {R"({"prompt":"ab","stream":false})", true},
      {R"({"prompt":"ab","stream":"yes"})", true},
      {R"({"prompt":"ab","stream":true})", false},
      {R"({"options":{"stream":true}})", true},
      {"[1]", false},
      {"not json", false},
      // Read without building the body where it can be, by the parser where it cannot:
      // the same answer either way.
      {R"( {"prompt" : "\u00e9\n", "stream" : true} )", false},
      {R"({"prompt":"\ud83d\ude00","stream":true})", false},
      {R"({"temperature":1e-3,"stream":true})", false},
      {R"({"str\u0065am":true})", false},
      {R"({"model":7,"stream":true})", false},
      {R"({"stream":true} trailing)", false},
      {R"({"stream":true,"prompt":"\u00e9"})", false},
      {R"({"stream":false,"prompt":"\u00e9"})", true},
      {R"({"stream":true)", false},
  };
  for (const auto& [body, whole] : cases) {
    EXPECT_EQ(korvelithd::proxy::answers_whole(body), whole) << body.value_or("(none)");
    if (!body) continue;
    if (auto parsed = korvelith_core::json::parse(*body)) EXPECT_EQ(korvelithd::proxy::answers_whole(*parsed), whole) << *body;
  }
}

// Escaped surrogates and exponents in a request body are read by the scan where they are
// sound, and what the scan takes it reads as the parser does: a lone or reversed surrogate,
// or a number past a double's range, is no JSON the model server would take.
TEST(ProxyWait, SurrogatesAndExponentsAreReadAsTheParserReadsThem) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"prompt":"\ud83d\ude00","stream":false})", true},
      {R"({"prompt":"a\uD83D\uDE00b","stream":true})", false},
      {R"({"prompt":"\ud83d","stream":false})", false},
      {R"({"prompt":"\ud83d\u0041","stream":false})", false},
      {R"({"prompt":"\ude00\ud83d","stream":false})", false},
      {R"({"prompt":"\ud83d\ude0","stream":false})", false},
      {R"({"temperature":1.5e-3,"stream":false})", true},
      {R"({"temperature":2E+250,"top_p":-7e-250,"stream":false})", true},
      {R"({"temperature":1e251,"stream":false})", true},
      {R"({"temperature":1e999,"stream":false})", false},
      {R"({"temperature":1e,"stream":false})", false},
      {R"({"temperature":1e+,"stream":false})", false},
  };
  for (const auto& [body, whole] : cases) {
    EXPECT_EQ(korvelithd::proxy::answers_whole(std::optional<std::string>(body)), whole) << body;
    auto parsed = korvelith_core::json::parse(body);
    EXPECT_EQ(parsed && korvelithd::proxy::answers_whole(*parsed), whole) << body;
  }
}

}  // namespace
