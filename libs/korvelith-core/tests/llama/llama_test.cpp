#include "korvelith_core/llama.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "korvelith_core/gguf.hpp"
#include "korvelith_core/power.hpp"
#include "korvelith_testing/llama_manager.hpp"
#include "korvelith_testing/testing.hpp"
#include "support/proc_probe.hpp"
#include "tiny_gguf/gguf_writer.hpp"
#include "tiny_gguf/tiny_model.hpp"

namespace llama = korvelith_core::llama;
namespace sidecar = korvelith_core::sidecar;
namespace process = korvelith_core::process;
namespace power = korvelith_core::power;
namespace fs = std::filesystem;
using korvelith_test::eventually;
using korvelith_testing::ScopedEnv;
using korvelith_testing::TempDir;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using Access = llama::LlamaServerTestAccess;

namespace {

struct Header {
  // An unset field leaves its key out of the file, which differs from a key holding 0. The tests
  // fill these by position, so {128, 128, {}, {}, {}} is key, value, width, heads, per-layer;
  // reordering the fields would silently change what the cases mean.
  std::optional<uint64_t> key_length, value_length, embedding_length, head_count, per_layer;
};

// Writes metadata keys and adds no tensors, which is enough for planning arguments but not for
// loading a model. Returns the path as text, ready to compare with the -m argument.
std::string write_header(const fs::path& path, const Header& h) {
  tiny_gguf::GgufWriter w;
  w.add("general.architecture", tiny_gguf::Value::string("llama"));
  if (h.key_length) w.add("llama.attention.key_length", tiny_gguf::Value::u32(static_cast<uint32_t>(*h.key_length)));
  if (h.value_length)
    w.add("llama.attention.value_length", tiny_gguf::Value::u32(static_cast<uint32_t>(*h.value_length)));
  if (h.embedding_length)
    w.add("llama.embedding_length", tiny_gguf::Value::u32(static_cast<uint32_t>(*h.embedding_length)));
  if (h.head_count) w.add("llama.attention.head_count", tiny_gguf::Value::u32(static_cast<uint32_t>(*h.head_count)));
  if (h.per_layer)
    w.add("llama.embedding_length_per_layer_input", tiny_gguf::Value::u32(static_cast<uint32_t>(*h.per_layer)));
  // Some callers name a subfolder such as vision/ that does not exist yet.
  fs::create_directories(path.parent_path());
  w.write_file(path);
  return path.string();
}

Args joined(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The executable path is a placeholder: tests that only plan arguments never run it, and manager
// tests hand begin their own command. Tests that launch a server replace it. The 999 is expected
// back as "-ngl 999" unless a request overrides it.
llama::ServerConfig chat_config() {
  llama::ServerConfig c;
  c.executable = "/unused/llama-server";
  c.n_gpu_layers = 999;
  return c;
}

llama::ServerConfig embedding_config(std::optional<std::string> pooling, uint32_t ubatch) {
  auto c = chat_config();
  c.embedding = llama::EmbeddingMode{std::move(pooling)};
  c.ubatch = ubatch;
  return c;
}

class LlamaArgPlan : public ::testing::Test {
 protected:
  // Header metadata is cached outside the fixture, so each test starts by clearing it and reads
  // the files it wrote itself.
  void SetUp() override { korvelith_core::gguf::detail::clear_meta_cache(); }
  TempDir home;
  // The initialiser reads home, so home must stay declared above it. Members are destroyed in
  // reverse order, which also ends the override before the directory object goes away.
  ScopedEnv home_env{"HOME", home.path().string()};
  TempDir dir;
};

}  // namespace

TEST_F(LlamaArgPlan, CommandLinesFromTheHeaderAndTheRequest) {
  const auto heads128 = write_header(dir / "h128.gguf", {128, 128, {}, {}, {}});
  // No explicit head lengths here: the plan has to derive them as 4096 / 32 = 128, which gives the
  // same KV types as the explicit 128 case.
  const auto derived = write_header(dir / "derived.gguf", {{}, {}, 4096, 32, {}});
  const auto k192 = write_header(dir / "k192.gguf", {192, 128, {}, {}, {}});
  // q8_0 packs values in blocks of 32, and 80 / 32 = 2.5 is not a whole number of blocks. The key
  // cache is therefore expected to stay f16 with no -ctk argument, while the 128-wide value cache
  // still becomes q8_0.
  const auto k80 = write_header(dir / "k80.gguf", {80, 128, {}, {}, {}});
  // With a head count of 0 the width cannot be divided. The plan must still be built, falling back
  // to f16 for both caches.
  const auto zero_heads = write_header(dir / "zero.gguf", {{}, {}, 4096, 0, {}});
  const auto no_width = write_header(dir / "nowidth.gguf", {{}, {}, {}, 32, {}});
  const auto per_layer = write_header(dir / "ple.gguf", {256, 256, {}, {}, 256});
  // Nothing is written at this path. An unreadable header costs only the KV types; the path is
  // still passed on unchanged after -m.
  const std::string missing = (dir / "missing.gguf").string();
  // The port text must match the 50123 given to ArgPlan::build in the loop below.
  const Args base = {"--host", "127.0.0.1", "--port", "50123", "--no-webui"};
  auto head = [&](const std::string& m) { return joined({"-m", m}, base); };

  struct Case {
    std::string what;
    llama::ServerConfig config;
    std::string model;
    // Filled by position: extra arguments, context size, GPU layers, flash attention. Turning
    // flash attention off keeps the value cache at f16, since llama.cpp needs it for a quantised
    // value cache; leaving it unset still gives q8_0 for both.
    llama::LaunchParams params;
    // The full expected list in order. In embedding mode -ub and -b carry the same number, with 32
    // as the floor: 16 and 0 both become 32, while 512 stays 512.
    Args args;
    // The summary is one type name when both caches agree, otherwise both are spelled out, as in
    // "k=q8_0 v=f16".
    std::string kv;
  } cases[] = {
      {"chat, 128-wide heads, nothing requested", chat_config(), heads128, {},
       joined(head(heads128), {"--jinja", "-ngl", "999", "-ctk", "q8_0", "-ctv", "q8_0"}), "q8_0"},
      {"context 8192, flash attention off", chat_config(), heads128, {std::nullopt, 8192, std::nullopt, false},
       joined(head(heads128), {"--jinja", "-ngl", "999", "-c", "8192", "-fa", "off", "-ctk", "q8_0"}), "k=q8_0 v=f16"},
      {"embedding, pooling mean, micro-batch 16", embedding_config("mean", 16), heads128, {},
       joined(head(heads128), {"--embeddings", "--pooling", "mean", "-ub", "32", "-b", "32", "-ngl", "999"}), "f16"},
      {"head sizes from width / heads", chat_config(), derived, {},
       joined(head(derived), {"--jinja", "-ngl", "999", "-ctk", "q8_0", "-ctv", "q8_0"}), "q8_0"},
      {"key 192 value 128, flash on", chat_config(), k192, {std::nullopt, std::nullopt, std::nullopt, true},
       joined(head(k192), {"--jinja", "-ngl", "999", "-fa", "on", "-ctk", "q8_0", "-ctv", "q8_0"}), "q8_0"},
      {"key 80 value 128, flash on", chat_config(), k80, {std::nullopt, std::nullopt, std::nullopt, true},
       joined(head(k80), {"--jinja", "-ngl", "999", "-fa", "on", "-ctv", "q8_0"}), "k=f16 v=q8_0"},
      {"head count 0", chat_config(), zero_heads, {}, joined(head(zero_heads), {"--jinja", "-ngl", "999"}), "f16"},
      {"no width, no explicit lengths", chat_config(), no_width, {}, joined(head(no_width), {"--jinja", "-ngl", "999"}),
       "f16"},
      {"unreadable model", chat_config(), missing, {}, joined(head(missing), {"--jinja", "-ngl", "999"}), "f16"},
      {"per-layer token embeddings stay on the CPU", chat_config(), per_layer, {},
       joined(head(per_layer), {"--jinja", "-ngl", "999", "-ctk", "q8_0", "-ctv", "q8_0", "-ot",
                                "per_layer_token_embd=CPU"}),
       "q8_0"},
      {"requested GPU layers win; none configured gives none", chat_config(), zero_heads,
       {std::nullopt, std::nullopt, 12, std::nullopt}, joined(head(zero_heads), {"--jinja", "-ngl", "12"}), "f16"},
      {"embedding ignores flash attention, KV types and -ot", embedding_config(std::nullopt, 512), per_layer,
       {Args{"--x"}, 2048, 0, true},
       joined(head(per_layer), {"--embeddings", "-ub", "512", "-b", "512", "-ngl", "0", "-c", "2048", "--x"}), "f16"},
      {"micro-batch 0 is raised to 32", embedding_config(std::nullopt, 0), zero_heads, {},
       joined(head(zero_heads), {"--embeddings", "-ub", "32", "-b", "32", "-ngl", "999"}), "f16"},
  };
  for (const auto& c : cases) {
    auto plan = llama::ArgPlan::build(c.config, c.model, 50123, c.params);
    EXPECT_EQ(plan.args, c.args) << c.what;
    EXPECT_EQ(plan.kv, c.kv) << c.what;
    // None of these models has a projector file beside it, so none may be reported.
    EXPECT_EQ(plan.mmproj, std::nullopt) << c.what;
  }

  // With GPU layers neither configured nor requested, -ngl is left out altogether rather than
  // given a default.
  auto unconfigured = chat_config();
  unconfigured.n_gpu_layers.reset();
  EXPECT_EQ(llama::ArgPlan::build(unconfigured, zero_heads, 50123, {}).args, joined(head(zero_heads), {"--jinja"}));
}

TEST_F(LlamaArgPlan, ProjectorAndExtraArgumentsComeLast) {
  const auto model = write_header(dir / "vision/m.gguf", {64, 64, {}, {}, {}});
  // Two projectors lie next to the model and the f16 one must win. The bf16 name also contains
  // "f16" and sorts first, so neither a plain substring match nor taking the first name would
  // pass.
  write_header(dir / "vision/mmproj-m-bf16.gguf", {});
  write_header(dir / "vision/mmproj-m-f16.gguf", {});
  auto config = chat_config();
  config.extra_args = {"--threads", "2"};
  // The context size is given twice on purpose, as a field (4096) and as an extra argument (1024).
  // Both must appear: the field in its usual place, the extra at the very end, after the
  // configured --threads.
  const llama::LaunchParams params{Args{"-c", "1024"}, 4096, std::nullopt, std::nullopt};

  auto plan = llama::ArgPlan::build(config, model, 7, params);
  const std::string projector = (dir / "vision/mmproj-m-f16.gguf").string();
  EXPECT_EQ(plan.mmproj, projector);
  EXPECT_EQ(plan.args, (Args{"-m", model, "--host", "127.0.0.1", "--port", "7", "--no-webui", "--jinja", "-ngl", "999",
                             "-c", "4096", "-ctk", "q8_0", "-ctv", "q8_0", "--mmproj", projector, "--threads", "2",
                             "-c", "1024"}));

  // This overload takes its settings from a manager instead of a bare config. The manager is only
  // created here; no process is started.
  auto server = llama::LlamaServer::create(embedding_config("cls", 64));
  auto emb = llama::ArgPlan::build(*server, model, 7, {});
  EXPECT_EQ(emb.args, (Args{"-m", model, "--host", "127.0.0.1", "--port", "7", "--no-webui", "--embeddings",
                            "--pooling", "cls", "-ub", "64", "-b", "64", "-ngl", "999", "--mmproj", projector}));
}

// ---------------------------------------------------------------------------------------
// The manager

namespace {

// Gives the manager a live process with a real pid without needing a server. The 300 seconds only
// have to outlast the test.
process::Command sleeper() { return process::Command("/bin/sleep").arg("300"); }

// The default values mean that the start failed: pid 0 and a null life. Callers test one of these
// before going on.
struct Start {
  uint64_t generation = 0;
  uint32_t pid = 0;
  std::shared_ptr<sidecar::SidecarLife> life;
};

// Does what a load does before the server is ready: read the current epoch, then start the child
// under it. The epoch goes along so that a shutdown between the two steps makes begin_start
// refuse. A failure is recorded with EXPECT because gtest's ASSERT macros only work in functions
// returning void.
Start begin(llama::LlamaServer& server, const std::string& model, process::Command cmd = sleeper()) {
  auto life = sidecar::SidecarLife::create();
  uint64_t epoch;
  {
    // The epoch is shared state and is read under the manager's mutex; the scope releases it
    // before begin_start is called.
    std::lock_guard lock(Access::state(server)->mutex);
    epoch = Access::state(server)->inner.epoch;
  }
  auto started = Access::begin_start(server, model, epoch, std::move(cmd), life);
  // The message is picked conditionally because calling error() on a result that holds a value is
  // undefined behaviour.
  EXPECT_TRUE(started) << (started ? "" : started.error());
  if (!started) return {};
  return {started->generation, started->pid, life};
}

// The generation goes up by one on a successful start and on a shutdown. It tells one child from
// the next, so late news about an old child can be ignored.
uint64_t generation_of(const llama::LlamaServer& s) {
  std::lock_guard lock(Access::state(s)->mutex);
  return Access::state(s)->inner.generation;
}
// The epoch goes up on shutdown but not on a start, which is how a start prepared before a
// shutdown is recognised as outdated.
uint64_t epoch_of(const llama::LlamaServer& s) {
  std::lock_guard lock(Access::state(s)->mutex);
  return Access::state(s)->inner.epoch;
}

class LlamaManager : public ::testing::Test {
 protected:
  std::shared_ptr<llama::LlamaServer> server = llama::LlamaServer::create(chat_config());
  TempDir dir;
  // The file has to exist for canonical() to resolve it, but its content is not a model. Canonical
  // text is needed because the temporary directory may itself lie behind a link. The initialiser
  // uses dir, so dir must be declared first.
  std::string model = [this] {
    korvelith_testing::write_file(dir / "real/m.gguf", "x");
    fs::create_directory_symlink(dir / "real", dir / "link");
    return fs::canonical(dir / "real/m.gguf").string();
  }();
  // The same file under a different spelling, for checking which calls resolve links and which
  // compare text.
  std::string via_link = (dir / "link/m.gguf").string();
};

}  // namespace

TEST_F(LlamaManager, AccessorsThroughStartPublicationAndShutdown) {
  EXPECT_EQ(server->loaded_model(), std::nullopt);
  EXPECT_EQ(server->model_in_use(), std::nullopt);
  EXPECT_TRUE(server->sidecar_rows().empty());
  EXPECT_EQ(generation_of(*server), 0u);

  auto start = begin(*server, model);
  // begin has already reported a failure; stopping here avoids checking rows against pid 0.
  ASSERT_NE(start.pid, 0u);
  EXPECT_EQ(start.generation, 1u);
  // While it starts, only the in-use questions see it.
  EXPECT_EQ(server->loaded_model(), std::nullopt);
  EXPECT_EQ(server->running_port_for(model), std::nullopt);
  EXPECT_EQ(server->warm_port(model, {}), std::nullopt);
  EXPECT_EQ(server->model_in_use(), model);
  EXPECT_TRUE(server->is_using(via_link));
  EXPECT_EQ(server->sidecar_rows(), (std::vector<llama::SidecarRow>{{start.pid, "Local LLM (llama-server)"}}));

  // A stale generation cannot publish.
  EXPECT_EQ(server->publish_ready(start.generation + 1, *start.life, 4242, model, {}, 4096, std::nullopt),
            std::unexpected(std::string("llama-server load cancelled or process exited before publication")));
  // The launch asks for context 8192 while the publication below reports 4096. Keeping them apart
  // shows that running_n_ctx returns the reported size, while warm_port compares with the
  // requested one.
  const llama::LaunchParams launch{std::nullopt, 8192, std::nullopt, true};
  // Nothing in this test listens on 4242: publish_ready records the port its caller gives, so the
  // caller must have checked the server's health first.
  ASSERT_TRUE(server->publish_ready(start.generation, *start.life, 4242, model, launch, 4096, Args{"low", "high"}));

  EXPECT_EQ(server->loaded_model(), model);
  EXPECT_EQ(server->model_in_use(), model);
  EXPECT_EQ(server->running_port_for(via_link), 4242);
  EXPECT_EQ(server->running_n_ctx(via_link), 4096u);
  EXPECT_EQ(server->running_effort_levels(model), (Args{"low", "high"}));
  // A file in the same directory does not match, even though the directory is the same.
  EXPECT_EQ(server->running_port_for(dir.path().string() + "/real/other.gguf"), std::nullopt);
  EXPECT_EQ(server->sidecar_rows(), (std::vector<llama::SidecarRow>{{start.pid, "Local LLM (llama-server)"}}));

  // Reuse: an open field matches anything, a named one only the value it started with.
  struct Reuse {
    llama::LaunchParams request;
    // The comparison is with the launch parameters, not the config or the planned arguments.
    // Asking for 999 GPU layers is refused although the config holds 999, because the launch left
    // that field open. An empty extra-argument list counts as a named value and so does not match
    // an unset one.
    bool reused;
  } reuse[] = {
      {{}, true},
      {{std::nullopt, 8192, std::nullopt, std::nullopt}, true},
      {{std::nullopt, 4096, std::nullopt, std::nullopt}, false},
      {{std::nullopt, std::nullopt, std::nullopt, true}, true},
      {{std::nullopt, std::nullopt, std::nullopt, false}, false},
      {{std::nullopt, std::nullopt, 999, std::nullopt}, false},
      {{Args{}, std::nullopt, std::nullopt, std::nullopt}, false},
  };
  for (const auto& r : reuse)
    EXPECT_EQ(server->warm_port(model, r.request), r.reused ? std::optional<uint16_t>(4242) : std::nullopt);
  EXPECT_EQ(server->warm_port(via_link, {}), std::nullopt) << "warm_port takes the canonical text";

  server->shutdown();
  EXPECT_EQ(generation_of(*server), 2u);
  EXPECT_EQ(epoch_of(*server), 1u);
  EXPECT_EQ(server->loaded_model(), std::nullopt);
  EXPECT_EQ(server->running_port_for(model), std::nullopt);
  EXPECT_TRUE(server->sidecar_rows().empty());
  // The accessors are already clear when shutdown returns, but the process may take a moment to
  // die, so this one is polled.
  EXPECT_TRUE(eventually([&] { return !start.life->is_alive(); })) << "shutdown kills the process";

  // Shutdown of an idle manager only raises the counters; a start that read the old
  // epoch is refused.
  server->shutdown();
  EXPECT_EQ(generation_of(*server), 3u);
  EXPECT_EQ(epoch_of(*server), 2u);
  // Epoch 1 was current before the second shutdown and is now 2, so the start is refused. A
  // refused start must not use up a generation, which is why it is still 3 afterwards.
  auto refused = Access::begin_start(*server, model, 1, sleeper(), sidecar::SidecarLife::create());
  EXPECT_EQ(refused.error(), "llama-server load cancelled by shutdown");
  EXPECT_EQ(generation_of(*server), 3u);
}

TEST_F(LlamaManager, ExitsClearOnlyTheCurrentGeneration) {
  auto first = begin(*server, model);
  ASSERT_TRUE(server->publish_ready(first.generation, *first.life, 1111, model, {}, std::nullopt, std::nullopt));

  // A new start kills the published process; that process's exit must not clear the new
  // start's state.
  testing::internal::CaptureStderr();
  // Capturing begins before this start because the first process dies as a result of it, and
  // anything printed about that death has to be seen.
  auto second = begin(*server, model);
  EXPECT_EQ(server->loaded_model(), std::nullopt) << "a start drops the old server before its own child runs";
  ASSERT_TRUE(eventually([&] { return !first.life->is_alive(); }));
  // The first process is gone, but a handler for its exit could still be about to run. The pause
  // gives a wrong clearing time to show up before the output is checked.
  std::this_thread::sleep_for(100ms);
  auto quiet = testing::internal::GetCapturedStderr();
  EXPECT_EQ(quiet.find("state cleared"), std::string::npos) << quiet;
  EXPECT_EQ(server->model_in_use(), model);
  EXPECT_EQ(server->sidecar_rows().at(0).first, second.pid);

  server->shutdown();
  ASSERT_TRUE(eventually([&] { return !second.life->is_alive(); }));

  // The current process exiting clears the state and says so.
  testing::internal::CaptureStderr();
  // The short sleep leaves time to publish before the process exits; once it has exited,
  // publish_ready refuses, as the last check on this child shows. Status 3 is distinctive enough
  // to prove that the child's own exit code is kept.
  auto third = begin(*server, model, process::Command("/bin/sh").arg("-c").arg("sleep 0.2; exit 3"));
  ASSERT_TRUE(server->publish_ready(third.generation, *third.life, 2222, model, {}, std::nullopt, std::nullopt));
  ASSERT_TRUE(eventually([&] { return server->loaded_model() == std::nullopt; }));
  auto said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("[llama-server] state cleared; next request will respawn\n"), std::string::npos) << said;
  EXPECT_EQ(third.life->exit_code(), 3);
  EXPECT_FALSE(server->publish_ready(third.generation, *third.life, 2222, model, {}, std::nullopt, std::nullopt));

