// Starting and loading: progress measurement, the server's properties, the start
// sequence's failures against the scriptable stand-in, and a real load of the tiny model.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <map>
#include <thread>

#include "korvelith_core/llama.hpp"
#include "korvelith_core/power.hpp"
#include "korvelith_testing/http_server.hpp"
#include "korvelith_testing/llama_manager.hpp"
#include "korvelith_testing/testing.hpp"
#include "support/proc_probe.hpp"
#include "tiny_gguf/tiny_model.hpp"

namespace llama = korvelith_core::llama;
namespace rt = korvelith_core::rt;
namespace fs = std::filesystem;
using korvelith_test::eventually;
using korvelith_test::is_dead;
using korvelith_testing::ScopedEnv;
using korvelith_testing::TempDir;
using namespace std::chrono_literals;

namespace {

using PortResult = std::expected<std::uint16_t, std::string>;

// Takes only what is already queued and does not wait for more. Draining between two phases of a
// test therefore makes the next drain show the later phase alone.
std::vector<llama::LoadProgress> drain(korvelith_core::Subscriber<llama::LoadProgress>& sub) {
  std::vector<llama::LoadProgress> out;
  while (auto e = sub.try_recv()) out.push_back(*e);
  return out;
}

// Runs the task on the runtime's io context and returns at once, so the test thread can look at
// processes or shut the server down while the start is still going on. An exception in the task
// comes out of the future's get().
template <typename T>
std::future<T> start(rt::Task<T> task) {
  return boost::asio::co_spawn(rt::io(), std::move(task), boost::asio::use_future);
}

// Reduces the events to their progress values so that a whole sequence, including the missing
// value of the opening event, can be compared in one expectation.
std::vector<std::optional<float>> progress_of(const std::vector<llama::LoadProgress>& events) {
  std::vector<std::optional<float>> out;
  for (const auto& e : events) out.push_back(e.progress);
  return out;
}

// A parameter left as nullopt is open, which is different from naming a value: the reuse test
// depends on flash_attn being unset in one call and false in another.
llama::LaunchParams with(std::optional<std::uint32_t> n_ctx, std::optional<bool> flash_attn = std::nullopt) {
  llama::LaunchParams p;
  p.n_ctx = n_ctx;
  p.flash_attn = flash_attn;
  return p;
}

}  // namespace

TEST(LlamaLoadProgress, StepsOfHalfAPercentUpTo99ThenNeverDown) {
  korvelith_core::Broadcast<llama::LoadProgress> events(64);
  auto sub = events.subscribe();
  // The 7 is the generation that each event of this start carries, and 1000 is the expected size
  // in bytes that the offered values are divided by.
  llama::LoadReporter reporter("/m/canonical.gguf", "/m/typed.gguf", std::nullopt, 7, 1000, events);
  reporter.emit(std::nullopt, false, std::nullopt);
  // 400 gives 0.4 and is sent. 403 is only 0.003 higher, less than half a percent, and is dropped;
  // 406 is 0.006 higher and is sent. 300 would go down, so it is dropped. 900 gives 0.9. The first
  // 2000 would be 2.0 and is capped at 0.99; the second adds nothing and is dropped.
  for (std::uint64_t loaded : {400, 403, 406, 300, 900, 2000, 2000}) reporter.offer(loaded);
  // The closing event is sent even though its value repeats the last one, which is why 0.99 stands
  // twice at the end of the expected list.
  reporter.emit(reporter.last(), true, std::string("boom"));
  auto got = drain(sub);
  EXPECT_EQ(progress_of(got),
            (std::vector<std::optional<float>>{std::nullopt, 0.4f, 0.406f, 0.9f, 0.99f, 0.99f}));
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got.front().model_path, "/m/canonical.gguf");
  EXPECT_EQ(got.front().requested_path, "/m/typed.gguf");
  EXPECT_EQ(got.front().generation, 7u);
  EXPECT_TRUE(got.back().done);
  EXPECT_EQ(got.back().error, "boom");

  // Nothing to measure against: no intermediate events at all.
  llama::LoadReporter blind("/m", "/m", std::nullopt, 1, 0, events);
  // With an expected size of 0 there is no ratio to form, so neither an offered value nor a sample
  // the reporter takes itself may produce an event.
  blind.offer(500);
  blind.sample();
  EXPECT_TRUE(drain(sub).empty());

  EXPECT_EQ(llama::describe_n_ctx(std::nullopt), "from-model");
  EXPECT_EQ(llama::describe_n_ctx(8192), "8192");
  TempDir dir;
  korvelith_testing::write_file(dir / "m.gguf", std::string(100, 'x'));
  korvelith_testing::write_file(dir / "p.gguf", std::string(20, 'x'));
  // The sizes add up, 100 + 20 = 120. A missing projector only drops its own share, but a missing
  // model makes the total 0 even though the projector's 20 bytes are there.
  EXPECT_EQ(llama::resident_bytes_for(dir / "m.gguf", dir / "p.gguf"), 120u);
  EXPECT_EQ(llama::resident_bytes_for(dir / "m.gguf", dir / "missing.gguf"), 100u);
  EXPECT_EQ(llama::resident_bytes_for(dir / "missing.gguf", dir / "p.gguf"), 0u);
}

