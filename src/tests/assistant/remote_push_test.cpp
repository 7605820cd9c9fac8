// Push to the owner's devices as a person sets it up: korvelithctl's shell on a home of
// its own with `[assistant.apns]` in daemon.toml pointing at the push-service stand-in,
// serving on, the assistant open on a scripted model server of this test, a device
// registered over the daemon's route with curl, and the pushes the stand-in receives.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <korvelith_core/atomic_file.hpp>
#include <korvelith_core/process.hpp>

#include "korvelith_agent_testing/apns_standin.hpp"
#include "korvelith_agent_testing/run_fixture.hpp"
#include "korvelith_testing/command.hpp"
#include "korvelith_testing/ctl_session.hpp"
#include "korvelith_testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
namespace rf = run_fixture;
namespace process = korvelith_core::process;
using korvelith_testing::CtlSession;
using korvelith_testing::eventually;
using korvelith_testing::TempDir;
using Json = nlohmann::json;
using std::chrono::seconds;

// The statuses of one restart of the local server, up to the settled one.
Json settled(CtlSession& s) {
  for (;;) {
    auto status = s.event("serve:status");
    if (status.is_null() || status["state"] != "starting") return status;
  }
}

Json ok(CtlSession& s, const std::string& command, const Json& args = Json::object()) {
  return s.ok(command, args, seconds(120));
}

Json event(CtlSession& s, const std::string& type, const std::string& run = "") {
  return s.event("assistant:event", [&](const Json& e) {
    return e.value("type", "") == type && (run.empty() || e.value("run_id", "") == run);
  });
}

// A send right after a run's last event can find the run's slot not yet let go.
Json send_when_free(CtlSession& s, const Json& args) {
  Json reply;
  eventually([&] {
    s.send("assistant_send", args.dump());
    reply = s.reply(seconds(60));
    return reply.value("err", "").rfind("run_in_progress: ", 0) != 0;
  });
  EXPECT_TRUE(reply.contains("ok")) << args << ": " << reply;
  return reply.value("ok", Json());
}

// A device following one session's events live, as an open curl. The key goes in curl's
// configuration on its standard input, as for the test's other requests, not in argv.
class Follower {
 public:
  Follower(const std::string& url, const std::string& key) {
    auto keyed = korvelith_testing::keyed_curl(key, "GET", url);
    keyed.args.insert(keyed.args.begin(), "-N");
    process::Command cmd("curl");
    cmd.args(keyed.args)
        .std_in(process::Stdio::Piped)
        .std_out(process::Stdio::Piped)
        .kill_on_drop(true);
    auto spawned = process::Child::spawn(cmd);
    if (!spawned) return;
    child_.emplace(std::move(*spawned));
    {
      // curl reads the whole configuration before it connects: closing the pipe ends it.
      auto in = child_->take_stdin();
      if (!korvelith_core::atomic_file::write_all(in.get(), keyed.config)) return;
    }
    auto out = child_->take_stdout();
    ready_ = korvelith_testing::read_until(out.get(), "event: ready").find("event: ready") != std::string::npos;
    out_ = std::move(out);
  }
  bool ready() const { return ready_; }

 private:
  std::optional<process::Child> child_;
  process::Fd out_;
  bool ready_ = false;
};