  // The epoch is current, so the refusal comes from the failed spawn and not from a cancellation.
  // The error names the program, and the model must not be left marked as in use.
  auto bad = Access::begin_start(*server, model, epoch_of(*server), process::Command("/nonexistent/llama-server"),
                                 sidecar::SidecarLife::create());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().ends_with(" (/nonexistent/llama-server)")) << bad.error();
  EXPECT_EQ(server->model_in_use(), std::nullopt);
}

TEST_F(LlamaManager, PauseRegistryAndProgressBroadcast) {
  // Dead managers leave the registry when the next one registers.
  const auto before = power::registered_servers();
  { auto dropped = llama::LlamaServer::create(chat_config()); }
  auto kept = llama::LlamaServer::create(embedding_config(std::nullopt, 0));
  // Two managers were created but the count rises by one, because the dropped one no longer
  // counts.
  EXPECT_EQ(power::registered_servers(), before + 1);
  EXPECT_EQ(kept->label(), "Embeddings (llama-server)");

  // The pause stops the running and the starting process of every manager.
  auto running = begin(*server, model);
  ASSERT_TRUE(server->publish_ready(running.generation, *running.life, 3333, model, {}, std::nullopt, std::nullopt));
  // This one is left unpublished, so the pause must also reach a process that is still loading.
  auto starting = begin(*kept, model);
  ASSERT_TRUE(power::set_inference_paused(true));
  // Reads the process state letter; on Linux 'T' means stopped by a signal.
  auto state = [](uint32_t pid) { return korvelith_test::proc_stat(static_cast<pid_t>(pid)).value_or(korvelith_test::ProcStat{}).state; };
  EXPECT_TRUE(eventually([&] { return state(running.pid) == 'T' && state(starting.pid) == 'T'; }));
  // The pause call names no manager and acts on all of them, so it is lifted here before later
  // tests start processes.
  ASSERT_TRUE(power::set_inference_paused(false));
  EXPECT_TRUE(eventually([&] { return state(running.pid) != 'T' && state(starting.pid) != 'T'; }));

  // Subscribers see what is sent after they subscribe; 64 events are kept.
  Access::progress(*server).send({"early", "early", 1, std::nullopt, false, std::nullopt});
  auto sub = server->subscribe_load_progress();
  // 70 events against room for 64 push out the first 6 (i = 0 to 5). The first receive reports
  // that gap instead of an event, and the next one continues with i = 6, progress 0.06. The early
  // event is not in the count, which would otherwise be 7.
  for (int i = 0; i < 70; ++i) Access::progress(*server).send({model, via_link, 2, i / 100.0f, false, std::nullopt});
  auto lagged = sub.try_recv();
  ASSERT_FALSE(lagged);
  EXPECT_EQ(lagged.error().kind, korvelith_core::BroadcastError::Kind::Lagged);
  EXPECT_EQ(lagged.error().missed, 6u);
  auto next = sub.try_recv();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->progress, 0.06f);

  // Progress is a float and must print as 0.4, not as the longer digits that widening it to double
  // would give. Key order is part of the expected text, and unset fields are written as null
  // rather than dropped.
  llama::LoadProgress last{model, via_link, 2, 0.4f, true, "boom"};
  EXPECT_EQ(korvelith_core::json::dump(korvelith_core::json::OrderedJson(last)),
            R"({"model_path":")" + model + R"(","requested_path":")" + via_link +
                R"(","generation":2,"progress":0.4,"done":true,"error":"boom"})");
  EXPECT_EQ(korvelith_core::json::dump(korvelith_core::json::OrderedJson(llama::LoadProgress{"m", "r", 1, std::nullopt, false, std::nullopt})),
            R"({"model_path":"m","requested_path":"r","generation":1,"progress":null,"done":false,"error":null})");
}

