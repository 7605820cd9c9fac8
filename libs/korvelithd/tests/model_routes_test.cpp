#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <korvelith_core/json.hpp>
#include <korvelith_core/process.hpp>
#include <korvelith_core/utf8.hpp>
#include <korvelith_testing/command.hpp>
#include <korvelith_testing/testing.hpp>

#include "support/daemon_harness.hpp"
#include "tiny_gguf/tiny_model.hpp"

namespace {

using korvelith_testing::TempDir;
using ::testing::HasSubstr;
namespace json = korvelith_core::json;

constexpr const char* kKey = "Authorization: Bearer K";

// A models folder with a chat model, an embedding model, two models of one file name in
// two folders, a shard pair and a model still downloading.
void fill_models(const std::filesystem::path& dir) {
  for (auto sub : {"org/chat", "org/embed", "a", "b", "split"}) std::filesystem::create_directories(dir / sub);
  tiny_gguf::make_tiny_model(dir / "org/chat/tiny.gguf");
  tiny_gguf::tiny_model_writer(2).add("llama.pooling_type", tiny_gguf::Value::u32(1)).write_file(dir / "org/embed/emb.gguf");
  tiny_gguf::make_tiny_model(dir / "a/dup.gguf");
  tiny_gguf::make_tiny_model(dir / "b/dup.gguf");
  tiny_gguf::make_tiny_model(dir / "split/big-00001-of-00002.gguf");
  tiny_gguf::make_tiny_model(dir / "split/big-00002-of-00002.gguf");
  tiny_gguf::make_tiny_model(dir / "org/dl.gguf");
  korvelith_testing::write_file(dir / "org/dl.gguf.part", "partial");
}

daemon_test::CurlResult post(const daemon_test::Standalone& d, const std::string& path, const std::string& body,
                             std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"-X", "POST", "-H", kKey, "-H", "Content-Type: application/json", "--data-binary", body};
  args.insert(args.end(), extra.begin(), extra.end());
  return daemon_test::curl(d.url(path), args);
}

std::string error_code(const daemon_test::CurlResult& r) {
  auto parsed = json::parse(r.body);
  if (!parsed || !parsed->is_object() || !parsed->contains("error")) return "(not an error: " + r.body + ")";
  return (*parsed)["error"].value("code", "");
}