class RemotePush : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work);
    korvelith_testing::write_file(home / ".korvelith-native/authorized-roots.json",
                                  Json{{"approved", {fs::canonical(work).string()}}}.dump());
    korvelith_testing::write_file(key_file, key.pem);
  }
  std::vector<std::string> env() const {
    std::vector<std::string> vars = {"KORVELITH_ASSISTANT_STATE_DIR=" + (home / "state").string(),
                                     "KORVELITH_APNS_CA_FILE=" + service.ca_file().string()};
    for (auto& v : CtlSession::home_env(home.path())) vars.push_back(v);
    return vars;
  }
  // Standard error of the session goes to a file the test reads.
  std::vector<std::string> to_err_file() const {
    return {"sh", "-c", "exec \"$@\" 2>>'" + (home / "ctl.err").string() + "'", "sh"};
  }
  std::string err_text() const {
    return fs::exists(home / "ctl.err") ? korvelith_testing::read_file(home / "ctl.err") : "";
  }
  void write_config(const std::string& table) const {
    korvelith_testing::write_file(home / ".config/korvelith/daemon.toml", "[assistant.apns]\n" + table);
  }
  Json prefs() const {
    return Json{{"prefs",
                 {{"model", {{"kind", "remote"}, {"provider_id", "scripted"}, {"base_url", model.base_url()},
                             {"model", "scripted"}}},
                  {"heartbeat_every", "off"}}}};
  }
  // curl to the daemon with its key; the answer's status and JSON body.
  std::pair<int, Json> call(const std::string& method, const std::string& path, const std::string& body = "") const {
    const auto reply =
        korvelith_testing::keyed_request(api_key, method, base + path, body.empty() ? "" : "application/json", body);
    if (reply.status == 0 && reply.text.empty()) return {0, Json()};
    return {reply.status, Json::parse(reply.text, nullptr, false)};
  }
  // The pushes the stand-in got whose own part is of this type.
  std::vector<Json> pushes(const std::string& type) const {
    std::vector<Json> out;
    for (const auto& r : service.requests())
      if (r["body"].is_object() && r["body"]["korvelith"].value("type", "") == type) out.push_back(r);
    return out;
  }
  korvelith_agent::oai::ToolCall write(const std::string& id, const std::string& name) const {
    return rf::call(id, "write_file",
                    {{"root", fs::canonical(work).string()}, {"path", name}, {"content", "from the assistant"}});
  }

  TempDir home;
  fs::path work = home / "work";
  fs::path key_file = home / "AuthKey_KEY123.p8";
  apns_standin::Key key = apns_standin::make_key();
  apns_standin::StandIn service{key};
  rf::ScriptedServer model;
  std::string base, api_key;
};

