#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <map>
#include <thread>

#include <korvelith_core/json.hpp>
#include <korvelith_core/llama.hpp>
#include <korvelith_core/runtime.hpp>
#include <korvelith_core/process.hpp>
#include <korvelith_core/utf8.hpp>
#include <korvelith_testing/command.hpp>
#include <korvelith_testing/http_server.hpp>
#include <korvelith_testing/testing.hpp>

#include "support/daemon_harness.hpp"
#include "tiny_gguf/tiny_model.hpp"

namespace {

using korvelith_testing::TempDir;
namespace rt = korvelith_core::rt;
using ::testing::HasSubstr;
namespace json = korvelith_core::json;

constexpr const char* kKey = "K";

// The daemon's command line: the models of `home`, unless `models` names others, its key
// in a file there, any port.
std::vector<std::string> daemon_args(const TempDir& home, std::vector<std::string> more = {},
                                     std::optional<std::filesystem::path> models = std::nullopt) {
  // The key file lies in `home` even when the models are elsewhere, so two daemons can share a
  // models folder. `more` goes last, behind the common options.
  std::vector<std::string> args = {"--models-dir", models.value_or(home.path() / "models").string(), "--api-key-file",
                                   daemon_test::key_file(home, kKey), "--port", "0"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// A models folder with a chat model, one whose template knows reasoning effort, an
// embedding model, two models of one file name in two folders, a shard pair, a model still
// downloading and a speech recognition model (its projector says so).
// Reads a stream's output into `got` until `needle` has come, or to its end without one
// (or for 60 s at most).
void read_stream(int fd, std::string& got, const std::string& needle) {
  // `got` is kept between calls and searched from its start, so text that has already arrived ends
  // the wait without a read. Reaching the deadline is not reported; the callers check `got`
  // afterwards.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((needle.empty() || got.find(needle) == std::string::npos) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    char buf[512];
    // The short wait brings the loop back to its deadline on a stream that stays open and silent.
    // An interrupted poll is simply tried again.
    if (::poll(&p, 1, 100) <= 0) continue;
    auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// The file names are part of the tests. "dup" exists in two folders to be ambiguous, the shard
// pair shows up as the single model "big", and the others are unique, so their short names are
// enough.
void fill_models(const std::filesystem::path& dir) {
  for (auto sub : {"org/chat", "org/embed", "org/think", "org/speech", "a", "b", "split"})
    std::filesystem::create_directories(dir / sub);
  tiny_gguf::make_tiny_model(dir / "org/chat/tiny.gguf");
  tiny_gguf::make_tiny_model(dir / "org/think/reason.gguf", 2, tiny_gguf::ChatTemplate::ReasoningEffort);
  tiny_gguf::make_tiny_model(dir / "org/speech/asr.gguf");
  // The projector beside asr.gguf is what makes that model a speech model. The model file itself
  // is an ordinary tiny one.
  tiny_gguf::GgufWriter()
      .add("general.architecture", tiny_gguf::Value::string("clip"))
      .add("clip.projector_type", tiny_gguf::Value::string("granite_speech"))
      .add("clip.has_audio_encoder", tiny_gguf::Value::boolean(true))
      .write_file(dir / "org/speech/mmproj-asr.gguf");
  // The pooling type in the file's metadata is what sets this model apart as an embedding model;
  // its architecture is the same as the chat models'.
  tiny_gguf::tiny_model_writer(2).add("llama.pooling_type", tiny_gguf::Value::u32(1)).write_file(dir / "org/embed/emb.gguf");
  tiny_gguf::make_tiny_model(dir / "a/dup.gguf");
  tiny_gguf::make_tiny_model(dir / "b/dup.gguf");
  tiny_gguf::make_tiny_model(dir / "split/big-00001-of-00002.gguf");
  tiny_gguf::make_tiny_model(dir / "split/big-00002-of-00002.gguf");
  tiny_gguf::make_tiny_model(dir / "org/dl.gguf");
  // The .part file beside the model marks it as still downloading, although org/dl.gguf itself is
  // a complete model.
  korvelith_testing::write_file(dir / "org/dl.gguf.part", "partial");
}

// `extra` follows the fixed arguments and carries further headers or curl switches such as -N,
// which passes a stream on unbuffered.
daemon_test::CurlResult post(const daemon_test::Standalone& d, const std::string& path, const std::string& body,
                             std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body};
  args.insert(args.end(), extra.begin(), extra.end());
  return daemon_test::curl(d.url(path), args, kKey);
}

// An answer without an error object comes back as text with its body, so a failed comparison
// explains itself.
std::string error_code(const daemon_test::CurlResult& r) {
  auto parsed = json::parse(r.body);
  if (!parsed || !parsed->is_object() || !parsed->contains("error")) return "(not an error: " + r.body + ")";
  return (*parsed)["error"].value("code", "");
}

TEST(ModelRoutes, RefusalsBeforeAnyServerStarts) {
  TempDir home;
  fill_models(home / "models");
  daemon_test::Standalone d(home, daemon_args(home));
  ASSERT_NE(d.port, 0) << d.first_line;
  struct Case {
    std::string path, body;
    int status;
    std::string code, message;
  };
  const std::string hello = R"("messages":[{"role":"user","content":"hi"}])";
  // These requests fail while the name is being resolved or the body read. The name may be a short
  // id, a full id or carry the extension, in either case: "org/embed/EMB.gguf" finds the model
  // that the message calls 'emb'. Tokenizing has no model to resolve and needs a running server,
  // hence the 409.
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
  // The body names no model, which would be a 400 with the right key. The 401 shows that the key
  // is checked first.
  auto unauthorized = daemon_test::curl(d.url("/v1/chat/completions"), {"-X", "POST", "--data-binary", "{}"}, "wrong");
  EXPECT_EQ(unauthorized.status, 401);
  EXPECT_EQ(error_code(unauthorized), "unauthorized");
  // The pass-through has no server to reach, so none of the refused requests started one.
  EXPECT_EQ(daemon_test::curl(d.url("/props"), {}, kKey).status, 409);
}

// The context size the running chat server was started with, read through the pass-through.
std::string props_n_ctx(const daemon_test::Standalone& d) {
  // On a failure the status and body take the place of the number, so the comparison with "256"
  // prints what went wrong.
  auto props = daemon_test::curl(d.url("/props"), {}, kKey);
  auto parsed = json::parse(props.body);
  if (props.status != 200 || !parsed) return std::to_string(props.status) + " " + props.body;
  return json::dump((*parsed)["default_generation_settings"]["n_ctx"]);
}

TEST(ModelRoutes, RealServerAnswersChatStreamCompletionAndEmbeddings) {
  TempDir home;
  fill_models(home / "models");
  daemon_test::Standalone d(home, daemon_args(home));
  ASSERT_NE(d.port, 0) << d.first_line;
  const std::string hello = R"("messages":[{"role":"user","content":"hi"}],"max_tokens":4,"seed":1)";

  // The "korvelith" object in the body sets launch parameters for this request. The name is given
  // in capitals and with its extension to go through the name matching as well.
  auto chat = post(d, "/v1/chat/completions", R"({"model":"TINY.gguf","korvelith":{"n_ctx":256},)" + hello + "}");
  ASSERT_EQ(chat.status, 200) << chat.body;
  EXPECT_THAT(chat.body, HasSubstr("\"choices\""));
  EXPECT_THAT(chat.headers, HasSubstr("application/json"));
  EXPECT_EQ(props_n_ctx(d), "256");  // the pass-through reaches the running chat server

  // The same setting given as a header. It differs from the 256 the server is running with, so the
  // server has to be started anew, and the pass-through then reports 512.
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
  // The exact status is llama-server's own choice, so just the error range is checked.
  // upstream_unavailable is the daemon's word for a server it could not reach and must not replace
  // the server's answer.
  EXPECT_GE(upstream_error.status, 400);
  EXPECT_LT(upstream_error.status, 600);
  EXPECT_THAT(upstream_error.body, ::testing::Not(HasSubstr("upstream_unavailable")));
}

// The OpenAI client library, as the owner's other programs use the daemon.
TEST(ModelRoutes, TheOpenAiClientLibraryTalksToTheDaemon) {
  TempDir home;
  fill_models(home / "models");
  daemon_test::Standalone d(home, daemon_args(home));
  ASSERT_NE(d.port, 0) << d.first_line;
  const auto script = korvelith_testing::source_dir() / "tools/openai-client/daemon.test.mjs";
  // The script runs under node's own test runner and learns the daemon's address and key from its
  // environment. A failed check in it becomes a nonzero exit status, and its output is then
  // printed here.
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
      daemon_args(home, {"--llama-server", standin.string()}),
      {{"KORVELITH_STANDIN_HEADERS_FILE", seen.string()},
       {"KORVELITH_STANDIN_FAIL_ONCE_FILE", once.string()},
       {"KORVELITH_STANDIN_STALL_STREAM", "1"}});
  ASSERT_NE(d.port, 0) << d.first_line;
  // The last request the standin saw, lowered.
  auto last_seen = [&] {
    // Requests in the file end with a blank line. `end` is the last one, which closes the last
    // request, and `start` the one before it: in "a\n\nb\n\n" they are 4 and 1, and the result is
    // "b\n\n". With a single request there is no earlier blank line and the text is taken from its
    // beginning. An `end` of 0 is caught because 0 - 1 would wrap around.
    auto text = korvelith_core::utf8::ascii_lower(korvelith_testing::read_file(seen));
    auto end = text.rfind("\n\n");
    auto start = text.rfind("\n\n", end == std::string::npos || end == 0 ? std::string::npos : end - 1);
    return text.substr(start == std::string::npos ? 0 : start + 2);
  };

  auto first = daemon_test::curl(
      d.url("/v1/chat/completions"),
      {"-X", "POST", "-H", "Content-Type: text/plain", "-H", "Accept-Encoding: gzip", "-H", "User-Agent: probe/1", "-H",
       "x-korvelith-flash-attn: on", "--data-binary",
       R"({"model":"org/chat/TINY.gguf","korvelith":{"n_ctx":64},"messages":[]})"},
      kKey);
  ASSERT_EQ(first.status, 200) << first.body;
  auto request = last_seen();
  EXPECT_THAT(request, HasSubstr("post /v1/chat/completions\n"));
  EXPECT_THAT(request, HasSubstr("\naccept-encoding: gzip\n"));
  EXPECT_THAT(request, HasSubstr("\nuser-agent: probe/1\n"));
  // The client sent text/plain. The body that goes on is JSON written by the daemon, so the header
  // is replaced, and the next check makes sure that the old one was not kept beside it.
  EXPECT_THAT(request, HasSubstr("\ncontent-type: application/json\n"));
  EXPECT_EQ(request.find("content-type:"), request.rfind("content-type:")) << request;
  // The key and the x-korvelith settings are meant for the daemon and stop there.
  EXPECT_THAT(request, ::testing::Not(HasSubstr("authorization")));
  EXPECT_THAT(request, ::testing::Not(HasSubstr("x-korvelith")));
  // The "korvelith" object is gone and the model is reduced to its file name without folder and
  // extension. The keys are sorted, though the client sent "model" first. last_seen() lowers the
  // text, so this says nothing about the name's capitals.
  EXPECT_THAT(request, HasSubstr("\nbody: {\"messages\":[],\"model\":\"tiny\"}\n"));

  auto props = daemon_test::curl(d.url("/props?x=1"), {}, kKey);
  EXPECT_EQ(props.status, 200) << props.body;
  // The query has to survive the pass-through. curl sent neither an accept-encoding nor a content
  // type this time, so the daemon must not add one.
  EXPECT_THAT(last_seen(), HasSubstr("get /props?x=1\n"));
  EXPECT_THAT(last_seen(), ::testing::Not(HasSubstr("accept-encoding")));
  EXPECT_THAT(last_seen(), ::testing::Not(HasSubstr("content-type")));

  // With a model server running, no target may lead the pass-through to another host.
  korvelith_testing::HttpTestServer elsewhere(
      [](const korvelith_testing::HttpRequest&, korvelith_testing::HttpExchange& ex) { ex.respond(200, "reached"); });
  const std::string p = std::to_string(elsewhere.port());
  for (const std::string& target : std::vector<std::string>{"@127.0.0.1:" + p + "/x?y=1", "http://127.0.0.1:" + p + "/x",
                                                            "127.0.0.1:" + p, "*", "props"}) {
    // Written to a raw socket, because curl would build a request line of its own and could not
    // send these targets as they stand. "Connection: close" lets read_to_end() finish.
    int fd = daemon_test::connect_to(d.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(daemon_test::send_all(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                              kKey + "\r\nConnection: close\r\n\r\n"));
    auto answer = daemon_test::read_to_end(fd);
    ::close(fd);
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 400")) << target << "\n" << answer;
  }
  // The 400s alone would not show that no connection was made; the listener's count does.
  EXPECT_EQ(elsewhere.request_count(), 0u);

  // A chat start that fails once makes room by stopping the idle embedding server.
  ASSERT_EQ(post(d, "/v1/embeddings", R"({"model":"emb","input":"x"})").status, 200);
  // The first start of a/dup fails and uses up the marker file. The daemon then stops the
  // embedding server started just above and tries again, which succeeds.
  korvelith_testing::write_file(once, "");
  auto evicted = post(d, "/v1/chat/completions", R"({"model":"a/dup","messages":[]})");
  EXPECT_EQ(evicted.status, 200) << evicted.body;
  EXPECT_FALSE(std::filesystem::exists(once));

  // A chat stream in flight is never evicted: the embedding start that fails answers busy.
  const std::string streamed = R"({"model":"a/dup","stream":true,"messages":[]})";
  auto stream =
      daemon_test::curl_stream(d.url("/v1/chat/completions"), {"-X", "POST", "--data-binary", streamed}, kKey);
  ASSERT_TRUE(stream);
  // The stream is read in two steps, now up to its first event and after the unload to its end,
  // with `got` collecting both.
  auto out = stream->take_stdout();
  std::string got;
  auto read_until = [&](const std::string& needle) { read_stream(out.get(), got, needle); };
  // The first event proves that the chat slot is answering. Without this wait the failing start
  // below could come before the stream and find an idle server to stop.
  read_until("data:");
  ASSERT_THAT(got, HasSubstr("data:"));
  // The embedding server was stopped to make room earlier, so the next embedding request has to
  // start one, and that start fails.
  korvelith_testing::write_file(once, "");
  auto busy = post(d, "/v1/embeddings", R"({"model":"emb","input":"x"})");
  EXPECT_EQ(busy.status, 503) << busy.body;
  EXPECT_EQ(error_code(busy), "model_busy");
  EXPECT_THAT(korvelith_core::utf8::ascii_lower(busy.headers), HasSubstr("retry-after: 5\r\n"));
  // The message names the model by its path below the models folder; the next check makes sure
  // that the full path stays out of the answer.
  EXPECT_THAT(busy.body, HasSubstr("could not start llama-server for 'emb': no room beside a/dup.gguf, which is "
                                   "answering a request on the chat slot right now"));
  EXPECT_THAT(busy.body, ::testing::Not(HasSubstr(home.path().string())));

  // Nor is it restarted with other settings under the stream; the same settings are served.
  auto other_ctx = post(d, "/v1/chat/completions", R"({"model":"a/dup","korvelith":{"n_ctx":128},"messages":[]})");
  // A start that fails for lack of room is a 503 with a time to retry, while other settings for a
  // model that is answering are a 409. The load route follows the same rule.
  EXPECT_EQ(other_ctx.status, 409) << other_ctx.body;
  EXPECT_EQ(error_code(other_ctx), "model_in_use");
  EXPECT_THAT(other_ctx.body, HasSubstr("a/dup.gguf is answering another request"));
  EXPECT_THAT(other_ctx.body, ::testing::Not(HasSubstr(home.path().string())));
  EXPECT_EQ(post(d, "/v1/models/load", R"({"model":"a/dup","n_ctx":96})").status, 409);
  // Without a context size of its own this request fits the running server and is answered beside
  // the stream.
  EXPECT_EQ(post(d, "/v1/chat/completions", R"({"model":"a/dup","messages":[]})").status, 200);

  // A stream its server stops mid-way ends with an error event, not as if it were whole.
  ASSERT_EQ(post(d, "/v1/models/unload", R"({"model":"a/dup"})").status, 200);
  // Reads to the end of the stream, which the unload has just caused. An unload is not held back
  // by a running answer, unlike a load.
  read_until("");
  EXPECT_THAT(got, HasSubstr("data: {\"error\":{\"code\":\"upstream_cut\""));
  EXPECT_THAT(got, ::testing::Not(HasSubstr("[DONE]")));
}

// The window's model load goes to the server manager the daemon uses: while a client's
// stream runs there, a load with another context or model is refused with its reason
// instead of restarting the server under the stream.
TEST(ModelRoutes, AStreamThroughTheDaemonSurvivesALoadWithAnotherContext) {
  TempDir home;
  fill_models(home / "models");
  // The server is started from this process and inherits its environment, so the switch is set
  // here and not in a daemon's.
  korvelith_testing::ScopedEnv stall("KORVELITH_STANDIN_STALL_STREAM", "1");
  korvelith_core::llama::ServerConfig config;
  config.executable = korvelith_testing::binary_dir() / "tools/llama-standin/llama-standin";
  // The same manager object goes into the router's state and is called directly below, so both
  // sides see one chat server.
  auto chat = korvelith_core::llama::LlamaServer::create(config);
  auto state = korvelithd::state::AppState::create(chat, nullptr, home / "models", {}, {}, std::string(kKey), {});
  daemon_test::Served served(korvelithd::router::build(state), state);
  const std::filesystem::path model = home / "models/a/dup.gguf";

  auto stream = daemon_test::curl_stream(served.url("/v1/chat/completions"),
                                         {"-X", "POST", "--data-binary", R"({"model":"a/dup","stream":true,"messages":[]})"},
                                         kKey);
  ASSERT_TRUE(stream);
  auto out = stream->take_stdout();
  std::string got;
  auto read_until = [&](const std::string& needle) { read_stream(out.get(), got, needle); };
  read_until("data:");
  ASSERT_THAT(got, HasSubstr("data:"));
  // The port identifies the server process: if it is unchanged after the refused loads, the server
  // was not restarted.
  const auto port = chat->running_port_for(model.string());
  ASSERT_TRUE(port);

  struct Case {
    std::filesystem::path model;
    korvelith_core::llama::LaunchParams params;
  };
  // One case has the running model with another context size, the other a different model with
  // default settings. Both would need a restart.
  for (const auto& c : {Case{model, {.n_ctx = 96}}, Case{home / "models/org/chat/tiny.gguf", {}}}) {
    auto loaded = rt::block_on(chat->load(c.model.string(), c.params));
    ASSERT_FALSE(loaded) << c.model;
    // The text names the model that is answering, not the one asked for, so it is the same in both
    // cases.
    EXPECT_EQ(loaded.error(), korvelith_core::llama::LlamaServer::answering_text(model.string()));
    EXPECT_THAT(loaded.error(), HasSubstr("answering a request with dup.gguf"));
  }
  EXPECT_EQ(chat->running_port_for(model.string()), port);
  // The same settings are served beside the stream.
  EXPECT_TRUE(rt::block_on(chat->load(model.string(), {})));

  // Once the stream has ended, the other context loads.
  ASSERT_EQ(daemon_test::curl(served.url("/v1/models/unload"), {"--data-binary", R"({"model":"a/dup"})"}, kKey).status, 200);
  read_until("");
  // The client can see the stream's end shortly before the manager has counted the answer as
  // finished. A load in that moment would still be refused.
  ASSERT_TRUE(korvelith_testing::eventually([&] { return chat->answers() == 0; }));
  auto again = rt::block_on(chat->load(model.string(), {.n_ctx = 96}));
  EXPECT_TRUE(again) << again.error();
  // The manager belongs to the test, so its server is stopped here before the router that uses it.
  chat->shutdown();
  EXPECT_TRUE(served.stop());
}

// Against llama-standin, which names its model by the path it was started with.
TEST(ModelRoutes, ThePassThroughNamesARenamedModelByItsFileName) {
  TempDir home;
  fill_models(home / "models");
  auto standin = korvelith_testing::binary_dir() / "tools/llama-standin/llama-standin";
  daemon_test::Standalone d(
      home, daemon_args(home, {"--llama-server", standin.string()}));
  ASSERT_NE(d.port, 0) << d.first_line;
  ASSERT_EQ(post(d, "/v1/chat/completions", R"({"model":"tiny","messages":[]})").status, 200);
  auto named = post(d, "/completion", R"({"prompt":"ab"})");
  ASSERT_EQ(named.status, 200) << named.body;
  EXPECT_THAT(named.body, HasSubstr(R"("model":"tiny")")) << named.body;

  // Renamed while it runs: the folder lists it under another name, its server still runs
  // the old path.
  std::filesystem::rename(home / "models/org/chat/tiny.gguf", home / "models/org/chat/moved.gguf");
  // The catalog is cached, so the new name can take a moment to appear. The next step needs the
  // listing to have lost the old one.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string listing;
  while (std::chrono::steady_clock::now() < deadline) {
    listing = daemon_test::curl(d.url("/v1/models"), {}, kKey).body;
    if (listing.find("org/chat/moved") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_THAT(listing, HasSubstr("org/chat/moved"));
  // The running path matches no row of the listing now, yet both forms of the answer must still
  // carry the old file name instead of the path.
  for (const std::string body : {R"({"prompt":"ab"})", R"({"prompt":"ab","stream":true})"}) {
    auto answer = post(d, "/completion", body, {"-N"});
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_THAT(answer.body, HasSubstr(R"("model":"tiny")")) << body;
    EXPECT_THAT(answer.body, ::testing::Not(HasSubstr(home.path().string()))) << body;
  }
}

// A client that leaves before a slow whole answer's head frees the slot at once, instead of
// holding it until llama-server answers.
TEST(ModelRoutes, AClientThatLeavesBeforeTheHeadFreesTheSlot) {
  TempDir home;
  fill_models(home / "models");
  auto standin = korvelith_testing::binary_dir() / "tools/llama-standin/llama-standin";
  daemon_test::Standalone d(
      home, daemon_args(home, {"--llama-server", standin.string()}),
      {{"KORVELITH_STANDIN_ANSWER_DELAY_MS", "120000"}});
  // The delay of 120000 ms is four times the 30 seconds waited below, so a slot that becomes free
  // in time was freed by the client's leaving and not by the answer.
  ASSERT_NE(d.port, 0) << d.first_line;
  // Streamed answers are not held back.
  ASSERT_EQ(post(d, "/v1/chat/completions", R"({"model":"tiny","stream":true,"messages":[]})", {"-N"}).status, 200);
  // One route is passed through as it stands, the other is handled by the daemon; both have to
  // notice that the client has left.
  for (const std::string path : {"/completion", "/v1/chat/completions"}) {
    // HTTP/2: the stream's end reaches the handler.
    auto left = daemon_test::curl(d.url(path),
                                  {"--http2-prior-knowledge", "--max-time", "1", "-X", "POST", "--data-binary",
                                   R"({"model":"tiny","prompt":"ab","messages":[]})"},
                                  kKey);
    // curl gives up after one second, long before the delayed answer.
    EXPECT_NE(left.status, 200) << path;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    // The load must need a restart to tell anything: with the settings already in force it would
    // be served beside a request that still holds the slot. So the second round asks for another
    // size than the first.
    std::string n_ctx = path == "/completion" ? "96" : "128";
    while (std::chrono::steady_clock::now() < deadline) {
      // A load is refused as long as the abandoned request counts as running, so its first 200
      // marks the moment the slot is free.
      status = post(d, "/v1/models/load", R"({"model":"tiny","n_ctx":)" + n_ctx + "}").status;
      if (status == 200) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(status, 200) << path << ": the request that left still holds the chat server";
  }
}

// ---- model management ------------------------------------------------------------------

// GET /v1/models as rows by id.
std::map<std::string, json::Json> listing(const daemon_test::Standalone& d) {
  // Rows are keyed by the id that clients see. Two rows with the same id would fall together here,
  // which is why a/dup and b/dup need their full ids to show up as two.
  auto r = daemon_test::curl(d.url("/v1/models"), {}, kKey);
  std::map<std::string, json::Json> out;
  auto parsed = json::parse(r.body);
  if (r.status != 200 || !parsed) {
    ADD_FAILURE() << "listing: " << r.status << " " << r.body;
    return out;
  }
  for (auto& row : (*parsed)["data"]) out[row["id"].get<std::string>()] = row;
  return out;
}

json::Json body_of(const daemon_test::CurlResult& r) { return json::parse(r.body).value_or(json::Json()); }

daemon_test::CurlResult put(const daemon_test::Standalone& d, const std::string& path, const std::string& body) {
  return daemon_test::curl(d.url(path), {"-X", "PUT", "-H", "Content-Type: application/json", "--data-binary", body},
                           kKey);
}

// The names come in the object's own iteration order, so a comparison with a list checks the exact
// set of fields.
std::vector<std::string> keys_of(const json::Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(ModelListing, RowsIdsReadinessAndContextSizes) {
  TempDir home;
  fill_models(home / "models");
  // Settings may be filed under the full id, quoted because of its slashes, or under the short
  // name. The two sections cover one form each.
  korvelith_testing::write_file(home / "daemon.toml", "[models.\"org/chat/tiny\"]\nn_ctx = 0\n[models.emb]\nn_ctx = 128\n");
  daemon_test::Standalone d(home, daemon_args(home, {"--config", (home / "daemon.toml").string()}));
  ASSERT_NE(d.port, 0) << d.first_line;

  auto raw = daemon_test::curl(d.url("/models"), {}, kKey);
  ASSERT_EQ(raw.status, 200) << raw.body;
  EXPECT_THAT(raw.headers, HasSubstr("application/json"));
  // Sorted keys everywhere; a/dup, first in catalog order, has no context size.
  EXPECT_THAT(raw.body, ::testing::StartsWith(
                            R"({"data":[{"created":0,"id":"a/dup","korvelith":{"arch":"llama","canonical_id":"a/dup",)"))
      << raw.body;
  EXPECT_THAT(raw.body, ::testing::EndsWith(R"(],"object":"list"})"));

  auto rows = listing(d);
  std::vector<std::string> ids;
  for (auto& [id, row] : rows) ids.push_back(id);
  // The speech model is never listed, but a/dup and b/dup stay apart.
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre("a/dup", "b/dup", "big", "dl", "emb", "reason", "tiny"));

  // A row carries context_length because a size is configured for this model; the a/dup row
  // further down has none.
  const auto& tiny = rows["tiny"];
  EXPECT_EQ(keys_of(tiny), (std::vector<std::string>{"context_length", "created", "id", "korvelith", "meta", "object",
                                                     "owned_by"}));
  EXPECT_EQ(tiny["object"], "model");
  EXPECT_EQ(tiny["created"], 0);
  EXPECT_EQ(tiny["owned_by"], "korvelith");
  // A configured size of 0 stands for the trained length.
  EXPECT_EQ(tiny["context_length"], 512);
  EXPECT_EQ(tiny["meta"], json::Json({{"n_ctx", 512}, {"n_ctx_train", 512}}));
  const auto& k = tiny["korvelith"];
  EXPECT_EQ(k["canonical_id"], "org/chat/tiny");
  // The path is relative to the models folder, so the listing does not show where that folder
  // lies.
  EXPECT_EQ(k["path"], "org/chat/tiny.gguf");
  EXPECT_GT(k["size_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(k["ready"], true);
  EXPECT_EQ(k["loaded"], false);
  EXPECT_EQ(k["supports_vision"], false);
  EXPECT_EQ(k["is_embedding"], false);
  EXPECT_EQ(k["arch"], "llama");
  // The levels are listed while the model is loaded; ModelLoad sees them appear and vanish for
  // "reason". Before that, supports_reasoning_effort is what the listing has to say.
  EXPECT_FALSE(k.contains("reasoning_effort_levels"));
  EXPECT_FALSE(k.contains("mmproj_path"));
  EXPECT_FALSE(k.contains("modified_ms"));
  EXPECT_EQ(rows["reason"]["korvelith"]["supports_reasoning_effort"], true);
  // The short id drops the shard numbering, while the full id keeps the name of the first shard.
  EXPECT_EQ(rows["big"]["korvelith"]["canonical_id"], "split/big-00001-of-00002");

  // The configured 128 is reported in place of the trained length.
  EXPECT_EQ(rows["emb"]["context_length"], 128);
  EXPECT_EQ(rows["emb"]["korvelith"]["is_embedding"], true);
  // Nothing configured: no size at all, the trained one stays in "meta".
  EXPECT_FALSE(rows["a/dup"].contains("context_length"));
  EXPECT_EQ(rows["a/dup"]["meta"], json::Json({{"n_ctx_train", 512}}));
  // A model that is still downloading is listed by default, marked as not ready.
  EXPECT_EQ(rows["dl"]["korvelith"]["ready"], false);

  // A second daemon on the same folder, with its own home and without the settings file.
  // --hide-unready takes the unfinished model out and leaves the others.
  TempDir other_home;
  daemon_test::Standalone hidden(other_home, daemon_args(other_home, {"--hide-unready"}, home / "models"));
  ASSERT_NE(hidden.port, 0) << hidden.first_line;
  auto shown = listing(hidden);
  EXPECT_FALSE(shown.contains("dl"));
  EXPECT_FALSE(shown.contains("asr"));
  EXPECT_TRUE(shown.contains("a/dup") && shown.contains("b/dup"));
}

TEST(ModelLoad, LoadReplaceAndUnloadWithTheRealServer) {
  TempDir home;
  fill_models(home / "models");
  daemon_test::Standalone d(home, daemon_args(home));
  ASSERT_NE(d.port, 0) << d.first_line;

  // Refusals of the body come first, as plain text.
  for (auto [body, status] : std::vector<std::pair<std::string, int>>{
           {R"({"model":"tiny","n_ctx":-1})", 422}, {R"({"model":"tiny","n_ctx":4294967296})", 422},
           {R"({"model":"tiny","flash_attn":"maybe"})", 422}, {R"({"n_ctx":64})", 422}, {R"({"model":)", 400}}) {
    // 4294967296 is 2^32, one more than an unsigned 32-bit number can hold, and is refused like -1
    // instead of wrapping to 0. JSON that breaks off is a 400, a wrong or missing field a 422.
    auto r = post(d, "/v1/models/load", body);
    EXPECT_EQ(r.status, status) << body << " " << r.body;
    EXPECT_THAT(r.headers, HasSubstr("text/plain")) << body;
  }
  auto no_type = daemon_test::curl(d.url("/v1/models/load"), {"-X", "POST", "--data-binary", "{}"}, kKey);
  EXPECT_EQ(no_type.status, 415);
  // This body decodes, so the refusal comes from looking up the model and has the JSON error form.
  auto missing = post(d, "/v1/models/load", R"({"model":"nope"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(error_code(missing), "model_not_found");

  // The load route ignores a field it does not know, here "temperature". Storing settings is
  // stricter and refuses the same field.
  auto first = post(d, "/v1/models/load", R"({"model":"org/think/reason.gguf","n_ctx":256,"temperature":0.5})");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(body_of(first), json::Json({{"model", "reason"},
                                        {"n_ctx", 256},
                                        {"slot", "chat"},
                                        {"supports_vision", false},
                                        {"template_supports_reasoning_effort", true},
                                        {"template_supports_reasoning_strength", false},
                                        {"template_supports_thinking", false}}));
  auto rows = listing(d);
  EXPECT_EQ(rows["reason"]["korvelith"]["loaded"], true);
  EXPECT_EQ(rows["reason"]["context_length"], 256);
  // The reasoning levels are there now that the model is running, and go away again once another
  // model takes its slot.
  EXPECT_TRUE(rows["reason"]["korvelith"].contains("reasoning_effort_levels")) << rows["reason"].dump();
  // Already running with the same parameters: the same answer.
  auto again = post(d, "/v1/models/load", R"({"model":"reason","n_ctx":256})");
  EXPECT_EQ(body_of(again), body_of(first)) << again.body;

  // Loading a second chat model replaces the first. The embedding model loaded next has a slot of
  // its own and leaves it running.
  auto second = post(d, "/models/load", R"({"model":"tiny"})");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(body_of(second)["slot"], "chat");
  EXPECT_EQ(body_of(second)["template_supports_reasoning_effort"], false);
  auto embed = post(d, "/v1/models/load", R"({"model":"emb"})");
  ASSERT_EQ(embed.status, 200) << embed.body;
  EXPECT_EQ(body_of(embed)["slot"], "embeddings");
  rows = listing(d);
  EXPECT_EQ(rows["reason"]["korvelith"]["loaded"], false);  // the chat slot holds one model
  EXPECT_FALSE(rows["reason"]["korvelith"].contains("reasoning_effort_levels"));
  EXPECT_EQ(rows["tiny"]["korvelith"]["loaded"], true);
  EXPECT_EQ(rows["emb"]["korvelith"]["loaded"], true);

  // Unloading a model that is not running succeeds and says so in was_loaded.
  auto idle = post(d, "/v1/models/unload", R"({"model":"a/dup"})");
  EXPECT_EQ(body_of(idle), json::Json({{"model", "a/dup"}, {"status", "unloaded"}, {"was_loaded", false}}));
  auto targeted = post(d, "/v1/models/unload", R"({"model":"TINY"})");
  EXPECT_EQ(body_of(targeted), json::Json({{"model", "tiny"}, {"status", "unloaded"}, {"was_loaded", true}}));
  rows = listing(d);
  EXPECT_EQ(rows["tiny"]["korvelith"]["loaded"], false);
  EXPECT_EQ(rows["emb"]["korvelith"]["loaded"], true);
  // The name is resolved as in a request, so one that fits two models is refused and stops
  // neither.
  EXPECT_EQ(error_code(post(d, "/v1/models/unload", R"({"model":"dup"})")), "model_ambiguous");

  // A body that does not decode, or holds anything but "model", stops nothing.
  ASSERT_EQ(post(d, "/v1/models/load", R"({"model":"tiny"})").status, 200);
  // An empty object means "stop everything", so a misspelled or additional key must not be dropped
  // silently: {"Model":"tiny"} would otherwise read as {} and stop both servers.
  for (const std::string body : {"stop it all", R"({"model":)", R"({"model":7})", R"({"model":"tiny"} x)", "[]", "\"\"",
                                 R"({"Model":"tiny"})", R"({"other":1})", R"({"model":"tiny","n_ctx":64})"}) {
    auto refused = daemon_test::curl(d.url("/v1/models/unload"),
                                     {"-X", "POST", "-H", "Content-Type: text/plain", "--data-binary", body}, kKey);
    EXPECT_EQ(refused.status, 400) << body << " " << refused.body;
    EXPECT_EQ(error_code(refused), "invalid_body") << body;
  }
  rows = listing(d);
  EXPECT_EQ(rows["tiny"]["korvelith"]["loaded"], true);
  EXPECT_EQ(rows["emb"]["korvelith"]["loaded"], true);

  // No body or {} stops everything, whatever its content type.
  for (const std::string body : {"", "{}", " { } "}) {
    // Loads the chat model again, since the round before stopped it. The embedding server is still
    // running from above in the first round and is not started again for the later ones.
    ASSERT_EQ(post(d, "/v1/models/load", R"({"model":"tiny"})").status, 200);
    auto all = daemon_test::curl(d.url("/v1/models/unload"),
                                 {"-X", "POST", "-H", "Content-Type: text/plain", "--data-binary", body}, kKey);
    EXPECT_EQ(all.status, 200) << body;
    EXPECT_EQ(all.body, R"({"status":"unloaded"})") << body;
    rows = listing(d);
    EXPECT_EQ(rows["tiny"]["korvelith"]["loaded"], false) << body;
    EXPECT_EQ(rows["emb"]["korvelith"]["loaded"], false) << body;
  }
}

TEST(ModelConfig, StoredSettingsRestartTheServerAndAFailedSaveChangesNothing) {
  TempDir home;
  fill_models(home / "models");
  daemon_test::Standalone d(home, daemon_args(home));
  ASSERT_NE(d.port, 0) << d.first_line;
  // Stored settings live in a hidden folder inside the models folder, not in the daemon's home.
  const auto file = home / "models/.korvelithd/overrides.toml";

  // A misspelled setting would seem to be saved and have no effect, so unknown fields are refused
  // here. Reading the settings, below, accepts them.
  auto extra = put(d, "/v1/models/config", R"({"model":"tiny","n_ctx":64,"temperature":1})");
  EXPECT_EQ(extra.status, 422);
  EXPECT_THAT(extra.body, HasSubstr("unknown field `temperature`, expected one of `model`, `n_ctx`, `flash_attn`, `ngl`"));
  EXPECT_EQ(daemon_test::curl(d.url("/v1/models/config"), {"-X", "POST", "--data-binary", R"({"model":"tiny"})"}, kKey)
                .status,
            415);
  // POST on this route reads the settings and PUT changes them. Here a missing or mistyped model
  // is a JSON error with status 400, not the plain-text 422 of the load route.
  for (const std::string body : {R"({"model":5})", "{}", "[]"}) {
    auto r = post(d, "/v1/models/config", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(error_code(r), "model_required") << body;
    EXPECT_THAT(r.body, HasSubstr(R"(request has no \"model\")"));
  }
  EXPECT_FALSE(std::filesystem::exists(file));  // nothing refused was stored

  auto fresh = post(d, "/v1/models/config", R"({"model":"tiny","other":1})");
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  auto read = body_of(fresh);
  EXPECT_EQ(read["model"], "tiny");
  EXPECT_EQ(read["config_path"], file.string());
  EXPECT_EQ(read["n_ctx_train"], 512);
  // No server is running yet, so there is no context size in use to report.
  EXPECT_EQ(read["running_n_ctx"], nullptr);
  // "stored" is what was saved through this route; "effective" is what a start would use and also
  // covers extra_args, which cannot be stored here.
  EXPECT_EQ(read["stored"], json::Json({{"flash_attn", nullptr}, {"n_ctx", nullptr}, {"ngl", nullptr}}));
  EXPECT_EQ(read["effective"], json::Json({{"extra_args", nullptr}, {"flash_attn", nullptr}, {"n_ctx", nullptr},
                                           {"ngl", nullptr}}));

  const std::string hello = R"("messages":[{"role":"user","content":"hi"}],"max_tokens":2)";
  // Starts the server, so that the change below has something to stop.
  ASSERT_EQ(post(d, "/v1/chat/completions", R"({"model":"tiny",)" + hello + "}").status, 200);
  auto changed = put(d, "/v1/models/config", R"({"model":"org/chat/tiny","n_ctx":256,"flash_attn":"auto"})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(body_of(changed), json::Json({{"changed", true},
                                          {"config_path", file.string()},
                                          {"effective", {{"extra_args", nullptr}, {"flash_attn", nullptr},
                                                         {"n_ctx", 256}, {"ngl", nullptr}}},
                                          {"model", "tiny"},
                                          {"restarted", true}}));
  // Kept to compare with the file after the second, identical save.
  const std::string saved = korvelith_testing::read_file(file);
  EXPECT_THAT(saved, HasSubstr("[models.\"org/chat/tiny\"]\nn_ctx = 256\nflash_attn = \"auto\"\n"));
  // "restarted" means that the old server was stopped. The next request starts the new one, which
  // then reports the stored 256.
  EXPECT_EQ(listing(d)["tiny"]["korvelith"]["loaded"], false);
  ASSERT_EQ(post(d, "/v1/chat/completions", R"({"model":"tiny",)" + hello + "}").status, 200);
  EXPECT_EQ(props_n_ctx(d), "256");

  // Saving the values already stored neither writes the file nor stops the server; the file's time
  // and content and the loaded flag show it.
  const auto written = std::filesystem::last_write_time(file);
  auto same = put(d, "/v1/models/config", R"({"model":"tiny","n_ctx":256,"flash_attn":"auto"})");
  EXPECT_EQ(body_of(same)["changed"], false) << same.body;
  EXPECT_EQ(body_of(same)["restarted"], false);
  EXPECT_EQ(std::filesystem::last_write_time(file), written);
  EXPECT_EQ(korvelith_testing::read_file(file), saved);
  EXPECT_EQ(listing(d)["tiny"]["korvelith"]["loaded"], true);
  auto now = body_of(post(d, "/v1/models/config", R"({"model":"tiny"})"));
  // The size comes from the running server, which the chat request started after the change.
  EXPECT_EQ(now["running_n_ctx"], 256);
  EXPECT_EQ(now["stored"], json::Json({{"flash_attn", "auto"}, {"n_ctx", 256}, {"ngl", nullptr}}));

  // A folder where the settings go that is a file (which stops root too): the save fails,
  // the answer says so and the settings in force stay as they were.
  std::filesystem::remove_all(home / "models/.korvelithd");
  // A file in the folder's place makes creating the folder fail, which holds for every user,
  // unlike withdrawn write permission.
  korvelith_testing::write_file(home / "models/.korvelithd", "in the way");
  auto failed = put(d, "/v1/models/config", R"({"model":"tiny","n_ctx":128})");
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_EQ(error_code(failed), "config_write_failed");
  EXPECT_THAT(failed.body, HasSubstr("could not save settings: create " + (home / "models/.korvelithd").string()));
  auto after = body_of(post(d, "/v1/models/config", R"({"model":"tiny"})"));
  // The settings file is gone by now, so the 256 comes from the daemon's memory: the new value is
  // not taken over when it cannot be saved.
  EXPECT_EQ(after["stored"]["n_ctx"], 256);
  EXPECT_EQ(after["effective"]["n_ctx"], 256);
  EXPECT_EQ(listing(d)["tiny"]["korvelith"]["loaded"], true);  // nothing was stopped
}

}  // namespace