TEST(LlamaCanonicalize, LinksResolveMissingFilesStayAsTyped) {
  TempDir dir;
  korvelith_testing::write_file(dir / "m.gguf", "x");
  fs::create_symlink(dir / "m.gguf", dir / "alias.gguf");
  const std::string real = fs::canonical(dir / "m.gguf").string();
  EXPECT_EQ(llama::canonicalize((dir / "alias.gguf").string()), real);
  EXPECT_EQ(llama::canonicalize((dir / "./m.gguf").string()), real);
  EXPECT_EQ(llama::canonicalize("relative/missing.gguf"), "relative/missing.gguf");
  // m.gguf exists but the folder "gone" does not, so the path cannot be resolved on disk. It must
  // come back untouched; tidying ".." as text would wrongly yield the real path.
  EXPECT_EQ(llama::canonicalize((dir / "gone/../m.gguf").string()), (dir / "gone/../m.gguf").string());
}

// ---------------------------------------------------------------------------------------
// The command lines run on the real llama-server

namespace {

// Write callback for curl, which may deliver a body in several pieces without a terminating zero.
// Returning anything other than the full byte count makes curl abort the transfer.
size_t append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Returns 0 when no response arrives, such as a refused connection or a timeout, so it can be
// polled while a server is still coming up. HTTP errors such as 503 count as completed transfers
// and return their status. The body is appended to the caller's string, which should therefore
// start empty.
long http_status(const std::string& url, std::string* body = nullptr, const std::string& post = {}) {
  CURL* curl = curl_easy_init();
  std::string sink;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
  // Without a target of its own the body still goes to sink, since the callback writes through
  // this pointer.
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, body ? body : &sink);
  // Setting a body turns the request into a POST. curl keeps only the pointer, so post has to
  // outlive the perform call.
  if (!post.empty()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post.c_str());
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return status;
}