TEST(LlamaProps, ParsedLeniently) {
  auto full = llama::parse_props(R"({"chat_template":"x","default_generation_settings":{"n_ctx":512},"other":1})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->chat_template, "x");
  EXPECT_EQ(full->default_generation_settings->n_ctx, 512u);
  auto bare = llama::parse_props("{}");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->chat_template, "");
  EXPECT_FALSE(bare->default_generation_settings);
  // Settings that are present but empty differ from absent settings: the outer optional is filled
  // and only n_ctx inside it is not. Readers must check both levels.
  auto no_ctx = llama::parse_props(R"({"default_generation_settings":{}})");
  ASSERT_TRUE(no_ctx);
  EXPECT_FALSE(no_ctx->default_generation_settings->n_ctx);
  // Leniency covers absent and unknown keys only. A value of the wrong type, or a negative context
  // size, fails the whole parse instead of passing as absent.
  for (std::string_view bad : {"not json", R"({"chat_template":3})", R"({"default_generation_settings":{"n_ctx":-1}})"}) {
    auto r = llama::parse_props(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("parse /props: ")) << r.error();
  }
  // A code without a known reason phrase comes out as the bare number.
  EXPECT_EQ(llama::status_text(503), "503 Service Unavailable");
  EXPECT_EQ(llama::status_text(599), "599");

  // The abilities come from finding the names in the template's text, not from interpreting it. A
  // name inside a template comment therefore counts, while a different letter case does not.
  auto a = llama::template_abilities("{# reasoning_effort in a comment #}{{ enable_thinking }}");
  EXPECT_TRUE(a.thinking);
  EXPECT_TRUE(a.reasoning_effort);
  EXPECT_FALSE(a.reasoning_strength);
  auto none = llama::template_abilities("");
  EXPECT_FALSE(none.thinking || none.reasoning_effort || none.reasoning_strength);
  EXPECT_TRUE(llama::template_abilities("reasoning_strength").reasoning_strength);
  EXPECT_FALSE(llama::template_abilities("Enable_Thinking").thinking);
}

