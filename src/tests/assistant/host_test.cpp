// The app host against the real llama-server on tiny models: the chat, decision and
// embedding endpoints on the shared server and the assistant's own servers, and the
// folder rules of workspace roots and the Trash on a home of the test's own.

#include "korvelith_lib/access/access.hpp"
#include "korvelith_lib/assistant/assistant.hpp"
#include "korvelith_lib/assistant/host.hpp"
#include "korvelith_lib/core/core.hpp"
#include "korvelith_testing/testing.hpp"
#include "tiny_gguf/tiny_model.hpp"

#include "korvelith_core/json.hpp"
#include "korvelith_core/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace assistant = korvelith_lib::assistant;
namespace rt = korvelith_core::rt;
using assistant::host::AppHost;
using korvelith_core::llama::LlamaServer;
using korvelith_testing::eventually;
using korvelith_testing::ScopedEnv;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;

// Checks which server answers for the chat, decision and embedding models, which folders the host
// accepts, and how the test clock reads its settings. The fixture writes tiny models into a
// temporary home, starts a Core and takes from it the assistant state and the shared LlamaServer,
// then makes a host. Tests push preferences, ask the host for an endpoint and compare its port
// with that of the server expected to hold the model, which tells the shared server from a
// dedicated one. The clock tests use no fixture and call test_clock directly. The notifier here
// records what the host sends.
class CountingNotifier final : public assistant::notifier::Notifier {
 public:
  void notify(const std::string& title, const std::string& body) override {
    // The text is written before the count goes up, so a reader that has seen the new count can
    // read it.
    last = title + "|" + body;
    ++count;
  }
  std::atomic<int> count{0};
  std::string last;
};

// Both the pid and the name must match, so a pid reused by an unrelated process is not taken for
// the old server.
bool runs(std::uint32_t pid, std::string_view needle) {
  auto live = korvelith_testing::processes_naming(needle);
  return std::ranges::find(live, static_cast<int>(pid)) != live.end();
}

std::string command_line(std::uint32_t pid) {
  auto text = korvelith_testing::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  // The kernel separates arguments with NUL bytes. As spaces they let a search for a flag with a
  // space on each side match a whole argument, even the last, since the list ends in a NUL too.
  std::ranges::replace(text, '\0', ' ');
  return text;
}

class AppHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(models);
    tiny_gguf::make_tiny_model(chat_a, 1);
    tiny_gguf::make_tiny_model(chat_b, 2);
    auto w = tiny_gguf::tiny_model_writer(3);
    // The pooling type is what this file has beyond a plain tiny model; chat_a, made without it,
    // is refused as an embedding model further down.
    w.add("llama.pooling_type", tiny_gguf::Value::u32(1));
    w.write_file(embed);
    // Made here and not as an initializer, so the model files and the environment are in place
    // before the core starts.
    core = std::make_unique<korvelith_lib::Core>();
    state = core->app().state<assistant::AssistantState>();
    ASSERT_NE(state, nullptr);
    shared = core->app().state<LlamaServer>();
    host = state->make_host(core->app(), home / "state", notifier);
  }

  // Replaces the preferences as a whole: a part left out of the json is unset, which is how an
  // empty object later takes the decision and embedding models away.
  void configure(const std::string& json) {
    auto prefs = korvelith_lib::ipc::Decode<assistant::AssistantPrefs>::from(korvelith_core::json::Json::parse(json));
    ASSERT_TRUE(prefs) << prefs.error();
    state->configure(std::move(*prefs));
  }
  std::string local(const fs::path& path) {
    // Yields a complete object to splice in as a value. The path is not escaped, so it must hold
    // no quote or backslash.
    return R"({"kind":"llama_cpp","path":")" + path.string() + "\"}";
  }

  TempDir dir;
  // Links in the temporary folder's own path are resolved here, so paths the host returns or puts
  // in its messages compare equal to the ones built from home.
  fs::path home = fs::weakly_canonical(dir.path()) / "home";
  ScopedEnv home_env{"HOME", home.string()};
  // Puts the Trash under this home, where the last fixture test looks for the moved files.
  ScopedEnv data_env{"XDG_DATA_HOME", (home / ".local/share").string()};
  // An address that names no bus keeps the core away from the desktop session's bus.
  ScopedEnv no_bus{"DBUS_SESSION_BUS_ADDRESS", "disabled:"};
  fs::path models = home / ".config/korvelith/models/tiny";
  fs::path chat_a = models / "chat-a.gguf";
  fs::path chat_b = models / "chat-b.gguf";
  fs::path embed = models / "embed.gguf";
  std::shared_ptr<CountingNotifier> notifier = std::make_shared<CountingNotifier>();
  // Declared after the environment and before the pointers taken from it, so at the end the host,
  // server and state pointers go first, then the core, and only then is the environment restored.
  std::unique_ptr<korvelith_lib::Core> core;
  std::shared_ptr<assistant::AssistantState> state;
  std::shared_ptr<LlamaServer> shared;
  std::shared_ptr<AppHost> host;
};