// Starts the plan's command line under the manager and waits for /health; the port.
std::optional<uint16_t> start_and_wait(llama::LlamaServer& server, const std::string& model,
                                       const llama::LaunchParams& params) {
  // The port is chosen before planning because it is part of the command line.
  auto port = sidecar::bind_ephemeral_port();
  if (!port) return std::nullopt;
  auto plan = llama::ArgPlan::build(server, model, *port, params);
  process::Command cmd(server.config().executable.string());
  // Tells ggml not to produce a backtrace if the server aborts.
  cmd.args(plan.args).env("GGML_NO_BACKTRACE", "1");
  auto start = begin(server, model, std::move(cmd));
  if (!start.life) return std::nullopt;
  const std::string health = "http://127.0.0.1:" + std::to_string(*port) + "/health";
  // The wait also ends when the process dies, so a rejected command line fails at once instead of
  // after 120 seconds. The next check tells the two endings apart.
  if (!eventually([&] { return !start.life->is_alive() || http_status(health) == 200; }, 120s)) return std::nullopt;
  if (!start.life->is_alive()) return std::nullopt;
  // Publishing is what makes the port visible to warm_port; it also fails if the start was
  // replaced or the process exited in the meantime.
  if (!server.publish_ready(start.generation, *start.life, *port, model, params, std::nullopt, std::nullopt))
    return std::nullopt;
  return *port;
}

}  // namespace

