// The app host's remote endpoints and secret store against the real vault (each test
// process has a keyring of its own, see scripts/with-keyring).

#include "korvelith_lib/assistant/assistant.hpp"
#include "korvelith_lib/assistant/host.hpp"
#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_lib/secrets/secrets.hpp"
#include "korvelith_native/keyring.hpp"
#include "korvelith_testing/testing.hpp"

#include "korvelith_core/json.hpp"
#include "korvelith_core/runtime.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
namespace assistant = korvelith_lib::assistant;
namespace secrets = korvelith_lib::secrets;
namespace rt = korvelith_core::rt;
using korvelith_core::SecretString;
using korvelith_testing::ScopedEnv;
using korvelith_testing::TempDir;

// Checks how the host turns remote model settings and stored provider keys into endpoints, and how
// its secret store keeps to a namespace of its own. The fixture makes a temporary home, an
// assistant state and one host from it. A test pushes preferences through configure and asks the
// same host again after each change, so the answers must follow the current preferences and the
// keys stored since the last call.
class AppHostVault : public ::testing::Test {
 protected:
  void SetUp() override {
    // The keyring belongs to the process and outlives a test's temporary home, so what an earlier
    // test left under this account is removed first.
    ASSERT_TRUE(korvelith_native::keyring::system_keyring().remove(secrets::kKeyringService,
                                                                   secrets::kKeyringAccount));
  }

  void configure(const std::string& json) {
    auto prefs = korvelith_lib::ipc::Decode<assistant::AssistantPrefs>::from(korvelith_core::json::Json::parse(json));
    // A failed ASSERT leaves only this helper: the test would go on with the old preferences,
    // already marked as failed.
    ASSERT_TRUE(prefs) << prefs.error();
    state->configure(std::move(*prefs));
  }
  static void store_key(const std::string& id, std::string_view key) {
    // Written to the provider namespace directly, not through the host, so the host has to find
    // the key by the provider id alone.
    ASSERT_TRUE(secrets::operate_blocking(secrets::Namespace::ProviderKeys, id, secrets::Set{SecretString(key)}));
  }

  // Members are built in this order and destroyed in reverse: the folder exists before HOME names
  // it, and HOME is set before the app, state and host are made.
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv store_env{secrets::kKeyStoreSetting, std::nullopt};
  korvelith_lib::AppState app;
  std::shared_ptr<assistant::AssistantState> state = assistant::new_state();
  std::shared_ptr<assistant::host::AppHost> host = state->make_host(app, home / "state", nullptr);
};

// Deliberately cut off after requires_key: each use appends true or false, then one brace for the
// model and one for the preferences.
const std::string kRemote =
    R"({"kind":"remote","provider_id":"conn-1","base_url":"https://api.example.com/","model":"gpt-x",)"
    R"("thinking":"enable_thinking","requires_key":)";

TEST_F(AppHostVault, RemoteChatModelTakesItsKeyFromTheVault) {
  configure(R"({"model":)" + kRemote + "true}}");
  auto missing = rt::block_on(host->llm_endpoint());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "the provider conn-1 has no API key in the vault");

  store_key("conn-1", "sk-1");
  // Nothing is configured again in between, so the key must be looked up at each request and not
  // kept from the failed one.
  auto e = rt::block_on(host->llm_endpoint());
  ASSERT_TRUE(e) << e.error();
  // The configured address ends in a bare slash; the endpoint has v1 added without a doubled
  // slash.
  EXPECT_EQ(e->base_url, "https://api.example.com/v1");
  EXPECT_EQ(e->model, "gpt-x");
  EXPECT_EQ(e->key, SecretString("sk-1"));
  EXPECT_TRUE(e->supports_tools);
  EXPECT_EQ(e->context_size, std::nullopt);
  EXPECT_EQ(e->thinking, korvelith_agent::host::ThinkingDialect::EnableThinking);
  EXPECT_EQ(host->model_facts(), (korvelith_agent::host::ModelFacts{"gpt-x", true, true, std::nullopt}));

  // A vault that cannot be read: a key it needs is that failure; a model without one
  // never asks the vault.
  const auto vault = home.path() / ".korvelith-native/vault";
  // A folder in the file's place makes reading fail; merely removing the file could look like a
  // vault that holds no key.
  fs::remove(vault);
  fs::create_directories(vault);
  auto broken = rt::block_on(host->llm_endpoint());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Secure credential storage: ")) << broken.error();
  configure(R"({"model":)" + kRemote + "false}}");
  e = rt::block_on(host->llm_endpoint());
  ASSERT_TRUE(e) << e.error();
  EXPECT_FALSE(e->key);
}

TEST_F(AppHostVault, RemoteEmbeddingsSendAKeyOnlyWhenOneIsStored) {
  configure(R"({"embedding":{"kind":"remote","base_url":"http://e/v1/","model":"emb","provider_id":"conn-2"}})");
  auto e = rt::block_on(host->embedding_endpoint());
  // The outer value is empty when no embedding model is configured; the inner one holds the
  // endpoint or an error.
  ASSERT_TRUE(e && *e) << (e ? e->error() : "none");
  EXPECT_FALSE((*e)->key);
  // The setting already ends in v1/, so only the slash goes and no second v1 is added.
  EXPECT_EQ((*e)->base_url, "http://e/v1");
  EXPECT_FALSE((*e)->supports_tools);
  // The facts show the address as configured, slash included, unlike the endpoint.
  EXPECT_EQ(host->model_facts().embedding_model, "emb (http://e/v1/)");

  store_key("conn-2", "sk-2");
  e = rt::block_on(host->embedding_endpoint());
  ASSERT_TRUE(e && *e) << (e ? e->error() : "none");
  EXPECT_EQ((*e)->key, SecretString("sk-2"));
}

TEST_F(AppHostVault, SecretStoreIsTheAssistantsVaultNamespace) {
  ASSERT_TRUE(host->secrets().set("tracking-aftership", SecretString("t-1")));
  // Set through one accessor and read through the other: both must reach the same store.
  EXPECT_EQ(host->secrets_arc()->get("tracking-aftership").value(), SecretString("t-1"));
  auto other = secrets::operate_blocking(secrets::Namespace::ProviderKeys, "tracking-aftership", secrets::Get{});
  // An id unknown in a namespace is a success with an empty value, not an error.
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, std::nullopt);
  ASSERT_TRUE(host->secrets().remove("tracking-aftership"));
  EXPECT_EQ(host->secrets().get("tracking-aftership").value(), std::nullopt);
}

}  // namespace