TEST_F(AppHostTest, ChatEndpointOnTheSharedServer) {
  auto none = rt::block_on(host->llm_endpoint());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no model chosen for the assistant: pick one in Settings → Assistant");
  // With no model chosen and none loaded, nothing stands in the way of background work.
  EXPECT_TRUE(host->may_run_proactively());
  EXPECT_EQ(host->model_facts(), korvelith_agent::host::ModelFacts{});

  configure(R"({"model":)" + local(chat_a) + "}");
  auto e = rt::block_on(host->llm_endpoint());
  ASSERT_TRUE(e) << e.error();
  // Asking the shared server for the port shows that the endpoint request itself started the model
  // there.
  auto port = shared->running_port_for(chat_a.string());
  ASSERT_TRUE(port);
  EXPECT_EQ(e->base_url, "http://127.0.0.1:" + std::to_string(*port) + "/v1");
  // The name is the file name without its folder and extension.
  EXPECT_EQ(e->model, "chat-a");
  EXPECT_EQ(e->thinking, korvelith_agent::host::ThinkingDialect::None);
  EXPECT_EQ(e->context_size, tiny_gguf::TinyModel::context);
  EXPECT_FALSE(e->supports_tools);
  EXPECT_FALSE(e->key);
  EXPECT_EQ(host->model_facts(), (korvelith_agent::host::ModelFacts{"chat-a", true, false, std::nullopt}));
  EXPECT_TRUE(host->may_run_proactively());

  // The owner's chat loads another model on the shared server: background work waits.
  ASSERT_TRUE(rt::block_on(shared->ensure_running(chat_b.string(), {})));
  EXPECT_FALSE(host->may_run_proactively());
  shared->shutdown();
  // An idle server has no model of the owner's to push out, so background work may run again.
  EXPECT_TRUE(host->may_run_proactively());

  auto half = models / "half.gguf";
  tiny_gguf::make_tiny_model(half, 4);
  // The model file itself is complete, so the refusal below comes from the .part file beside it
  // and not from a failed load.
  write_file(fs::path(half.string() + ".part"), "partial");
  configure(R"({"model":)" + local(half) + "}");
  auto downloading = rt::block_on(host->llm_endpoint());
  ASSERT_FALSE(downloading);
  EXPECT_EQ(downloading.error(), half.string() + " is still downloading");
  EXPECT_EQ(host->model_facts().model_ready, false);
  // The server was shut down above, and the refusal must come before anything is started.
  EXPECT_FALSE(shared->loaded_model());

  // A file that is no model is said so in one line, without a server's log or its path.
  auto broken = models / "broken.gguf";
  // Has a plausible size but lacks the magic bytes a GGUF file begins with.
  write_file(broken, std::string(4096, 'x'));
  configure(R"({"model":)" + local(broken) + "}");
  auto refused = rt::block_on(host->llm_endpoint());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "broken cannot be opened: it is not a GGUF file");
  EXPECT_FALSE(shared->loaded_model());
}