TEST(LlamaRealServer, ChatAndEmbeddingCommandLinesLoadTheTinyModel) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path().string());
  TempDir dir;
  tiny_gguf::make_tiny_model(dir / "tiny.gguf");
  // warm_port compares canonical text, so the path is resolved before it is used for starting and
  // looking up.
  const std::string model = llama::canonicalize((dir / "tiny.gguf").string());

  auto chat_cfg = chat_config();
  chat_cfg.executable = korvelith_testing::sidecar_dir() / "llama-server";
  auto chat = llama::LlamaServer::create(chat_cfg);
  const llama::LaunchParams params{std::nullopt, 256, std::nullopt, true};
  auto port = start_and_wait(*chat, model, params);
  ASSERT_TRUE(port) << "the chat command line did not bring the real server up";
  EXPECT_EQ(chat->warm_port(model, params), *port);
  std::string props;
  ASSERT_EQ(http_status("http://127.0.0.1:" + std::to_string(*port) + "/props", &props), 200);
  auto parsed = korvelith_core::json::Json::parse(props);
  EXPECT_TRUE(parsed["chat_template"].is_string());
  // 256 is the requested context, so this shows that the planned -c argument reached the server.
  EXPECT_EQ(parsed["default_generation_settings"]["n_ctx"], 256);
  std::string prompt;
  ASSERT_EQ(http_status("http://127.0.0.1:" + std::to_string(*port) + "/apply-template", &prompt,
                        R"({"messages":[{"role":"user","content":"hi"}],"reasoning_effort":"high"})"),
            200);
  EXPECT_TRUE(korvelith_core::json::Json::parse(prompt)["prompt"].is_string()) << prompt;
  chat->shutdown();

  // Also runs the raised micro-batch for real: 16 is passed to the server as 32.
  auto emb_cfg = embedding_config("mean", 16);
  emb_cfg.executable = chat_cfg.executable;
  auto emb = llama::LlamaServer::create(emb_cfg);
  auto emb_port = start_and_wait(*emb, model, {});
  ASSERT_TRUE(emb_port) << "the embedding command line did not bring the real server up";
  std::string vectors;
  ASSERT_EQ(http_status("http://127.0.0.1:" + std::to_string(*emb_port) + "/v1/embeddings", &vectors,
                        R"({"input":"hello"})"),
            200);
  EXPECT_TRUE(korvelith_core::json::Json::parse(vectors)["data"][0]["embedding"].is_array());
}

