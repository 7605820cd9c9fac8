// The owner's assistant preferences as the page pushes them, the agent configuration made
// from them, and the assistant state before any agent opens.

#include "korvelith_lib/assistant/assistant.hpp"
#include "korvelith_lib/assistant/commands.hpp"
#include "korvelith_lib/assistant/prefs.hpp"
#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"
#include "korvelith_testing/testing.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

namespace assistant = korvelith_lib::assistant;
namespace ipc = korvelith_lib::ipc;
using assistant::AssistantPrefs;
using assistant::EmbeddingChoice;
using assistant::ModelChoice;
using ipc::Json;
using korvelith_agent::host::ThinkingDialect;
using korvelith_testing::ScopedEnv;

// A refusal comes back as the bare reason. The dispatcher test below shows the prefix that a
// command call puts in front of it.
std::expected<AssistantPrefs, std::string> read(const char* text) {
  return ipc::Decode<AssistantPrefs>::from(Json::parse(text));
}

// Whole values are compared, so a key that should be ignored but changed some other member fails
// the case too.
TEST(AssistantPrefs, ReadsWhatThePagePushes) {
  struct Case {
    const char* json;
    AssistantPrefs want;
  };
  // The expected values start from the defaults and set only what the JSON gives; a member left
  // alone here must come out of decoding at its default.
  AssistantPrefs remote_chat;
  // Members go by position: provider id, base, model. All three are strings, so reordering them in
  // the struct would still compile here and only fail at run time.
  remote_chat.model = ModelChoice{ModelChoice::Remote{"conn-1", "https://api.example.com", "gpt-x"}};
  AssistantPrefs local_embedding;
  // The JSON gives `pooling` as null and leaves `ubatch` out; both ways end as nullopt.
  local_embedding.embedding = EmbeddingChoice{EmbeddingChoice::LlamaCpp{"/m/e.gguf", std::nullopt, std::nullopt}};
  AssistantPrefs full;
  full.model = ModelChoice{ModelChoice::LlamaCpp{"/m/chat.gguf"}};
  full.decision = ModelChoice{ModelChoice::Remote{"p", "http://h/v1/", "d", true, ThinkingDialect::ReasoningEffort}};
  // The order differs from the remote chat model's: base, model, then provider id last.
  full.embedding = EmbeddingChoice{EmbeddingChoice::Remote{"http://e", "emb", "p"}};
  full.keep_running = true;
  // Decoding keeps the blanks and capitals as typed. What the text means is not judged until
  // config_from.
  full.heartbeat_every = " OFF ";
  full.max_iterations = 12;
  full.mail_limit = 500;
  full.reasoning_effort = korvelith_agent::oai::ReasoningEffort::High;
  full.roots = std::vector<std::string>{"/w"};
  // The optional has to hold a value before the next line writes through it. The JSON names only
  // `max_results`, so the rest of the search settings stay at their defaults.
  full.search = korvelith_search::SearchConfig{};
  full.search->max_results = 5;
  const Case cases[] = {
      {"{}", {}},
      {R"({"model":null,"mac_calendar":null,"unknown":[1,2]})", {}},
      // The tag anywhere; the defaults of a remote model; members the variant ignores.
      {R"({"model":{"model":"gpt-x","base_url":"https://api.example.com","kind":"remote","provider_id":"conn-1",
           "path":"/ignored","extra":true}})",
       remote_chat},
      {R"({"embedding":{"kind":"llama_cpp","path":"/m/e.gguf","pooling":null}})", local_embedding},
      {R"({"model":{"kind":"llama_cpp","path":"/m/chat.gguf"},
           "decision":{"kind":"remote","provider_id":"p","base_url":"http://h/v1/","model":"d",
                       "requires_key":true,"thinking":"reasoning_effort"},
           "embedding":{"provider_id":"p","kind":"remote","base_url":"http://e","model":"emb"},
           "keep_running":true,"heartbeat_every":" OFF ","max_iterations":12,"mail_limit":500,
           "reasoning_effort":"high","roots":["/w"],"search":{"max_results":5}})",
       full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = read(c.json);
    // The value is dereferenced next, which is undefined on an expected that holds an error, so
    // this has to be an ASSERT.
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