TEST(LlamaProps, ReportedEffortLevelsAreTheKnownOnesInProbeOrder) {
  struct Case {
    const char* body;
    std::optional<std::vector<std::string>> want;
  };
  // In the first row the number 3 and the unknown "max" are dropped, and "high", "low" come back
  // as low, high. An empty array stays an empty list, meaning that the server reported no levels;
  // a value that is no array, or a missing key, gives nullopt, meaning that it reported nothing.
  const std::vector<Case> cases = {
      {R"({"chat_template_caps":{"reasoning_effort_levels":["high",3,"max","low"]}})",
       std::vector<std::string>{"low", "high"}},
      {R"({"chat_template_caps":{"reasoning_effort_levels":[]}})", std::vector<std::string>{}},
      {R"({"chat_template_caps":{"reasoning_effort_levels":"low"}})", std::nullopt},
      {R"({"chat_template_caps":{"supports_reasoning_effort":true}})", std::nullopt},
      {R"({"chat_template_caps":[]})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto props = llama::parse_props(c.body);
    ASSERT_TRUE(props) << c.body;
    EXPECT_EQ(props->reasoning_effort_levels, c.want) << c.body;
  }
}

// A server whose /apply-template answers each level as a case says; a level it does not
// name is refused.
TEST(LlamaEffortProbe, CountsOnlyLevelsTheTemplateTellsApart) {
  using Answers = std::map<std::string, std::pair<int, std::string>>;
  auto prompt = [](const std::string& text) { return std::pair{200, R"({"prompt":")" + text + R"("})"}; };
  // The marker is sent as if it were a level. Its prompt shows what the template renders for a
  // value it does not treat specially, which gives the real levels something to be compared with.
  const std::string marker(llama::kEffortMarker);
  struct Case {
    const char* what;
    Answers answers;
    std::optional<std::vector<std::string>> want;
  };
  // If the marker renders, a level counts only when its prompt differs from the marker's. If the
  // marker is refused, the rendered levels are compared with each other, and there must be at
  // least two that differ. In the row with unusable answers only xhigh yields a prompt, and one
  // prompt alone proves nothing, so the result is nullopt.
  const std::vector<Case> cases = {
      {"every level renders as the marker",
       {{marker, prompt("p")}, {"low", prompt("p")}, {"medium", prompt("p")}, {"high", prompt("p")},
        {"xhigh", prompt("p")}},
       std::nullopt},
      {"two levels render otherwise than the marker",
       {{marker, prompt("p")}, {"low", prompt("p low")}, {"medium", prompt("p")}, {"high", prompt("p high")},
        {"xhigh", prompt("p")}},
       std::vector<std::string>{"low", "high"}},
      {"the marker refused, three levels told apart",
       {{"low", prompt("a")}, {"medium", prompt("b")}, {"high", prompt("c")}}, std::vector<std::string>{"low", "medium", "high"}},
      {"the marker refused, every level the same",
       {{"low", prompt("a")}, {"medium", prompt("a")}, {"high", prompt("a")}, {"xhigh", prompt("a")}}, std::nullopt},
      {"the marker refused, one level rendered", {{"low", prompt("a")}}, std::nullopt},
      {"a prompt that is a number, a body that is no JSON, a failing status",
       {{"low", {200, R"({"prompt":1})"}}, {"medium", {200, "not json"}}, {"high", {500, R"({"prompt":"c"})"}},
        {"xhigh", prompt("d")}},
       std::nullopt},
      {"everything refused", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    korvelith_testing::HttpTestServer server(
        [&](const korvelith_testing::HttpRequest& req, korvelith_testing::HttpExchange& ex) {
          // Parsing with exceptions turned off gives a discarded value for a bad body. That is no
          // object, so the level becomes empty, matches no answer and gets a 400.
          auto body = korvelith_core::json::Json::parse(req.body, nullptr, false);
          const std::string level = body.is_object() ? body.value("reasoning_effort", "") : "";
          auto answer = c.answers.find(level);
          if (req.path() != "/apply-template" || answer == c.answers.end()) return ex.respond(400, "{}");
          return ex.respond(answer->second.first, answer->second.second);
        });
    auto levels = rt::block_on(llama::probe_effort_levels(static_cast<std::uint16_t>(server.port())));
    EXPECT_EQ(levels, c.want) << c.what;
  }

  // Levels that /props reports are taken without asking /apply-template.
  llama::PropsJson reported;
  reported.reasoning_effort_levels = std::vector<std::string>{"high"};
  // The port is 1, not that of a test server, so the level can only come from the report. A single
  // reported level is accepted here, although the probe would not accept a single rendered one.
  EXPECT_EQ(rt::block_on(llama::effort_levels_of(1, reported)), (std::vector<std::string>{"high"}));
  reported.reasoning_effort_levels = std::vector<std::string>{};
  // An empty report ends as nullopt, so the caller sees the same value as for a probe that found
  // no levels.
  EXPECT_EQ(rt::block_on(llama::effort_levels_of(1, reported)), std::nullopt);
}

// ---------------------------------------------------------------------------------------
// Against the stand-in

namespace {

class StandInStart : public ::testing::Test {
 protected:
  std::shared_ptr<llama::LlamaServer> server = [] {
    llama::ServerConfig cfg;
    cfg.executable = korvelith_testing::binary_dir() / "tools/llama-standin/llama-standin";
    cfg.n_gpu_layers = 999;
    return llama::LlamaServer::create(cfg);
  }();
  korvelith_core::Subscriber<llama::LoadProgress> events = server->subscribe_load_progress();
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  TempDir dir;
  // The file is 4096 bytes of filler, which makes the expected size tiny. The path is stored in
  // canonical form, the form that other spellings of the same file are brought to.
  std::string model = [this] {
    korvelith_testing::write_file(dir / "m.gguf", std::string(4096, 'x'));
    return llama::canonicalize((dir / "m.gguf").string());
  }();

  PortResult ensure(const std::string& path, llama::LaunchParams params = {}) {
    return rt::block_on(server->ensure_running(path, params));
  }
  // Gives the process id while the start is still in progress, since the rows list a process
  // before it is ready. Tests must read it before they collect the result of a failing start,
  // because the row is gone afterwards.
  std::optional<std::uint32_t> starting_pid() {
    auto rows = server->sidecar_rows();
    if (rows.empty()) return std::nullopt;
    return rows.front().first;
  }
  // Both halves are needed: a failed start must release the model and also leave no process row
  // behind.
  bool idle() { return !server->model_in_use() && server->sidecar_rows().empty(); }
};

}  // namespace

TEST_F(StandInStart, PublishesWithPropsAndEffortLevels) {
  ScopedEnv levels("KORVELITH_STANDIN_EFFORT_LEVELS", "low,medium,high");
  ScopedEnv tmpl("KORVELITH_STANDIN_CHAT_TEMPLATE", "{{ reasoning_effort }} {{ enable_thinking }}");
  ScopedEnv n_ctx("KORVELITH_STANDIN_N_CTX", "2048");
  // The load lasts 600 ms and the process grows by 8 MB meanwhile, so there is time and memory
  // growth for progress to be measured. The model and projector files together are only about 4
  // KB.
  ScopedEnv load("KORVELITH_STANDIN_LOAD_MS", "600");
  ScopedEnv grow("KORVELITH_STANDIN_GROW_MB", "8");
  // This file beside the model is what the vision flag below is expected to come from.
  korvelith_testing::write_file(dir / "mmproj-m.gguf", "projector");

  auto loaded = rt::block_on(server->load(model, {}));
  ASSERT_TRUE(loaded) << loaded.error();
  const auto port = server->running_port_for(model);
  ASSERT_TRUE(port);
  EXPECT_EQ(loaded->base_url, "http://127.0.0.1:" + std::to_string(*port) + "/v1");
  EXPECT_EQ(loaded->n_ctx, 2048u);
  EXPECT_TRUE(loaded->template_supports_thinking);
  EXPECT_TRUE(loaded->template_supports_reasoning_effort);
  EXPECT_FALSE(loaded->template_supports_reasoning_strength);
  EXPECT_EQ(loaded->reasoning_effort_levels, (std::vector<std::string>{"low", "medium", "high"}));
  EXPECT_TRUE(loaded->supports_vision);
  EXPECT_EQ(server->running_n_ctx(model), 2048u);

  auto got = drain(events);
  // Three is the opening event without a value, at least one measured step and the closing event.
  ASSERT_GE(got.size(), 3u) << "the process outgrows its expected size while loading";
  EXPECT_EQ(got.front().progress, std::nullopt);
  // Skips the first and the last event. With three events only index 1 is checked, and it must be
  // neither done nor above the 0.99 cap.
  for (std::size_t i = 1; i + 1 < got.size(); ++i) {
    EXPECT_FALSE(got[i].done);
    EXPECT_LE(*got[i].progress, 0.99f);
  }
  EXPECT_EQ(got.back().progress, 1.0f);
  EXPECT_TRUE(got.back().done);
  EXPECT_EQ(got.back().error, std::nullopt);

  // The reuse path: no new start and no event.
  auto again = rt::block_on(server->load((dir / "./m.gguf").string(), {}));
  // The path was given with an extra "./", so an equal base URL shows that the lookup works on the
  // canonical file and not on the text of the path.
  ASSERT_TRUE(again);
  EXPECT_EQ(again->base_url, loaded->base_url);
  EXPECT_TRUE(drain(events).empty());
}

TEST_F(StandInStart, FailuresEndWithTheirTextAndAnIdleManager) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> env;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"dies while loading",
       {{"KORVELITH_STANDIN_LOAD_MS", "60000"}, {"KORVELITH_STANDIN_EXIT_AFTER_MS", "600"},
        {"KORVELITH_STANDIN_EXIT_CODE", "3"}},
       "llama-server exited with status 3 while loading the model. Last output: "},
      {"never healthy", {{"KORVELITH_STANDIN_LOAD_MS", "never"}},
       "llama-server did not finish loading the model within 2s"},
      {"never listens", {{"KORVELITH_STANDIN_LISTEN_DELAY_MS", "60000"}},
       "llama-server did not become ready within 2s"},
  };
  llama::LlamaServerTestAccess::set_start_limits(*server, {2s, 2s});
  for (const auto& c : cases) {
    // The variables of one case are restored when this vector goes at the end of the iteration, so
    // they do not leak into the next start.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [k, v] : c.env) env.push_back(std::make_unique<ScopedEnv>(k, v));
    // The start runs in the background because the process id has to be read while the process is
    // still listed.
    auto pending = start(server->ensure_running(model, {}));
    ASSERT_TRUE(eventually([&] { return starting_pid().has_value(); }, 20s)) << c.what;
    const auto pid = static_cast<pid_t>(*starting_pid());
    auto r = pending.get();
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.what << ": " << r.error();
    // A returned error is not enough: the process itself must be gone, or a server that never
    // became healthy would go on holding memory.
    EXPECT_TRUE(eventually([&] { return is_dead(pid); }, 20s)) << c.what;
    EXPECT_TRUE(idle()) << c.what;
    auto got = drain(events);
    ASSERT_GE(got.size(), 2u) << c.what;
    EXPECT_EQ(got.front().progress, std::nullopt);
    EXPECT_TRUE(got.back().done);
    // Listeners to the events and the caller of ensure_running must be told the same text.
    EXPECT_EQ(got.back().error, r.error());
  }
}