// ---------------------------------------------------------------------------------------
// The scriptable stand-in for failure tests

namespace {

struct StandIn {
  std::shared_ptr<llama::LlamaServer> server;
  Start start;
  uint16_t port = 0;
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

StandIn run_standin(const std::vector<std::pair<std::string, std::string>>& env, const fs::path& args_file) {
  StandIn s;
  auto cfg = chat_config();
  cfg.executable = korvelith_testing::binary_dir() / "tools/llama-standin/llama-standin";
  s.server = llama::LlamaServer::create(cfg);
  // value() throws if no port could be had, which ends the test there.
  s.port = sidecar::bind_ephemeral_port().value();
  auto plan = llama::ArgPlan::build(*s.server, "/models/m.gguf", s.port, {});
  process::Command cmd(cfg.executable.string());
  cmd.args(plan.args).env("KORVELITH_STANDIN_ARGS_FILE", args_file.string());
  for (const auto& [k, v] : env) cmd.env(k, v);
  s.start = begin(*s.server, "/models/m.gguf", std::move(cmd));
  return s;
}

}  // namespace

TEST(LlamaStandIn, FailsTheWaysATestAsks) {
  TempDir dir;
  {
    auto s = run_standin({{"KORVELITH_STANDIN_EFFORT_LEVELS", "low,high"}, {"KORVELITH_STANDIN_N_CTX", "2048"}},
                         dir / "args");
    ASSERT_TRUE(eventually([&] { return http_status(s.url("/health")) == 200; }, 30s));
    std::ifstream in(dir / "args");
    Args got;
    // The file holds one argument per line, so it can be compared directly with a plan rebuilt
    // from the same inputs.
    for (std::string line; std::getline(in, line);) got.push_back(line);
    EXPECT_EQ(got, llama::ArgPlan::build(*s.server, "/models/m.gguf", s.port, {}).args);
    std::string props;
    ASSERT_EQ(http_status(s.url("/props"), &props), 200);
    EXPECT_EQ(korvelith_core::json::Json::parse(props)["default_generation_settings"]["n_ctx"], 2048);
    std::string low, none;
    EXPECT_EQ(http_status(s.url("/apply-template"), &low, R"({"messages":[],"reasoning_effort":"low"})"), 200);
    EXPECT_EQ(http_status(s.url("/apply-template"), &none, R"({"messages":[]})"), 200);
    EXPECT_NE(low, none);
    // Like llama-server: a level the template does not know renders as none.
    std::string unknown;
    EXPECT_EQ(http_status(s.url("/apply-template"), &unknown, R"({"messages":[],"reasoning_effort":"max"})"), 200);
    EXPECT_EQ(unknown, none);
    EXPECT_EQ(korvelith_core::json::Json::parse(props)["chat_template_caps"]["reasoning_effort_levels"],
              korvelith_core::json::Json::parse(R"(["low","high"])"));
  }
  {
    // A load that never ends must keep answering 503; the second look after 300 ms shows that it
    // was not just a passing state.
    auto s = run_standin({{"KORVELITH_STANDIN_LOAD_MS", "never"}, {"KORVELITH_STANDIN_PROPS", "fail"}}, dir / "a2");
    ASSERT_TRUE(eventually([&] { return http_status(s.url("/health")) == 503; }, 30s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(http_status(s.url("/health")), 503);
  }
  {
    // Health and properties fail independently: the server reports ready while /props returns 500.
    auto s = run_standin({{"KORVELITH_STANDIN_PROPS", "fail"}}, dir / "a3");
    ASSERT_TRUE(eventually([&] { return http_status(s.url("/health")) == 200; }, 30s));
    EXPECT_EQ(http_status(s.url("/props")), 500);
  }
  {
    // The load is set to 60 seconds and the exit to 300 ms, so the process dies while still
    // loading.
    auto s = run_standin({{"KORVELITH_STANDIN_LOAD_MS", "60000"},
                          {"KORVELITH_STANDIN_EXIT_AFTER_MS", "300"},
                          {"KORVELITH_STANDIN_EXIT_CODE", "3"}},
                         dir / "a4");
    ASSERT_TRUE(eventually([&] { return !s.start.life->is_alive(); }, 30s));
    EXPECT_EQ(s.start.life->exit_code(), 3);
    // The report joins the exit status, the caller's phrase and the last output lines, separated
    // by " | ".
    EXPECT_EQ(s.start.life->death_report("llama-server", "while loading the model"),
              "llama-server exited with status 3 while loading the model. Last output: "
              "llama-standin: loading model '/models/m.gguf' | llama-standin: listening on 127.0.0.1:" +
                  std::to_string(s.port) + " | llama-standin: exiting with status 3");
    // The manager may clear its state slightly after the process is seen to be dead, so this is
    // polled too.
    EXPECT_TRUE(eventually([&] { return s.server->model_in_use() == std::nullopt; })) << "its exit cleared the state";
  }
  {
    auto s = run_standin({{"KORVELITH_STANDIN_HEALTH_DELAY_MS", "1500"}}, dir / "a5");
    // Readiness is polled through /props because /health is the answer being delayed and is timed
    // next. The limit of 1400 ms leaves a little slack below the configured 1500, which itself
    // stays well under the 10-second request timeout.
    ASSERT_TRUE(eventually([&] { return http_status(s.url("/props")) == 200; }, 30s));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(http_status(s.url("/health")), 200);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1400ms);
  }
}