// The reason is built from the outside in: the enclosing fields come first in backticks, then the
// fault. An unknown tag inside `model` reads "`model`: `kind`: unknown variant", while a missing
// field is named in the fault itself, and a fault of the whole argument has no field in front.
TEST(AssistantPrefs, RefusesMalformedObjectsWithTheReason) {
  struct Case {
    const char* json;
    std::string error;
  };
  // Null is refused for the plain boolean `keep_running`, though the test above accepts it for
  // `model`. The wording also tells range from type: -1 is an integer, so it is an invalid value
  // for u64, while 2.5 is an invalid type for u32.
  const Case cases[] = {
      {R"({"keep_running":null})", "`keep_running`: invalid type: null, expected a boolean"},
      {R"({"mail_limit":-1})", "`mail_limit`: invalid value: integer `-1`, expected u64"},
      {R"({"max_iterations":2.5})", "`max_iterations`: invalid type: floating point `2.5`, expected u32"},
      {R"({"model":{"path":"/m.gguf"}})", "`model`: missing field `kind`"},
      {R"({"model":{"kind":"ollama","model":"m"}})",
       "`model`: `kind`: unknown variant `ollama`, expected one of `llama_cpp`, `remote`"},
      {R"({"decision":{"kind":"remote","provider_id":"p","base_url":"u"}})", "`decision`: missing field `model`"},
      {R"({"decision":{"kind":"remote","provider_id":"p","base_url":"u","model":"m","thinking":"loud"}})",
       "`decision`: `thinking`: unknown variant `loud`, expected one of `none`, `enable_thinking`, "
       "`reasoning_effort`, `reasoning_strength`"},
      {R"({"embedding":{"kind":"llama_cpp","path":"/e","ubatch":-4}})",
       "`embedding`: `ubatch`: invalid value: integer `-4`, expected u32"},
      {R"({"roots":"/w"})", "`roots`: invalid type: string \"/w\", expected a sequence"},
      {R"([])", "invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = read(c.json);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST(AssistantPrefs, ACommandArgumentFailsInTheDispatchersForm) {
  korvelith_lib::AppState app;
  ipc::Dispatcher d(app);
  // The handler returns one member of the decoded argument, so a reply of true shows that the
  // preferences arrived with the value sent.
  d.handle(
      "assistant_configure",
      [](ipc::Call&, AssistantPrefs p) -> korvelith_core::rt::Task<bool> { co_return p.keep_running; },
      ipc::arg<AssistantPrefs>("prefs"));
  EXPECT_EQ(d.call_blocking("assistant_configure", Json::parse(R"({"prefs":{"keep_running":true}})")), Json(true));
  // The argument and the command are named first, then the same reason that read() gives for this
  // object.
  EXPECT_EQ(d.call_blocking("assistant_configure", Json::parse(R"({"prefs":{"keep_running":null}})")).error(),
            "invalid args `prefs` for command `assistant_configure`: `keep_running`: invalid type: null, expected a "
            "boolean");
}

TEST(AssistantPrefs, LabelsAreTheRemoteModelOrTheFileStem) {
  struct Case {
    ModelChoice choice;
    std::string label;
  };
  // Only the last extension goes, and a path without a stem, such as "/", is its own label. The
  // byte ff is not valid UTF-8 and becomes U+FFFD, written here as ef bf bd. The letter a is \x61
  // in one literal and a separate literal in the other because a hex escape takes in all hex
  // digits that follow, and a is one.
  const Case cases[] = {
      {{ModelChoice::LlamaCpp{"/models/o/r/model-Q4_K_M.gguf"}}, "model-Q4_K_M"},
      {{ModelChoice::LlamaCpp{"/models/o/r/\xff\x61.gguf"}}, "\xef\xbf\xbd" "a"},
      {{ModelChoice::LlamaCpp{"/"}}, "/"},
      {{ModelChoice::Remote{"p", "http://h", "gpt-4o"}}, "gpt-4o"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.choice.label(), c.label);
}

TEST(AssistantConfig, IsMadeFromThePreferences) {
  auto defaults = assistant::config_from(AssistantPrefs{});
  ASSERT_TRUE(defaults) << defaults.error();
  EXPECT_EQ(defaults->model, std::nullopt);
  EXPECT_EQ(defaults->max_iterations, 8u);
  EXPECT_EQ(defaults->heartbeat.every, "30m");
  EXPECT_TRUE(defaults->orders.enabled && defaults->follow_ups.enabled && defaults->mail.enabled);
  EXPECT_FALSE(defaults->decision_screen || defaults->may_request_writes);
  EXPECT_EQ(defaults->mail.limit, 3000u);
  EXPECT_EQ(defaults->memory.embedding_model, std::nullopt);
  EXPECT_EQ(defaults->memory.batch_size, 2048u);

  // Where a default was checked above, the value here differs from it, so a preference that
  // config_from failed to carry over would show.
  auto p = read(R"({"model":{"kind":"llama_cpp","path":"/m/o/chat-q8.gguf"},"heartbeat_every":"OFF",
                    "active_hours":"09:00-17:00","max_iterations":3,"may_request_writes":true,"orders":false,
                    "follow_ups":false,"mail":false,"mail_limit":10,"decision_screen":true,"enable_thinking":false,
                    "reasoning_effort":"low",
                    "embedding":{"kind":"llama_cpp","path":"/m/e.gguf","pooling":"cls","ubatch":512}})");
  ASSERT_TRUE(p) << p.error();
  auto c = assistant::config_from(*p);
  ASSERT_TRUE(c) << c.error();
  // The chat model is known by its label, the file stem, whereas the embedding model below keeps
  // its full path.
  EXPECT_EQ(c->model, "chat-q8");
  // An accepted interval is stored as typed, not in lower case.
  EXPECT_EQ(c->heartbeat.every, "OFF");
  EXPECT_EQ(c->heartbeat.active_hours, "09:00-17:00");
  EXPECT_EQ(c->max_iterations, 3u);
  EXPECT_TRUE(c->may_request_writes && c->decision_screen);
  EXPECT_FALSE(c->orders.enabled || c->follow_ups.enabled || c->mail.enabled);
  EXPECT_EQ(c->mail.limit, 10u);
  EXPECT_EQ(c->enable_thinking, false);
  EXPECT_EQ(c->reasoning_effort, korvelith_agent::oai::ReasoningEffort::Low);
  EXPECT_EQ(c->memory.embedding_model, "/m/e.gguf");
  EXPECT_EQ(c->memory.pooling, "cls");
  EXPECT_EQ(c->memory.batch_size, 512u);

  // A remote embedding model names its model and base; pooling and batch stay; its
  // connection's key is never part of the configuration.
  p = read(R"({"embedding":{"kind":"remote","base_url":"http://e/v1","model":"emb","provider_id":"p"}})");
  c = assistant::config_from(*p);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->memory.embedding_model, "emb");
  EXPECT_EQ(c->memory.embedding_base_url, "http://e/v1");
  EXPECT_EQ(c->memory.embedding_key, std::nullopt);
  EXPECT_EQ(c->memory.pooling, std::nullopt);
  EXPECT_EQ(c->memory.batch_size, 2048u);

  // Both texts decode, being plain strings; it is config_from that refuses them. Only the start of
  // the message is compared, so the detail after the table name may change freely.
  struct Bad {
    const char* json;
    std::string prefix;
  };
  const Bad bad[] = {
      {R"({"heartbeat_every":"soon"})", "[assistant.heartbeat] every: "},
      {R"({"active_hours":"nine to five"})", "[assistant.heartbeat] "},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.json);
    auto failed = assistant::config_from(*read(b.json));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with(b.prefix)) << failed.error();
  }
}