TEST_F(AppHostTest, DecisionsUseTheSharedServerUnlessThatWouldSwapItsModel) {
  configure(R"({"model":)" + local(chat_a) + R"(,"decision":)" + local(chat_b) + "}");
  // Loads chat-a on the shared server first, so that answering decisions there would mean
  // replacing it.
  ASSERT_TRUE(rt::block_on(host->llm_endpoint()));
  auto d = rt::block_on(host->decision_endpoint());
  ASSERT_TRUE(d && *d) << (d ? d->error() : "none");
  auto dedicated = state->decide_slot()->current();
  ASSERT_NE(dedicated, nullptr);
  auto port = dedicated->running_port_for(chat_b.string());
  ASSERT_TRUE(port);
  EXPECT_EQ((*d)->base_url, "http://127.0.0.1:" + std::to_string(*port) + "/v1");
  EXPECT_EQ((*d)->model, "chat-b");
  // The decision request must leave the chat model loaded where it was.
  EXPECT_TRUE(shared->is_using(chat_a.string()));
  auto rows = state->sidecar_rows();
  // These rows list the assistant's own servers; the shared server keeps rows of its own, so one
  // row here is the dedicated server alone.
  ASSERT_EQ(rows.size(), 1u);
  // Kept as a number, since the row is gone once the server is dropped.
  const auto decide_pid = rows[0].first;
  EXPECT_NE(decide_pid, shared->sidecar_rows().at(0).first);

  // The chat model as decision model: the dedicated server goes, the shared one answers.
  configure(R"({"model":)" + local(chat_a) + R"(,"decision":)" + local(chat_a) + "}");
  // Checked before any new request: configure itself empties the slot. The process may take a
  // moment longer to end, hence the wait that follows.
  EXPECT_EQ(state->decide_slot()->current(), nullptr);
  EXPECT_TRUE(eventually([&] { return !runs(decide_pid, chat_b.string()); }));
  d = rt::block_on(host->decision_endpoint());
  ASSERT_TRUE(d && *d) << (d ? d->error() : "none");
  EXPECT_EQ((*d)->base_url, "http://127.0.0.1:" + std::to_string(*shared->running_port_for(chat_a.string())) + "/v1");

  // A remote decision model starts nothing.
  configure(R"({"model":)" + local(chat_a) +
            R"(,"decision":{"kind":"remote","provider_id":"p","base_url":"http://127.0.0.1:9/api/","model":"d"}})");
  // The test starts no server at this address, so the endpoint has to come from the settings
  // alone.
  d = rt::block_on(host->decision_endpoint());
  ASSERT_TRUE(d && *d) << (d ? d->error() : "none");
  EXPECT_EQ((*d)->base_url, "http://127.0.0.1:9/api/v1");
  EXPECT_EQ(state->decide_slot()->current(), nullptr);
  EXPECT_TRUE(state->sidecar_rows().empty());
  EXPECT_TRUE(shared->is_using(chat_a.string()));

  configure("{}");
  // No decision model is an empty answer, not an error as it is for the chat model.
  EXPECT_FALSE(rt::block_on(host->decision_endpoint()).has_value());
}

TEST_F(AppHostTest, EmbeddingServerFollowsItsSettings) {
  configure(R"({"embedding":)" + local(embed) + "}");
  auto e = rt::block_on(host->embedding_endpoint());
  ASSERT_TRUE(e && *e) << (e ? e->error() : "none");
  // Holding this pointer keeps the old server object alive, so its successor cannot get the same
  // address and compare equal by chance.
  auto first = state->embed_slot()->current();
  ASSERT_NE(first, nullptr);
  // The micro-batch used when the preferences give none.
  EXPECT_EQ(first->config().ubatch, 2048u);
  EXPECT_EQ((*e)->base_url, "http://127.0.0.1:" + std::to_string(*first->running_port_for(embed.string())) + "/v1");
  EXPECT_EQ((*e)->model, "embed");
  EXPECT_FALSE((*e)->supports_tools);
  ASSERT_EQ(state->sidecar_rows().size(), 1u);
  const auto first_pid = state->sidecar_rows()[0].first;
  EXPECT_NE(command_line(first_pid).find(" --embeddings "), std::string::npos) << command_line(first_pid);
  EXPECT_EQ(host->model_facts().embedding_model, "embed");

  // Asked again with the same settings: the same process.
  ASSERT_TRUE(rt::block_on(host->embedding_endpoint()).value());
  EXPECT_EQ(state->sidecar_rows().at(0).first, first_pid);

  // Only the micro-batch changes: the next request ends the old process and starts anew.
  configure(R"({"embedding":{"kind":"llama_cpp","path":")" + embed.string() + R"(","ubatch":512}})");
  // Unlike the decision server above, this one outlives the change of settings and is replaced
  // only when an endpoint is next asked for.
  EXPECT_EQ(state->embed_slot()->current(), first);
  e = rt::block_on(host->embedding_endpoint());
  ASSERT_TRUE(e && *e) << (e ? e->error() : "none");
  auto second = state->embed_slot()->current();
  ASSERT_NE(second, first);
  EXPECT_EQ(second->config().ubatch, 512u);
  // The old server has let go of its model by the time the endpoint is returned, while its process
  // may still be ending.
  EXPECT_FALSE(first->loaded_model());
  EXPECT_TRUE(eventually([&] { return !runs(first_pid, embed.string()); }));
  ASSERT_EQ(state->sidecar_rows().size(), 1u);
  EXPECT_NE(state->sidecar_rows()[0].first, first_pid);
  EXPECT_EQ(state->embed_server().value(), second);

  configure(R"({"embedding":)" + local(chat_a) + "}");
  e = rt::block_on(host->embedding_endpoint());
  // The outer value is set because a model is configured; the error sits inside. With empty
  // preferences, below, the outer value itself is missing.
  ASSERT_TRUE(e && !*e);
  EXPECT_EQ(e->error(), chat_a.string() + " is a chat model, not an embedding model");

  configure("{}");
  EXPECT_FALSE(rt::block_on(host->embedding_endpoint()).has_value());
}

TEST_F(AppHostTest, RootsAndTheTrashStayInsideTheOwnersFolders) {
  auto access = core->app().state<korvelith_lib::access::AccessState>();
  auto granted = home / "work";
  fs::create_directories(granted / "sub");
  fs::create_directories(home / "other");
  ASSERT_TRUE(access->grant_root(fs::canonical(granted)));

  // Of the three, the first lies outside the grant and the last is not absolute. Only the
  // subfolder of the granted one is left, and it comes back as itself, not widened to its parent.
  auto roots = host->workspace_roots({(home / "other").string(), (granted / "sub").string(), "relative"});
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].path, granted / "sub");

  auto outside = write_file(home / "other/keep.txt", "mine");
  auto in_state = write_file(home / "state/sessions/old.jsonl", "{}\n");
  auto in_grant = write_file(granted / "sub/draft.txt", "draft");
  auto in_private = write_file(home / ".korvelith-native/x.txt", "private");
  auto kept = write_file(granted / "kept.txt", "kept");
  // Links are moved themselves, wherever they point.
  fs::create_symlink(outside, home / "state/link.txt");
  // The alias points to kept.txt inside the same grant, so moving the target by mistake would be
  // allowed by the folder rules and shows only in the check on kept.txt.
  fs::create_symlink(kept, granted / "sub/alias.txt");
  struct Case {
    fs::path path;
    bool trashed;
  };
  // What counts is where the path itself lies: link.txt may go although its target may not. The
  // state folder and the granted folder are refused themselves, while files inside them are
  // accepted. The relative path names the same file as in_state, seen from home, and is still
  // refused.
  const Case cases[] = {
      {outside, false},          {home / "state/link.txt", true},  {in_private, false},
      {home / "state", false},   {granted, false},                 {"state/sessions/old.jsonl", false},
      {in_state, true},          {in_grant, true},                 {granted / "sub/alias.txt", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto done = host->discard(c.path);
    EXPECT_EQ(done.has_value(), c.trashed) << (done ? "" : done.error().message);
    if (c.trashed) {
      EXPECT_FALSE(fs::exists(c.path));
    } else {
      // A relative path would be looked up from the test's working directory, so its existence
      // says nothing here.
      EXPECT_TRUE(fs::exists(c.path) || c.path.is_relative());
    }
  }
  EXPECT_TRUE(fs::exists(home / ".local/share/Trash/files/old.jsonl"));
  // is_symlink does not follow the link, so this holds only if the link itself was moved and not a
  // copy of its target.
  EXPECT_TRUE(fs::is_symlink(home / ".local/share/Trash/files/link.txt"));
  EXPECT_TRUE(fs::is_symlink(home / ".local/share/Trash/files/alias.txt"));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(korvelith_testing::read_file(kept), "kept");
  // Refused in the loop already, so there is an error to read; this time its wording is checked.
  auto refused = host->discard(outside);
  EXPECT_EQ(refused.error().message, outside.string() +
                                         " was not moved to the Trash: it is not inside the assistant's folder or "
                                         "a folder you have opened in Korvelith");

  // block_on returns once the call has finished, so the count can be read without waiting.
  rt::block_on(host->notify("Title", "Body"));
  EXPECT_EQ(notifier->count.load(), 1);
  EXPECT_EQ(notifier->last, "Title|Body");
}