TEST(ModelRoutes, RefusalsBeforeAnyServerStarts) {
  TempDir home;
  fill_models(home / "models");
  daemon_test::Standalone d(home, {"--models-dir", (home / "models").string(), "--api-key", "K", "--port", "0"});
  ASSERT_NE(d.port, 0) << d.first_line;
  struct Case {
    std::string path, body;
    int status;
    std::string code, message;
  };
  const std::string hello = R"("messages":[{"role":"user","content":"hi"}])";
  for (const auto& c : std::vector<Case>{
           {"/v1/chat/completions", R"({"model":"nope",)" + hello + "}", 404, "model_not_found", "'nope'"},
           {"/v1/chat/completions", R"({"model":"dup",)" + hello + "}", 404, "model_ambiguous",
            "'dup' matches 2 models; use the full id: a/dup, b/dup"},
           {"/chat/completions", R"({"model":"dl",)" + hello + "}", 400, "model_not_ready", "still downloading"},
           {"/v1/chat/completions", R"({"model":"emb",)" + hello + "}", 400, "not_a_chat_model",
            "'emb' is an embedding model; it answers /v1/embeddings, not chat"},
           {"/v1/completions", R"({"model":"org/embed/EMB.gguf","prompt":"x"})", 400, "not_a_chat_model", "'emb'"},
           {"/v1/embeddings", R"({"model":"tiny","input":"x"})", 400, "not_an_embedding_model",
            "'tiny' is a chat model, not an embedding model"},
           {"/v1/chat/completions", "{" + hello + "}", 400, "model_required",
            "request has no \"model\"; set one, or start the daemon with --default-model"},
           {"/v1/chat/completions", R"({"model":7})", 400, "model_required", ""},
           {"/v1/chat/completions", "{\"model\":", 400, "invalid_body", "invalid JSON body: "},
           {"/v1/tokenize", R"({"content":"x"})", 409, "no_model_loaded", "POST /v1/models/load first"},
       }) {
    auto r = post(d, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_EQ(error_code(r), c.code) << c.body;
    auto parsed = json::parse(r.body);
    if (parsed && parsed->contains("error")) {
      EXPECT_THAT((*parsed)["error"].value("message", ""), HasSubstr(c.message)) << c.body;
    }
  }
  auto unauthorized = daemon_test::curl(d.url("/v1/chat/completions"),
                                        {"-X", "POST", "-H", "Authorization: Bearer wrong", "--data-binary", "{}"});
  EXPECT_EQ(unauthorized.status, 401);
  EXPECT_EQ(error_code(unauthorized), "unauthorized");
  EXPECT_EQ(daemon_test::curl(d.url("/props"), {"-H", kKey}).status, 409);
}

// The context size the running chat server was started with, read through the pass-through.
std::string props_n_ctx(const daemon_test::Standalone& d) {
  auto props = daemon_test::curl(d.url("/props"), {"-H", kKey});
  auto parsed = json::parse(props.body);
  if (props.status != 200 || !parsed) return std::to_string(props.status) + " " + props.body;
  return json::dump((*parsed)["default_generation_settings"]["n_ctx"]);
}

TEST(ModelRoutes, RealServerAnswersChatStreamCompletionAndEmbeddings) {
  TempDir home;
  fill_models(home / "models");
  daemon_test::Standalone d(home, {"--models-dir", (home / "models").string(), "--api-key", "K", "--port", "0"});
  ASSERT_NE(d.port, 0) << d.first_line;
  const std::string hello = R"("messages":[{"role":"user","content":"hi"}],"max_tokens":4,"seed":1)";

  auto chat = post(d, "/v1/chat/completions", R"({"model":"TINY.gguf","korvelith":{"n_ctx":256},)" + hello + "}");
  ASSERT_EQ(chat.status, 200) << chat.body;
  EXPECT_THAT(chat.body, HasSubstr("\"choices\""));
  EXPECT_THAT(chat.headers, HasSubstr("application/json"));
  EXPECT_EQ(props_n_ctx(d), "256");  // the pass-through reaches the running chat server

  auto streamed = post(d, "/v1/chat/completions", R"({"model":"org/chat/tiny","stream":true,)" + hello + "}",
                       {"-H", "x-korvelith-n-ctx: 512", "-N"});
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  EXPECT_THAT(streamed.headers, HasSubstr("text/event-stream"));
  EXPECT_THAT(streamed.body, HasSubstr("data: [DONE]"));
  EXPECT_EQ(props_n_ctx(d), "512");

  auto completion = post(d, "/v1/completions", R"({"model":"tiny","prompt":"ab","max_tokens":3})");
  ASSERT_EQ(completion.status, 200) << completion.body;
  EXPECT_THAT(completion.body, HasSubstr("\"choices\""));

  auto embedding = post(d, "/v1/embeddings", R"({"model":"emb","input":"hello"})");
  ASSERT_EQ(embedding.status, 200) << embedding.body;
  EXPECT_THAT(embedding.body, HasSubstr("\"embedding\""));

  // The upstream's own error answers pass unchanged.
  auto upstream_error = post(d, "/v1/chat/completions", R"({"model":"tiny","messages":"not a list"})");
  EXPECT_GE(upstream_error.status, 400);
  EXPECT_LT(upstream_error.status, 600);
  EXPECT_THAT(upstream_error.body, ::testing::Not(HasSubstr("upstream_unavailable")));
}

// The OpenAI client library, as the owner's other programs use the daemon.
TEST(ModelRoutes, TheOpenAiClientLibraryTalksToTheDaemon) {
  TempDir home;
  fill_models(home / "models");
  daemon_test::Standalone d(home, {"--models-dir", (home / "models").string(), "--api-key", "K", "--port", "0"});
  ASSERT_NE(d.port, 0) << d.first_line;
  const auto script = korvelith_testing::source_dir() / "tools/openai-client/daemon.test.mjs";
  auto run = korvelith_testing::run_program(
      "node", {"--test", "--test-reporter=spec", script.string()},
      {"KORVELITHD_URL=" + d.url(""), "KORVELITHD_KEY=K", "HOME=" + home.path().string()});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
}

// Failure paths against llama-standin: it records what reaches it and fails a start on cue.
TEST(ModelRoutes, ForwardedHeadersEvictionAndTheBusyAnswer) {
  TempDir home;
  fill_models(home / "models");
  const auto seen = home / "seen.txt";
  const auto once = home / "fail-once";
  auto standin = korvelith_testing::binary_dir() / "tools/llama-standin/llama-standin";
  daemon_test::Standalone d(
      home,
      {"--models-dir", (home / "models").string(), "--api-key", "K", "--port", "0", "--llama-server", standin.string()},
      {{"KORVELITH_STANDIN_HEADERS_FILE", seen.string()},
       {"KORVELITH_STANDIN_FAIL_ONCE_FILE", once.string()},
       {"KORVELITH_STANDIN_STALL_STREAM", "1"}});
  ASSERT_NE(d.port, 0) << d.first_line;
  // The last request the standin saw, lowered.
  auto last_seen = [&] {
    auto text = korvelith_core::utf8::ascii_lower(korvelith_testing::read_file(seen));
    auto end = text.rfind("\n\n");
    auto start = text.rfind("\n\n", end == std::string::npos || end == 0 ? std::string::npos : end - 1);
    return text.substr(start == std::string::npos ? 0 : start + 2);
  };

  auto first = daemon_test::curl(
      d.url("/v1/chat/completions"),
      {"-X", "POST", "-H", kKey, "-H", "Content-Type: text/plain", "-H", "Accept-Encoding: gzip", "-H",
       "User-Agent: probe/1", "-H", "x-korvelith-flash-attn: on", "--data-binary",
       R"({"model":"org/chat/TINY.gguf","korvelith":{"n_ctx":64},"messages":[]})"});
  ASSERT_EQ(first.status, 200) << first.body;
  auto request = last_seen();
  EXPECT_THAT(request, HasSubstr("post /v1/chat/completions\n"));
  EXPECT_THAT(request, HasSubstr("\naccept-encoding: gzip\n"));
  EXPECT_THAT(request, HasSubstr("\nuser-agent: probe/1\n"));
  EXPECT_THAT(request, HasSubstr("\ncontent-type: application/json\n"));
  EXPECT_EQ(request.find("content-type:"), request.rfind("content-type:")) << request;
  EXPECT_THAT(request, ::testing::Not(HasSubstr("authorization")));
  EXPECT_THAT(request, ::testing::Not(HasSubstr("x-korvelith")));
  EXPECT_THAT(request, HasSubstr("\nbody: {\"messages\":[],\"model\":\"tiny\"}\n"));

  auto props = daemon_test::curl(d.url("/props?x=1"), {"-H", kKey});
  EXPECT_EQ(props.status, 200) << props.body;
  EXPECT_THAT(last_seen(), HasSubstr("get /props?x=1\n"));
  EXPECT_THAT(last_seen(), ::testing::Not(HasSubstr("accept-encoding")));
  EXPECT_THAT(last_seen(), ::testing::Not(HasSubstr("content-type")));

  // A chat start that fails once makes room by stopping the idle embedding server.
  ASSERT_EQ(post(d, "/v1/embeddings", R"({"model":"emb","input":"x"})").status, 200);
  korvelith_testing::write_file(once, "");
  auto evicted = post(d, "/v1/chat/completions", R"({"model":"a/dup","messages":[]})");
  EXPECT_EQ(evicted.status, 200) << evicted.body;
  EXPECT_FALSE(std::filesystem::exists(once));

  // A chat stream in flight is never evicted: the embedding start that fails answers busy.
  korvelith_core::process::Command streaming("/usr/bin/curl");
  streaming.args({"-s", "-N", "--max-time", "120", "-X", "POST", "-H", kKey, "--data-binary",
                  R"({"model":"a/dup","stream":true,"messages":[]})", d.url("/v1/chat/completions")})
      .std_out(korvelith_core::process::Stdio::Piped)
      .kill_on_drop(true);
  auto stream = korvelith_core::process::Child::spawn(streaming);
  ASSERT_TRUE(stream);
  auto out = stream->take_stdout();
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (got.find("data:") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out.get(), POLLIN, 0};
    char buf[512];
    if (::poll(&p, 1, 100) <= 0) continue;
    auto n = ::read(out.get(), buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_THAT(got, HasSubstr("data:"));
  korvelith_testing::write_file(once, "");
  auto busy = post(d, "/v1/embeddings", R"({"model":"emb","input":"x"})");
  EXPECT_EQ(busy.status, 503) << busy.body;
  EXPECT_EQ(error_code(busy), "model_busy");
  EXPECT_THAT(korvelith_core::utf8::ascii_lower(busy.headers), HasSubstr("retry-after: 5\r\n"));
  EXPECT_THAT(busy.body, HasSubstr("could not start llama-server for 'emb': no room beside " +
                                   (home / "models/a/dup.gguf").string() +
                                   ", which is answering a request on the chat slot right now"));
}

}  // namespace