// The assistant's Google client is the app's, and its endpoints follow the same base
// setting, a refused base reaching no server at all.
TEST(AssistantConfig, TakesTheAppsGoogleClientAndBase) {
  ScopedEnv id("GOOGLE_OAUTH_CLIENT_ID", "app-client");
  ScopedEnv secret("GOOGLE_OAUTH_CLIENT_SECRET", "app-secret");
  struct Case {
    std::optional<std::string> base;
    std::optional<std::string> api_base;
    std::string token_url;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "https://oauth2.googleapis.com/token"},
      {"", std::nullopt, "https://oauth2.googleapis.com/token"},
      {"http://127.0.0.1:4100//", "http://127.0.0.1:4100//", "http://127.0.0.1:4100/token"},
      {"http://example.com", "", "/token"},
  };
  for (const auto& c : cases) {
    // The setting must be in place before config_from runs, since the preferences are the same in
    // all cases and only the environment changes the result.
    ScopedEnv base("KORVELITH_GOOGLE_BASE", c.base);
    auto config = assistant::config_from(AssistantPrefs{});
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->google.client_id(), "app-client");
    ASSERT_TRUE(config->google.client_secret());
    EXPECT_EQ(config->google.client_secret()->view(), "app-secret");
    EXPECT_EQ(config->google.api_base, c.api_base) << c.base.value_or("<unset>");
    EXPECT_EQ(config->google.token_url(), c.token_url) << c.base.value_or("<unset>");
  }
}