TEST_F(StandInStart, AKillTheAppDidNotSendPointsAtTheKernel) {
  // A load of 60 s keeps the start in progress, so the kill below is sure to hit a loading server.
  ScopedEnv load("KORVELITH_STANDIN_LOAD_MS", "60000");
  auto pending = start(server->ensure_running(model, {}));
  ASSERT_TRUE(eventually([&] { return starting_pid().has_value(); }, 20s));
  ::kill(static_cast<pid_t>(*starting_pid()), SIGKILL);
  // The signal came from the test and not through the manager, so it is reported as a kill from
  // outside. A stop by the manager itself gives the shutdown text instead, as the next test
  // checks.
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(
      "llama-server was killed by SIGKILL (on Linux, usually the kernel OOM killer) "))
      << r.error();
}

TEST_F(StandInStart, ShutdownDuringTheStartAndStartsRefusedByTheEpoch) {
  // Held in an optional so that the slow load can be switched off halfway through the test, before
  // the server is started again.
  std::optional<ScopedEnv> load(std::in_place, "KORVELITH_STANDIN_LOAD_MS", "60000");
  auto pending = start(server->ensure_running(model, {}));
  ASSERT_TRUE(eventually([&] { return starting_pid().has_value(); }, 20s));
  const auto pid = static_cast<pid_t>(*starting_pid());
  // Waits at the gate behind the start in progress.
  auto waiting = start(server->ensure_running((dir / "other.gguf").string(), {}));
  // Gives the second request time to reach the gate before the shutdown. A request that came after
  // the shutdown would count as a new one and would not be cancelled by it.
  std::this_thread::sleep_for(300ms);
  server->shutdown();
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), llama::kCancelledByShutdown) << "the app's own stop is no crash";
  auto w = waiting.get();
  ASSERT_FALSE(w);
  // The file other.gguf is not created by the test, so this text also shows that the waiting
  // request was refused before the missing file mattered.
  EXPECT_EQ(w.error(), "llama-server load cancelled by shutdown");
  EXPECT_TRUE(eventually([&] { return is_dead(pid); }, 20s));
  EXPECT_TRUE(idle());
  auto got = drain(events);
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(got.back().done);
  EXPECT_EQ(got.back().error, r.error());

  // A stale epoch leaves the server started after the shutdown alone and sends nothing.
  load.reset();
  // One less than the current epoch plays a request that read its epoch before the shutdown and
  // gets its turn only afterwards.
  const auto stale = server->epoch() - 1;
  auto fresh = ensure(model);
  ASSERT_TRUE(fresh) << fresh.error();
  // Throws away the events of the fresh start, so that the last check of this test sees only what
  // the refused spawn sent.
  drain(events);
  auto refused = rt::block_on(server->spawn(model, model, {}, stale));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "llama-server load cancelled by shutdown");
  EXPECT_EQ(server->running_port_for(model), *fresh);
  EXPECT_TRUE(drain(events).empty());
}