// The test clock's settings as written: unreadable ones leave the machine's clock.
TEST(AppHostTestClock, SettingsAreReadStrictlyAndTheClockRunsAtItsRate) {
  namespace clock = korvelith_agent::clock;
  // The time a clock starts from when only a rate is given.
  const clock::Instant machine = clock::parse_rfc3339("2026-12-29T22:00:00Z")->instant;
  // The same instant as 02:30 at +02:00 in the rows below, so a time with an offset must be
  // converted and not read as UTC.
  const clock::Instant set = clock::parse_rfc3339("2026-07-01T00:30:00Z")->instant;
  const auto origin = std::chrono::steady_clock::now();
  struct Case {
    const char* start;
    const char* rate;
    std::optional<clock::Instant> reads;  // at origin
    std::int64_t rate_read;
  };
  // Both unset gives no clock; a start alone runs at rate 1. Rates from 1 to 86400 count, so 0, -3
  // and 86401 are refused, as are a plus sign and trailing letters. One unreadable setting
  // discards the other too: a good start with +5 gives nothing. An empty string is unreadable, not
  // unset.
  const std::vector<Case> cases = {
      {nullptr, nullptr, std::nullopt, 0},      {"2026-07-01T00:30:00Z", nullptr, set, 1},
      {nullptr, "1200", machine, 1200},         {"2026-07-01T00:30:00Z", "86400", set, 86'400},
      {"2026-07-01T02:30:00+02:00", "+5", std::nullopt, 0},
      {"2026-07-01T02:30:00+02:00", "5", set, 5},
      {"yesterday", "5", std::nullopt, 0},      {"", nullptr, std::nullopt, 0},
      {nullptr, "0", std::nullopt, 0},          {nullptr, "-3", std::nullopt, 0},
      {nullptr, "86401", std::nullopt, 0},      {nullptr, "12x", std::nullopt, 0},
      {nullptr, "", std::nullopt, 0},           {nullptr, "99999999999999999999", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.start ? c.start : "(unset)") + " / " + (c.rate ? c.rate : "(unset)"));
    const auto got = assistant::host::test_clock(c.start, c.rate, machine, origin);
    ASSERT_EQ(got.has_value(), c.reads.has_value());
    // A refused setting has no clock to read, so the remaining checks do not apply.
    if (!got) continue;
    EXPECT_EQ(got->at(origin), *c.reads);
    EXPECT_EQ(got->rate, c.rate_read);
    // At rate 1200, three real seconds move the clock by 3600 seconds, one hour.
    EXPECT_EQ(got->at(origin + std::chrono::seconds(3)), *c.reads + std::chrono::seconds(3 * c.rate_read));
    // The steady clock never reads before the origin, and if it did the clock would not go back.
    EXPECT_EQ(got->at(origin - std::chrono::seconds(1)), *c.reads);
  }
}