TEST_F(RemotePush, RepliesApprovalsAndOutcomesReachARegisteredDevice) {
  ASSERT_TRUE(service.ok());
  write_config("key_file = \"" + key_file.string() + "\"\nkey_id = \"" + service.key_id + "\"\nteam_id = \"" +
               service.team_id + "\"\ntopic = \"" + service.topic + "\"\napi_base = \"" + service.base() + "\"\n");
  CtlSession s(env(), to_err_file());
  s.send("serve_configure", Json{{"enabled", true}, {"lan", false}}.dump());
  auto on = settled(s);
  ASSERT_EQ(on["state"], "on") << on;
  (void)s.reply();
  EXPECT_EQ(on["push"], false);  // no assistant yet
  api_key = on["api_key"];
  base = "http://127.0.0.1:" + std::to_string(on["port"].get<int>());

  EXPECT_EQ(ok(s, "assistant_configure", prefs()), nullptr);
  EXPECT_EQ(ok(s, "assistant_open"), (Json{{"state", "open"}}));
  auto hosting = settled(s);
  ASSERT_EQ(hosting["assistant"], true) << hosting;
  EXPECT_EQ(hosting["push"], true) << hosting << err_text();
  EXPECT_NE(err_text().find("[korvelithd] apns: pushing to 0 registered device(s)\n"), std::string::npos) << err_text();

  const std::string token(64, 'a');
  auto [status, registered] = call("POST", "/v1/assistant/devices",
                                   Json{{"device_id", "phone"}, {"name", "Phone"}, {"apns_token", token},
                                        {"environment", "sandbox"}, {"prefs", {{"replies", true}}}}
                                       .dump());
  ASSERT_EQ(status, 200) << registered;
  EXPECT_EQ(registered["apns_configured"], true);

  // A run sent from the app: its reply is pushed.
  model.push(rf::text("All done."));
  auto sent = ok(s, "assistant_send", {{"key", "k"}, {"content", "hi"}});
  ASSERT_FALSE(event(s, "run_finished", sent["run_id"]).is_null());
  ASSERT_TRUE(eventually([&] { return pushes("reply").size() == 1; })) << service.log();
  auto reply = pushes("reply")[0];
  EXPECT_EQ(reply["token"], token);
  EXPECT_EQ(reply["push_type"], "alert");
  EXPECT_EQ(reply["priority"], "10");
  EXPECT_EQ(reply["body"]["aps"]["alert"]["body"], "All done.");
  EXPECT_EQ(reply["body"]["korvelith"]["session"], "k");
  EXPECT_EQ(reply["body"]["korvelith"]["daemon_id"], on["daemon_id"]);

  {
    // While a device follows session k no reply of it is pushed; approvals and their
    // outcomes are.
    Follower follower(base + "/assistant/events?session=k", api_key);
    ASSERT_TRUE(follower.ready());
    model.push(rf::text("Quiet reply."));
    sent = send_when_free(s, {{"key", "k"}, {"content", "again"}});
    ASSERT_FALSE(event(s, "run_finished", sent["run_id"]).is_null());

    model.push(rf::calls({write("c1", "notes.md")}));
    model.push(rf::text("Asked first."));
    sent = send_when_free(s, {{"key", "k"}, {"content", "write notes"}});
    auto requested = event(s, "approval_requested", sent["run_id"]);
    ASSERT_FALSE(requested.is_null());
    ASSERT_FALSE(event(s, "run_finished", sent["run_id"]).is_null());
    ASSERT_TRUE(eventually([&] { return pushes("approval").size() == 1; })) << service.log();
    auto asked = pushes("approval")[0];
    const std::string id = asked["body"]["korvelith"]["approval_id"];
    EXPECT_EQ(asked["collapse_id"], id);
    EXPECT_EQ(asked["push_type"], "alert");
    EXPECT_EQ(asked["body"]["korvelith"]["tool"], "write_file");

    model.push(rf::text("Written."));
    auto approved = ok(s, "assistant_approve", {{"id", id}});
    EXPECT_EQ(approved["outcome"], "approved");
    ASSERT_TRUE(eventually([&] { return pushes("approval_resolved").size() == 1; })) << service.log();
    auto outcome = pushes("approval_resolved")[0];
    EXPECT_EQ(outcome["push_type"], "background");
    EXPECT_EQ(outcome["priority"], "5");
    EXPECT_EQ(outcome["collapse_id"], nullptr);
    EXPECT_EQ(outcome["body"]["korvelith"]["approval_id"], id);
    EXPECT_EQ(outcome["body"]["korvelith"]["outcome"], "approved");
    auto resumed = s.event("assistant:event", [&](const Json& e) {
      return e.value("type", "") == "run_started" && e["origin"].value("kind", "") == "approval_resume";
    });
    ASSERT_FALSE(event(s, "run_finished", resumed.value("run_id", "")).is_null());
  }

  // Unwatched again: the next reply is pushed, and none of those before it were.
  model.push(rf::text("Last one."));
  sent = send_when_free(s, {{"key", "k"}, {"content", "last"}});
  ASSERT_FALSE(event(s, "run_finished", sent["run_id"]).is_null());
  ASSERT_TRUE(eventually([&] { return pushes("reply").size() >= 2; })) << service.log();
  auto replies = pushes("reply");
  ASSERT_EQ(replies.size(), 2u) << service.log();
  EXPECT_EQ(replies[1]["body"]["aps"]["alert"]["body"], "Last one.");
  for (const auto& r : service.requests()) EXPECT_EQ(r["problems"], Json::array()) << r;
  // One connection carried every push.
  EXPECT_EQ(service.log()["push_connections"], 1);

  // Only api_base: the start says so, and push is off at the next start.
  write_config("api_base = \"" + service.base() + "\"\n");
  (void)ok(s, "assistant_close");
  (void)settled(s);
  EXPECT_EQ(ok(s, "assistant_open"), (Json{{"state", "open"}}));
  auto off = settled(s);
  ASSERT_EQ(off["assistant"], true) << off;
  EXPECT_EQ(off["push"], false) << off;
  EXPECT_NE(err_text().find("[korvelithd] apns: [assistant.apns] needs key_id, team_id and topic; push is off\n"),
            std::string::npos)
      << err_text();
  auto [again, listed] = call("GET", "/assistant/devices");
  EXPECT_EQ(again, 200);
  EXPECT_EQ(listed["devices"].size(), 1u) << listed;
  auto [status2, second] = call("POST", "/assistant/devices",
                                Json{{"device_id", "pad"}, {"name", "Pad"}, {"apns_token", std::string(64, 'b')},
                                     {"environment", "production"}}
                                    .dump());
  EXPECT_EQ(status2, 200) << second;
  EXPECT_EQ(second["apns_configured"], false);
  EXPECT_EQ(s.end(), 0);
}

}  // namespace
