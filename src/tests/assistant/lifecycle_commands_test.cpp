// The lifecycle commands as the owner drives them: korvelithctl's shell on a home of its
// own, inside a network namespace of the test's own so the local server's fixed ports
// meet no parallel test, with the real llama-server for the chat model.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "korvelith_testing/ctl_session.hpp"
#include "korvelith_testing/netns.hpp"
#include "korvelith_testing/testing.hpp"
#include "tiny_gguf/tiny_model.hpp"

namespace {

namespace fs = std::filesystem;
using korvelith_testing::CtlSession;
using korvelith_testing::NetNs;
using korvelith_testing::TempDir;
using Json = nlohmann::json;

constexpr const char* kModelsMessage = ". Pick a models folder with Browse in Settings → Connections.";

class LifecycleCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(model.parent_path());
    fs::create_directories(outside.parent_path());
    tiny_gguf::make_tiny_model(model);
    tiny_gguf::make_tiny_model(outside, 2);
  }

  std::vector<std::string> env() const {
    std::vector<std::string> vars = {"KORVELITH_ASSISTANT_STATE_DIR=" + state_dir.string(),
                                     "KORVELITH_SERVE_WATCH_MS=250"};
    for (auto& v : CtlSession::home_env(home.path())) vars.push_back(v);
    return vars;
  }
  static Json prefs_with(const fs::path& path) {
    return Json{{"prefs", {{"model", {{"kind", "llama_cpp"}, {"path", path.string()}}}, {"keep_running", true}}}};
  }
  // The statuses of one restart of the local server, up to the settled one.
  static Json settled(CtlSession& s) {
    for (;;) {
      auto status = s.event("serve:status");
      if (status.is_null() || status["state"] != "starting") return status;
    }
  }

  TempDir home;
  fs::path model = home / ".config/korvelith/models/org/tiny.gguf";
  fs::path outside = home / "elsewhere/other.gguf";
  fs::path state_dir = home / "assistant-state";
};

TEST_F(LifecycleCommands, OpenCloseHeldAndTheLocalServerFollowing) {
  NetNs ns;
  ASSERT_TRUE(ns.ok()) << ns.error();
  CtlSession s(env(), ns.prefix());
  EXPECT_EQ(s.ok("assistant_state"), (Json{{"state", "closed"}}));
  EXPECT_EQ(s.err("assistant_status"), "the assistant is not open on this computer");

  s.send("serve_configure", Json{{"enabled", true}, {"lan", false}}.dump());
  auto on = settled(s);
  ASSERT_EQ(on["state"], "on") << on;
  EXPECT_EQ(on["assistant"], false);
  (void)s.reply();

  EXPECT_EQ(s.ok("assistant_configure", prefs_with(model)), nullptr);
  EXPECT_EQ(s.ok("assistant_open"), (Json{{"state", "open"}}));
  // The daemon restarts to host the agent.
  auto hosting = settled(s);
  EXPECT_EQ(hosting["state"], "on") << hosting;
  EXPECT_EQ(hosting["assistant"], true) << hosting;
  // Open already: answered without a restart.
  EXPECT_EQ(s.ok("assistant_open"), (Json{{"state", "open"}}));
  auto status = s.ok("assistant_status");
  EXPECT_EQ(status["state_dir"], state_dir.string());
  EXPECT_EQ(status["model"], "tiny");

  // Another process on the same folder finds it held, and opening there changes nothing.
  {
    CtlSession other(env());
    const Json held = {{"state", "held"}, {"state_dir", state_dir.string()}};
    EXPECT_EQ(other.ok("assistant_state"), held);
    EXPECT_EQ(other.ok("assistant_open"), held);
    EXPECT_EQ(other.end(), 0);
  }

  // A model outside every models folder is refused and the old preferences stay.
  EXPECT_EQ(s.err("assistant_configure", prefs_with(outside)),
            outside.string() + ": path is not inside a folder you have opened in Korvelith" + kModelsMessage);
  EXPECT_EQ(s.ok("assistant_status")["model"], "tiny");
  EXPECT_EQ(s.ok("assistant_set_keep_running", {{"on", false}}), nullptr);
  EXPECT_EQ(s.ok("assistant_set_workspaces", {{"workspaces", Json::array()}}), nullptr);
  EXPECT_NE(s.err("assistant_set_workspaces", {{"workspaces", Json::array({{{"id", 5}}})}}), "");

  EXPECT_EQ(s.ok("assistant_close"), nullptr);
  auto left = settled(s);
  EXPECT_EQ(left["state"], "on") << left;
  EXPECT_EQ(left["assistant"], false) << left;
  EXPECT_TRUE(korvelith_testing::eventually([&] { return s.ok("assistant_state") == Json{{"state", "closed"}}; }));
  EXPECT_EQ(s.err("assistant_status"), "the assistant is not open on this computer");
  EXPECT_EQ(s.end(), 0);
}

TEST_F(LifecycleCommands, ExitWithTheAssistantOpenLeavesNoModelServer) {
  CtlSession s(env());
  EXPECT_EQ(s.ok("assistant_configure", prefs_with(model)), nullptr);
  s.send("llama_load", Json{{"path", model.string()}, {"nCtx", 256}}.dump());
  auto loaded = s.reply(std::chrono::seconds(240));
  ASSERT_TRUE(loaded.contains("ok")) << loaded;
  ASSERT_EQ(korvelith_testing::processes_naming(model.string()).size(), 1u);
  EXPECT_EQ(s.ok("assistant_open"), (Json{{"state", "open"}}));
  EXPECT_EQ(s.end(), 0);
  EXPECT_TRUE(korvelith_testing::eventually([&] { return korvelith_testing::processes_naming(model.string()).empty(); }));
  // The folder's lock went with the process.
  CtlSession again(env());
  EXPECT_EQ(again.ok("assistant_state"), (Json{{"state", "closed"}}));
  EXPECT_EQ(again.end(), 0);
}

// The detectors' switches reach the open assistant with each push of the preferences: a
// push with orders off shows in its status at once, and a later one without the key
// switches them on again, as at open.
TEST_F(LifecycleCommands, APushSwitchesTheOpenAssistantsDetectors) {
  CtlSession s(env());
  EXPECT_EQ(s.ok("assistant_configure", prefs_with(model)), nullptr);
  EXPECT_EQ(s.ok("assistant_open"), (Json{{"state", "open"}}));
  EXPECT_EQ(s.ok("assistant_status")["orders_enabled"], true);
  auto off = prefs_with(model);
  off["prefs"]["orders"] = false;
  EXPECT_EQ(s.ok("assistant_configure", off), nullptr);
  auto status = s.ok("assistant_status");
  EXPECT_EQ(status["orders_enabled"], false) << status;
  EXPECT_EQ(status["follow_ups_enabled"], true) << status;
  EXPECT_EQ(s.ok("assistant_configure", prefs_with(model)), nullptr);
  EXPECT_EQ(s.ok("assistant_status")["orders_enabled"], true);
  EXPECT_EQ(s.ok("assistant_close"), nullptr);
  EXPECT_EQ(s.end(), 0);
}

}  // namespace