// A server that is up but cannot describe itself stays running and can be found by its port, while
// load, which has to return those properties, reports the error. The context size stays unknown
// even though 1024 was asked for: the request is not used in place of the server's answer.
TEST_F(StandInStart, PropsFailureStillPublishesButFailsTheLoad) {
  ScopedEnv props("KORVELITH_STANDIN_PROPS", "fail");
  auto r = rt::block_on(server->load(model, with(1024)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("/props 500 Internal Server Error")) << r.error();
  EXPECT_TRUE(server->running_port_for(model));
  EXPECT_EQ(server->running_n_ctx(model), std::nullopt);
  EXPECT_EQ(server->running_effort_levels(model), std::nullopt);
}

TEST_F(StandInStart, ReuseFollowsTheNamedParameters) {
  auto first = ensure(model, with(8192));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(ensure(model), first) << "an open request reuses any context size";
  // The running server was started without a flash-attention choice, so naming one, even false,
  // does not match it. The context size is left open here and cannot be the cause of the new
  // start.
  auto named = ensure(model, with(std::nullopt, false));
  ASSERT_TRUE(named) << named.error();
  EXPECT_NE(*named, *first) << "a named flash-attention choice needs its own start";
  auto crashed = static_cast<pid_t>(server->sidecar_rows().front().first);
  ::kill(crashed, SIGKILL);
  // Waits until the manager has noticed the death. Asking earlier could still hand out the port of
  // the dead process.
  ASSERT_TRUE(eventually([&] { return !server->loaded_model(); }, 20s));
  auto after_crash = ensure(model);
  ASSERT_TRUE(after_crash) << after_crash.error();

  // The pause refuses even a running model.
  korvelith_core::power::set_inference_paused(true);
  // The pause is a process-wide switch, so it is lifted before the assertions: a failing ASSERT
  // leaves the test at once and would leave later tests paused.
  auto paused = ensure(model);
  korvelith_core::power::set_inference_paused(false);
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error(), korvelith_core::power::PAUSED_TEXT);
}