TEST(AssistantState, FreshStateAndConfigureWithoutAnAgent) {
  auto state = assistant::new_state();
  EXPECT_EQ(state->agent(), nullptr);
  EXPECT_EQ(state->prefs(), AssistantPrefs{});
  EXPECT_FALSE(state->keep_running());
  EXPECT_TRUE(state->sidecar_rows().empty());
  EXPECT_EQ(state->workspaces(), std::nullopt);
  // With no agent open the state gives a null pointer, and the command layer turns that into an
  // error the page can show.
  EXPECT_EQ(assistant::commands::agent(*state).error(), "the assistant is not open on this computer");

  auto p = read(R"({"keep_running":true,"decision":{"kind":"llama_cpp","path":"/m/d.gguf"}})");
  // A made decision server that stays: a local decision model that is not the chat model.
  ASSERT_TRUE(state->decide_slot()->get_or_create());
  state->configure(*p);
  EXPECT_TRUE(state->keep_running());
  EXPECT_EQ(state->prefs(), *p);
  // This means something only because the server was made before configure; otherwise null could
  // not tell a dropped server from one never made.
  EXPECT_NE(state->decide_slot()->current(), nullptr);
  // The chat model's own file as decision model: the dedicated server goes.
  p = read(R"({"model":{"kind":"llama_cpp","path":"/m/d.gguf"},"decision":{"kind":"llama_cpp","path":"/m/d.gguf"}})");
  // The new preferences replace the old ones whole. `keep_running` is absent from this JSON, so it
  // falls back to false instead of staying true.
  state->configure(*p);
  EXPECT_FALSE(state->keep_running());
  EXPECT_EQ(state->decide_slot()->current(), nullptr);

  // Without a local embedding model the daemon still gets a server of the default
  // settings; nothing runs until it is asked to.
  auto embed = state->embed_server();
  ASSERT_TRUE(embed) << embed.error();
  EXPECT_EQ((*embed)->config().ubatch, 2048u);
  EXPECT_EQ((*embed)->config().embedding, korvelith_core::llama::EmbeddingMode{});
  // A second call gives the same server, so callers share one.
  EXPECT_EQ(state->embed_server().value(), *embed);
  EXPECT_TRUE(state->sidecar_rows().empty());
}

// The folder is looked up at the call, not when the state is made: one state gives two answers as
// the setting changes. HOME points at a temporary folder, so the default path is predictable.
TEST(AssistantState, StateFolderFromTheSettingOrTheConfigurationFolder) {
  korvelith_testing::TempDir home;
  ScopedEnv h("HOME", home.path().string());
  auto state = assistant::new_state();
  {
    // A relative setting is returned as given, not made absolute.
    ScopedEnv dir(assistant::kStateDirSetting, "relative/state");
    EXPECT_EQ(state->state_dir().value(), std::filesystem::path("relative/state"));
  }
  // Clears a value that the test run may have inherited, which would otherwise win over the folder
  // under HOME.
  ScopedEnv unset(assistant::kStateDirSetting, std::nullopt);
  EXPECT_EQ(state->state_dir().value(), home.path() / ".config/korvelith/assistant");
  // Asking for the path creates nothing on disk.
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".config"));
}

TEST(AssistantCommands, FailuresReadAsCodeAndMessage) {
  // A type local to the test is enough for created(): it needs only an error with a code and a
  // message, which it joins with ": ".
  struct ApiError {
    std::string code;
    std::string message;
  };
  std::expected<int, ApiError> failed = std::unexpected(ApiError{"bad_google_share", "no refresh token"});
  EXPECT_EQ(assistant::commands::created(std::move(failed)).error(), "bad_google_share: no refresh token");
  // A success passes through with its value unchanged.
  EXPECT_EQ(assistant::commands::created(std::expected<int, ApiError>(7)).value(), 7);
}

TEST(AppHostRemoteBase, EndsInOneV1) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://api.example.com/v1", "https://api.example.com/v1"},
      {"https://api.example.com/v1///", "https://api.example.com/v1"},
      {"https://api.example.com", "https://api.example.com/v1"},
      {"http://h:8080/api/", "http://h:8080/api/v1"},
      {"///", "/v1"},
      {"", "/v1"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(assistant::host::AppHost::remote_base(in), out) << in;
}

}  // namespace