// Near the end of the clock's range, or after a long run at a high rate, the shifted time
// stops at that end instead of wrapping round to a date long past.
TEST(AppHostTestClock, StopsAtTheEndOfTheClocksRange) {
  namespace clock = korvelith_agent::clock;
  using namespace std::chrono_literals;
  const auto origin = std::chrono::steady_clock::now();
  const clock::Instant machine = clock::parse_rfc3339("2026-12-29T22:00:00Z")->instant;
  // Cut to whole seconds so that the start survives being written as text and parsed back; it must
  // compare equal to what the clock reads at the origin further down.
  const clock::Instant late_start = std::chrono::floor<std::chrono::seconds>(clock::kEndOfTime) - 1h;
  // The rows hold pointers into this string, so it has to stay alive and unchanged for as long as
  // they are used.
  const auto late = clock::LocalTime::at(late_start, *clock::Zone::named("UTC")).rfc3339();
  struct Case {
    const char* start;
    const char* rate;
    std::chrono::steady_clock::duration after;
  };
  const std::vector<Case> cases = {
      {late.c_str(), "86400", 1s},       // passes the end in the first second
      {late.c_str(), "1", 2h},           // at the machine's pace too
      {"2026-07-01T00:00:00Z", "86400", 24h * 90},  // 21,000 years in 90 days
      {"2026-07-01T00:00:00Z", "1200", 24h * 80},   // 260 years in 80 days
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.start) + " / " + c.rate);
    const auto got = assistant::host::test_clock(c.start, c.rate, machine, origin);
    ASSERT_TRUE(got.has_value());
    // The exact end is expected, including the fraction that was cut off for the start.
    EXPECT_EQ(got->at(origin + c.after), clock::kEndOfTime);
    // Twice the time must give the same end, which a result that wrapped round would not.
    EXPECT_EQ(got->at(origin + c.after * 2), clock::kEndOfTime);
  }
  // Just short of the end it still runs at its rate.
  const auto got = assistant::host::test_clock(late.c_str(), "60", machine, origin);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->at(origin), late_start);
  // 59 seconds at rate 60 are 59 minutes, still short of the end that lies an hour or slightly
  // more after the start.
  EXPECT_EQ(got->at(origin + 59s), late_start + 59min);
  // A start long before 1970 runs as any other.
  const auto early = assistant::host::test_clock("1960-01-01T00:00:00Z", "60", machine, origin);
  ASSERT_TRUE(early.has_value());
  // The instant lies before the epoch, so its count is negative, and the clock must still move
  // forward: 59 seconds at rate 60 lead from 00:00 to 00:59.
  EXPECT_EQ(early->at(origin + 59s), clock::parse_rfc3339("1960-01-01T00:59:00Z")->instant);
}

}  // namespace