// ---------------------------------------------------------------------------------------
// The real server

TEST(LlamaRealLoad, TheTinyModelLoadsOnceForConcurrentRequests) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path().string());
  TempDir dir;
  tiny_gguf::make_tiny_model(dir / "tiny.gguf");
  llama::ServerConfig cfg;
  cfg.executable = korvelith_testing::sidecar_dir() / "llama-server";
  cfg.n_gpu_layers = 999;
  auto server = llama::LlamaServer::create(cfg);
  auto events = server->subscribe_load_progress();
  // Both loads are launched before either result is awaited, so they can overlap. The equal URLs
  // show that they share a server, and the single generation in the events shows that the second
  // request did not cause a start of its own.
  auto a = start(server->load((dir / "tiny.gguf").string(), with(512)));
  auto b = start(server->load((dir / "tiny.gguf").string(), with(512)));
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra) << ra.error();
  ASSERT_TRUE(rb) << rb.error();
  EXPECT_EQ(ra->base_url, rb->base_url);
  EXPECT_EQ(ra->n_ctx, 512u);
  EXPECT_EQ(ra->reasoning_effort_levels, std::nullopt);
  auto got = drain(events);
  ASSERT_GE(got.size(), 2u);
  for (const auto& e : got) EXPECT_EQ(e.generation, got.front().generation) << "one start only";
  EXPECT_EQ(got.back().progress, 1.0f);
  EXPECT_TRUE(got.back().done);
  // Stops the server while the temporary model and home directories still exist.
  server->shutdown();
}

TEST(LlamaRealLoad, ATemplateThatRendersReasoningEffortReportsItsLevels) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path().string());
  TempDir dir;
  // The last argument picks a chat template that uses the effort value, unlike the plain model of
  // the previous test, for which no levels are reported.
  tiny_gguf::make_tiny_model(dir / "effort.gguf", 1, tiny_gguf::ChatTemplate::ReasoningEffort);
  llama::ServerConfig cfg;
  cfg.executable = korvelith_testing::sidecar_dir() / "llama-server";
  cfg.n_gpu_layers = 999;
  auto server = llama::LlamaServer::create(cfg);
  auto loaded = rt::block_on(server->load((dir / "effort.gguf").string(), with(512)));
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(loaded->template_supports_reasoning_effort);
  // The comparison covers order as well as content, and xhigh must not appear.
  const std::vector<std::string> known{"low", "medium", "high"};
  EXPECT_EQ(loaded->reasoning_effort_levels, known);
  // The probe alone, as for a server that does not report the levels itself, finds the
  // same: the real server renders every level, the marker as the template's default.
  auto port = server->running_port_for((dir / "effort.gguf").string());
  ASSERT_TRUE(port);
  EXPECT_EQ(rt::block_on(llama::probe_effort_levels(*port)), known);
  server->shutdown();
}
