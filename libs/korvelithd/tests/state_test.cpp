/*
 * Exercises AppState inside the test process: its slots, request and watcher counts, shutdown
 * signal, launch parameters and error texts. The llama-server objects name an executable that does
 * not exist, so nothing here depends on a running server. Counts are held by guard objects and
 * fall when these are destroyed, so the scopes and resets in the tests are part of what is
 * checked. Coroutines are started on the shared runtime and awaited through futures from the test
 * thread.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <korvelith_core/runtime.hpp>
#include <korvelith_testing/testing.hpp>

#include <stdexcept>

#include "korvelithd/state.hpp"
#include "korvelithd/sync/sync_store.hpp"
#include "support/daemon_harness.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = korvelith_core::rt;
using daemon_test::make_state;
using korvelithd::state::LoadError;
using korvelithd::state::Slot;

// The app's side of the embeddings slot: whether it holds a server now, and how often
// the daemon asked it to make one.
struct AppEmbedServers : korvelithd::state::EmbedServers {
  std::shared_ptr<korvelith_core::llama::LlamaServer> held;
  int gets = 0;
  std::expected<std::shared_ptr<korvelith_core::llama::LlamaServer>, std::string> get() override {
    // Counted before the check, so a request that fails is seen as well.
    ++gets;
    if (!held) return std::unexpected(std::string("no embedding model chosen"));
    return held;
  }
  // Looks without counting and gives null when nothing is held, which lets the state list or stop
  // servers without asking for a new one.
  std::shared_ptr<korvelith_core::llama::LlamaServer> current() override { return held; }
};

TEST(State, SlotsWithoutEmbeddingOrTranscriptionServer) {
  auto embed = std::make_shared<AppEmbedServers>();
  auto state = make_state(std::nullopt, {}, {}, embed);
  EXPECT_EQ(state->supervisors(), std::vector{state->chat});
  // Both shutdown calls meet an embeddings slot that holds nothing and must leave it so.
  state->shutdown_slot(Slot::Embeddings);
  state->shutdown_servers();
  EXPECT_EQ(embed->gets, 0);  // nothing was started to be stopped

  // The text from get() has to come through unchanged; the next two slots are refused with the
  // state's own words.
  EXPECT_EQ(state->supervisor(Slot::Embeddings).error(), "no embedding model chosen");
  EXPECT_EQ(state->supervisor(Slot::Transcription).error(), "this server runs no transcription llama-server");
  EXPECT_EQ(state->supervisor(Slot::Speech).error(), "the speech sidecars are not llama-servers");
  EXPECT_EQ(*state->supervisor(Slot::Chat), state->chat);

  korvelith_core::llama::ServerConfig config;
  config.executable = "/nonexistent/llama-server";
  config.embedding = korvelith_core::llama::EmbeddingMode{};
  // The state shares this embed object, so a server placed in it later shows up at the next look,
  // listed after the chat server.
  embed->held = korvelith_core::llama::LlamaServer::create(config);
  EXPECT_EQ(state->supervisors(), (std::vector{state->chat, embed->held}));
  EXPECT_FALSE(state->is_using("/nonexistent/models/m.gguf"));
  EXPECT_FALSE(state->running_port_for("/nonexistent/models/m.gguf"));
}

TEST(State, InFlightCountsAndLastUse) {
  auto state = make_state(std::nullopt);
  // Empty, rather than some start time, until a first request has begun.
  EXPECT_FALSE(state->last_use(Slot::Chat));
  std::optional<std::chrono::steady_clock::time_point> began;
  {
    // The guards need names: an unnamed result would be destroyed at the end of its statement and
    // the count would drop back at once.
    auto a = state->begin_request(Slot::Chat);
    auto b = state->begin_request(Slot::Chat);
    EXPECT_EQ(state->in_flight(Slot::Chat), 2u);
    EXPECT_EQ(state->in_flight(Slot::Embeddings), 0u);
    // Read while both requests still run, which shows that the time is stamped at the beginning
    // too.
    began = state->last_use(Slot::Chat);
    ASSERT_TRUE(began);
  }
  EXPECT_EQ(state->in_flight(Slot::Chat), 0u);
  EXPECT_GE(*state->last_use(Slot::Chat), *began);  // stamped again when the requests ended
  EXPECT_FALSE(state->last_use(Slot::Speech));
}

TEST(State, WatchersCountPerSession) {
  auto state = make_state(std::nullopt);
  // Wrapped in optional so that each guard can be released at a chosen point by reset().
  std::optional<korvelithd::state::WatchGuard> first(state->watch("main"));
  std::optional<korvelithd::state::WatchGuard> second(state->watch("main"));
  EXPECT_TRUE(state->watching("main"));
  EXPECT_FALSE(state->watching("other"));
  first.reset();
  // Two watchers of one session are counted, not merged: releasing the first leaves one, and only
  // the second release ends the watching.
  EXPECT_TRUE(state->watching("main"));
  second.reset();
  EXPECT_FALSE(state->watching("main"));
}

TEST(State, StoppedAfterBeginShutdownCompletesAtOnce) {
  auto state = make_state(std::nullopt);
  auto early = asio::co_spawn(rt::io(), state->stopped(), asio::use_future);
  // The timeout is the expected result: the coroutine must still be suspended before shutdown
  // begins.
  EXPECT_EQ(early.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  state->begin_shutdown();
  EXPECT_EQ(early.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // This wait starts after the signal was given, so stopped() must notice the state already
  // reached and not wait for another signal.
  auto late = asio::co_spawn(rt::io(), state->stopped(), asio::use_future);
  EXPECT_EQ(late.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(state->stopping());
}

TEST(State, LaunchParamsTakeTheStoredLayersFirst) {
  korvelith_testing::TempDir models;
  korvelithd::config::Cli cli;
  // The command line gives ngl 7 and n_ctx 2048; the file below gives ngl 9 as default, and 5 with
  // n_ctx 4096 for the one model.
  cli.ngl = 7;
  cli.n_ctx = 2048;
  auto file = korvelithd::config::FileConfig::parse(
      "[defaults]\nngl = 9\nextra_args = [\"--mlock\"]\n[models.\"repo/model\"]\nngl = 5\nn_ctx = 4096\n", "daemon.toml");
  ASSERT_TRUE(file) << file.error();
  korvelith_core::llama::ServerConfig config;
  config.executable = "/nonexistent/llama-server";
  auto state = korvelithd::state::AppState::create(korvelith_core::llama::LlamaServer::create(config), nullptr,
                                                   models.path(), cli, *file, std::nullopt, {});

  // The section "repo/model" applies to "org/repo/model", so 5 beats both 7 and 9, and 4096 beats
  // 2048. The section has no extra_args, so those come from [defaults].
  auto from_file = state->launch_params("org/repo/model", {});
  EXPECT_EQ(from_file.n_gpu_layers, 5u);
  EXPECT_EQ(from_file.n_ctx, 4096u);
  EXPECT_EQ(from_file.extra_args, (std::vector<std::string>{"--mlock"}));

  ASSERT_TRUE(state->runtime.set("org/repo/model", {.n_ctx = std::nullopt, .flash_attn = std::nullopt, .ngl = 0}));
  // The stored ngl of 0 counts as set and beats the file's 5. The stored n_ctx is empty, and the
  // 1024 passed with the call beats the file's 4096.
  auto stored = state->launch_params("org/repo/model", {.n_ctx = 1024, .flash_attn = korvelithd::config::FlashAttn::Off});
  EXPECT_EQ(stored.n_gpu_layers, 0u);
  EXPECT_EQ(stored.n_ctx, 1024u);
  EXPECT_EQ(stored.flash_attn, false);

  // Neither --ngl nor [defaults] ngl reaches a model without its own setting.
  auto other = state->launch_params("other/thing", {});
  EXPECT_FALSE(other.n_gpu_layers);
  // Unlike ngl, the command line's n_ctx does reach a model that has no section.
  EXPECT_EQ(other.n_ctx, 2048u);
}

TEST(State, LoadErrorTextsAndSingleInstallation) {
  // The busy text names the slot in lower case and puts the underlying cause last, in brackets.
  EXPECT_EQ(LoadError::busy("org/big.gguf", "out of memory", Slot::Embeddings).text(),
            "no room beside org/big.gguf, which is answering a request on the embeddings slot right now; "
            "try again when it is idle (out of memory)");
  EXPECT_EQ(LoadError::other("llama-server exited").text(), "llama-server exited");

  korvelith_testing::TempDir dir;
  auto state = make_state(std::nullopt);
  auto store = korvelithd::sync::SyncStore::open(dir / "sync", {});
  ASSERT_TRUE(store) << store.error();
  state->set_sync(*store);
  EXPECT_EQ(state->sync(), *store);
  try {
    // Even the same store is refused a second time. The exception is caught by hand so that its
    // message can be compared.
    state->set_sync(*store);
    FAIL() << "a second store was installed";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "sync store installed twice");
  }
}

}  // namespace
